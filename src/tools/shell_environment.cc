#include "tools/shell_environment.h"

#include <re2/re2.h>

#include <cstdlib>

namespace {
thread_local const ShellEnvironmentScope* current = nullptr;

bool name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Parameters the shell sets itself, whatever the environment holds, and HOME, which the reader knows.
bool shell_owned(std::string_view name) {
  static const std::set<std::string_view> owned = {"HOME",   "PWD",       "OLDPWD", "IFS",     "PATH",   "SHLVL",
                                                   "_",      "RANDOM",    "SRANDOM", "LINENO", "SECONDS", "PPID",
                                                   "UID",    "EUID",      "REPLY",  "OPTARG",  "OPTIND", "GROUPS",
                                                   "FUNCNAME", "PIPESTATUS", "DIRSTACK", "CDPATH", "GLOBIGNORE",
                                                   "HOSTNAME", "SHELLOPTS", "ENV",    "EPOCHSECONDS", "EPOCHREALTIME"};
  return owned.contains(name) || name.starts_with("BASH");
}
}  // namespace

ShellEnvironmentScope::ShellEnvironmentScope(std::string_view command) : outer_(current) {
  // Commands that set a parameter named at run time, ${!name}, which reads one, and IFS, which changes
  // how every value is split into words.
  static const RE2 builds_names(
      R"((^|[^\w-])(eval|source|declare|typeset|local|export|readonly|read|mapfile|readarray|getopts|let|IFS|printf\s+(-\S+\s+)*-v)\b|(^|[;&|({\s])\.\s|\$\{!)");
  unknown_ = RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), builds_names);
  // Every name written other than as "$name" or "${name}" may be set by this text.
  for (std::size_t i = 0; i < command.size();) {
    if (!name_start(command[i]) || (i > 0 && name_char(command[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < command.size() && name_char(command[end])) ++end;
    const std::string_view name = command.substr(i, end - i);
    const bool plain_read = i >= 1 && command[i - 1] == '$';
    const bool braced_read = i >= 2 && command.substr(i - 2, 2) == "${" && end < command.size() && command[end] == '}';
    if (!plain_read && !braced_read) may_set_.emplace(name);
    i = end;
  }
  current = this;
}

ShellEnvironmentScope::~ShellEnvironmentScope() { current = outer_; }

std::optional<std::string> shell_environment_value(std::string_view name) {
  if (!current || shell_owned(name)) return std::nullopt;
  for (const ShellEnvironmentScope* scope = current; scope; scope = scope->outer_)
    if (scope->unknown_ || scope->may_set_.contains(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}
