#include "tools/tool_approval_shell.h"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/text.h"
#include "tools/shell_runtime_rules.h"
#include "tools/shell_words.h"

namespace {
// Commands inside commands ($(...) inside sh -c inside eval ...) are followed this deep.
constexpr int kMaxDepth = 8;

bool open_mode(std::string_view mode) {
  const std::size_t digits = mode.find_first_not_of('0');
  if (digits != std::string_view::npos && mode.substr(digits) == "777") return true;
  const std::size_t op = mode.find_first_of("+=");
  if (op == std::string_view::npos || mode.substr(op + 1) != "rwx") return false;
  const std::string_view who = mode.substr(0, op);
  return who.empty() || who.find('a') != std::string_view::npos || who.find('o') != std::string_view::npos;
}

// chmod that opens an absolute path or the home folder to everybody, with its options anywhere.
bool chmod_opens(const std::vector<std::string>& argv, std::size_t from) {
  bool open = false, absolute = false;
  for (std::size_t k = from; k < argv.size(); ++k) {
    const std::string& a = argv[k];
    if (open_mode(a)) open = true;
    else if (!shell_is_option(a)) absolute = absolute || a.starts_with('/') || a.starts_with('~') || a.starts_with("$HOME") || a.starts_with("${HOME}");
  }
  return open && absolute;
}

bool short_group_has(std::string_view a, char letter) {
  return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string_view::npos;
}

// git push with force (an option or a "+" refspec), reset --hard and clean with force, after any of
// git's own options.
bool git_destroys(const std::vector<std::string>& argv, std::size_t from) {
  std::size_t k = from;
  while (k < argv.size() && shell_is_option(argv[k]))
    k += shell_one_of(argv[k], {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env"}) ? 2 : 1;
  if (k >= argv.size()) return false;
  const std::string& sub = argv[k];
  for (std::size_t j = k + 1; j < argv.size(); ++j) {
    const std::string& a = argv[j];
    if (sub == "push" && (a.starts_with("--force") || short_group_has(a, 'f') || (a.size() > 1 && a[0] == '+')))
      return true;
    if (sub == "reset" && shell_one_of(a, {"--hard", "--har", "--ha"})) return true;
    if (sub == "clean" && (short_group_has(a, 'f') || (a.size() >= 3 && std::string_view("--force").starts_with(a))))
      return true;
  }
  return false;
}

bool disk_device(std::string_view path) {
  static const RE2 disk(R"(^/dev/(sd|nvme|hd|vd|xvd|mmcblk|disk/|mapper/|md[0-9]|dm-))");
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), disk);
}

bool is_shell(std::string_view name) {
  return shell_one_of(name, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh", "tcsh", "ash"});
}

bool is_interpreter(std::string_view name) {
  return is_shell(name) || name.starts_with("python") || name.starts_with("perl") || name.starts_with("ruby") ||
         shell_one_of(name, {"node", "nodejs", "php", "iex", "invoke-expression", "pwsh", "powershell", "source", ".", "eval"});
}

bool is_downloader(std::string_view name) {
  return shell_one_of(name, {"curl", "wget", "fetch", "http", "https", "iwr", "invoke-webrequest", "irm", "invoke-restmethod"});
}

bool analyse(std::string_view command, bool (*text_check)(std::string_view), int depth);

// Whether a command text runs a downloader as one of its commands.
bool downloads(std::string_view command) {
  const std::vector<ShellToken> tokens = shell_lex(command);
  for (const auto& pipeline : shell_pipelines(tokens))
    for (const ShellCommand& c : pipeline) {
      std::vector<std::string> argv;
      for (const ShellToken* w : c.words) argv.push_back(w->text);
      bool elevated = false;
      const std::size_t k = shell_command_start(argv, elevated);
      if (k < argv.size() && is_downloader(to_lower_ascii(shell_base_name(argv[k])))) return true;
    }
  return false;
}

// The checks of one simple command; `before` is the stage of its pipeline that feeds it, and `downloaded`
// tells that an earlier stage downloads.
bool command_destroys(const ShellCommand& c, const ShellCommand* before, bool downloaded, const RuntimeReading& reading,
                      bool (*text_check)(std::string_view), int depth) {
  std::vector<std::string> argv;
  for (const ShellToken* w : c.words) argv.push_back(w->text);
  for (const std::string& target : c.written)
    if (disk_device(target)) return true;
  bool elevated = false, from_input = false;
  const std::size_t k = shell_command_start(argv, elevated, &from_input);
  if (elevated) return true;
  // What the reader cannot see before the command runs is asked about.
  if (runtime_words_unsafe(c, k, before, reading)) return true;
  if (k >= argv.size()) return false;
  const std::string name = to_lower_ascii(shell_base_name(argv[k]));
  auto operands = [&] {
    std::vector<std::string_view> out;
    for (std::size_t j = k + 1; j < argv.size(); ++j)
      if (!shell_is_option(argv[j])) out.push_back(argv[j]);
    return out;
  };
  if (shell_one_of(name, {"su", "sudo", "doas", "pkexec", "run0"})) return true;
  if (name == "rm" && rm_may_sweep(c, k, from_input, reading)) return true;
  if (name == "chmod" && chmod_opens(argv, k + 1)) return true;
  if (name == "git" && git_destroys(argv, k + 1)) return true;
  if (name.starts_with("mkfs") ||
      shell_one_of(name, {"mke2fs", "mkswap", "mkdosfs", "mkntfs", "mkexfatfs", "fdisk", "sfdisk", "cfdisk", "gdisk", "sgdisk",
                    "parted", "wipefs", "blkdiscard", "diskpart", "format-volume", "shutdown", "reboot", "halt",
                    "poweroff"}))
    return true;
  if (shell_one_of(name, {"init", "telinit"}) && k + 1 < argv.size() && shell_one_of(argv[k + 1], {"0", "6"})) return true;
  if (shell_one_of(name, {"systemctl", "loginctl"}))
    for (std::string_view a : operands())
      if (shell_one_of(a, {"poweroff", "reboot", "halt", "kexec", "soft-reboot"})) return true;
  if (name == "dd")
    for (std::size_t j = k + 1; j < argv.size(); ++j)
      if (argv[j].starts_with("of=/dev/")) return true;
  if (shell_one_of(name, {"tee", "shred", "cp", "mv", "install"})) {
    const auto ops = operands();
    for (std::size_t j = 0; j < ops.size(); ++j)
      if (disk_device(ops[j]) && (name == "tee" || name == "shred" || j + 1 == ops.size())) return true;
  }
  if (is_interpreter(name)) {
    if (downloaded) return true;
    for (std::size_t j = k + 1; j < c.words.size(); ++j)
      for (const std::string& sub : c.words[j]->subs)
        if (downloads(sub)) return true;
  }
  // Text that a shell or eval runs as a command is read as one.
  if (depth < kMaxDepth) {
    if (name == "eval") {
      std::string joined;
      for (std::size_t j = k + 1; j < argv.size(); ++j) joined += argv[j] + " ";
      if (analyse(joined, text_check, depth + 1)) return true;
    } else if (is_shell(name)) {
      for (std::size_t j = k + 1; j < argv.size(); ++j) {
        if (!short_group_has(argv[j], 'c')) continue;
        std::size_t script = j + 1;
        while (script < argv.size() && shell_is_option(argv[script])) ++script;
        if (script < argv.size() && analyse(argv[script], text_check, depth + 1)) return true;
        break;
      }
    }
  }
  return false;
}

// name () { name | name & } and function name { ... }: a function that pipes into itself in the background.
bool fork_bomb(std::string_view command) {
  static const RE2 definition(R"((?:function\s+)?([^\s(){}|&;<>]+)\s*(?:\(\s*\))?\s*\{([^}]*)\})");
  re2::StringPiece input(command.data(), command.size());
  std::string name, body;
  while (RE2::FindAndConsume(&input, definition, &name, &body)) {
    std::string packed;
    for (char c : body)
      if (c != ' ' && c != '\t' && c != '\n') packed += c;
    if (packed.find(name + "|" + name) != std::string::npos && packed.find('&') != std::string::npos) return true;
  }
  return false;
}

bool analyse(std::string_view command, bool (*text_check)(std::string_view), int depth) {
  if (text_check(command) || fork_bomb(command)) return true;
  const std::vector<ShellToken> tokens = shell_lex(command);
  std::string unquoted;
  for (const ShellToken& t : tokens) unquoted += t.text + " ";
  if (text_check(unquoted)) return true;
  for (const ShellToken& t : tokens)
    for (const std::string& sub : t.subs)
      if (depth < kMaxDepth && analyse(sub, text_check, depth + 1)) return true;
  // Text run as a command inside this one is read the same way; too deep to follow, it cannot be ruled out.
  const RuntimeReading reading = runtime_reading_for(command, [&](std::string_view inner) {
    return depth + 1 >= kMaxDepth || analyse(inner, text_check, depth + 1);
  });
  for (const auto& pipeline : shell_pipelines(tokens)) {
    bool downloaded = false;
    const ShellCommand* before = nullptr;
    for (const ShellCommand& c : pipeline) {
      if (command_destroys(c, before, downloaded, reading, text_check, depth)) return true;
      before = &c;
      std::vector<std::string> argv;
      for (const ShellToken* w : c.words) argv.push_back(w->text);
      bool elevated = false;
      const std::size_t k = shell_command_start(argv, elevated);
      downloaded = downloaded || (k < argv.size() && is_downloader(to_lower_ascii(shell_base_name(argv[k]))));
    }
  }
  return false;
}
}  // namespace

bool shell_command_destructive(std::string_view command, bool (*text_check)(std::string_view)) {
  return analyse(command, text_check, 0);
}
