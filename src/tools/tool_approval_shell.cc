#include "tools/tool_approval_shell.h"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/text.h"
#include "tools/shell_environment.h"
#include "tools/shell_runtime_rules.h"
#include "tools/shell_words.h"

namespace {
// Commands inside commands ($(...) inside sh -c inside eval ...) are followed this deep.
constexpr int kMaxDepth = 8;

// Whether a chmod mode opens a folder of the usual 0755 to everybody (read, write and search for all
// three classes), in any spelling: octal with or without special bits ("1777", "0777"), or symbolic
// clauses ("a+rwX", "u=rwx,go=rwx", "=rwx", "go=u"). A class left out counts as all: the umask may be 0.
bool open_mode(std::string_view mode) {
  if (mode.empty()) return false;
  if (mode.find_first_not_of("01234567") == std::string_view::npos) {
    unsigned value = 0;
    for (char c : mode) value = value * 8 + static_cast<unsigned>(c - '0');
    return value <= 07777 && (value & 0777) == 0777;
  }
  unsigned bits = 0755;
  std::size_t i = 0;
  while (i <= mode.size()) {
    unsigned who = 0;
    for (; i < mode.size() && std::string_view("ugoa").find(mode[i]) != std::string_view::npos; ++i)
      who |= mode[i] == 'u' ? 0700 : mode[i] == 'g' ? 0070 : mode[i] == 'o' ? 0007 : 0777;
    if (who == 0) who = 0777;
    if (i >= mode.size() || std::string_view("+-=").find(mode[i]) == std::string_view::npos) return false;
    while (i < mode.size() && std::string_view("+-=").find(mode[i]) != std::string_view::npos) {
      const char op = mode[i++];
      unsigned perm = 0;  // as rwx for one class, copied to the classes named
      for (; i < mode.size() && mode[i] != ',' && std::string_view("+-=").find(mode[i]) == std::string_view::npos; ++i) {
        const char p = mode[i];
        if (p == 'r') perm |= 4;
        else if (p == 'w') perm |= 2;
        else if (p == 'x' || p == 'X') perm |= 1;
        else if (p == 'u') perm |= (bits >> 6) & 7;
        else if (p == 'g') perm |= (bits >> 3) & 7;
        else if (p == 'o') perm |= bits & 7;
        else if (p != 's' && p != 't') return false;
      }
      const unsigned spread = who & (perm * 0111);
      if (op == '+') bits |= spread;
      else if (op == '-') bits &= ~spread;
      else bits = (bits & ~who) | spread;
    }
    if (i >= mode.size()) break;
    ++i;  // the "," before the next clause
  }
  return (bits & 0777) == 0777;
}

// chmod that opens an absolute path, the home folder or a path above the working folder to everybody,
// with its options anywhere; after a change of folder any path counts as absolute.
bool chmod_opens(const std::vector<std::string>& argv, std::size_t from, bool changes_folder) {
  bool open = false, absolute = false;
  for (std::size_t k = from; k < argv.size(); ++k) {
    const std::string& a = argv[k];
    if (open_mode(a)) open = true;
    else if (!shell_is_option(a))
      absolute = absolute || changes_folder || a.starts_with('/') || a.starts_with('~') || a.starts_with("..") ||
                 a.starts_with("$HOME") || a.starts_with("${HOME}");
  }
  return open && absolute;
}

bool short_group_has(std::string_view a, char letter) {
  return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string_view::npos;
}

// git push with force (an option, a "+" refspec, a mirror, or a forcing refspec in its settings), reset
// --hard, and clean with force, after any of git's own options. A command that sets clean.requireForce in
// any way (-c, the environment, a file it writes) makes every clean of it forced, and setting it is asked
// about too.
bool git_destroys(const std::vector<std::string>& argv, std::size_t from, bool clean_unforced) {
  std::size_t k = from;
  bool forced_push = false;
  while (k < argv.size() && shell_is_option(argv[k])) {
    if (argv[k] == "-c" && k + 1 < argv.size()) {
      const std::string setting = to_lower_ascii(argv[k + 1]);
      const std::size_t eq = setting.find('=');
      const std::string_view key = std::string_view(setting).substr(0, eq);
      const std::string_view value = eq == std::string::npos ? "" : std::string_view(setting).substr(eq + 1);
      forced_push = forced_push || (key.starts_with("remote.") && (key.ends_with(".push") ? value.starts_with('+') : key.ends_with(".mirror")));
    }
    k += shell_one_of(argv[k], {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env"}) ? 2 : 1;
  }
  if (k >= argv.size()) return false;
  const std::string& sub = argv[k];
  if (sub == "clean" && clean_unforced) return true;
  if (sub == "push" && forced_push) return true;
  for (std::size_t j = k + 1; j < argv.size(); ++j) {
    const std::string& a = argv[j];
    if (sub == "push" && (a.starts_with("--force") || a == "--mirror" || short_group_has(a, 'f') || (a.size() > 1 && a[0] == '+')))
      return true;
    if (sub == "reset" && shell_one_of(a, {"--hard", "--har", "--ha"})) return true;
    if (sub == "clean" && (short_group_has(a, 'f') || (a.size() >= 3 && std::string_view("--force").starts_with(a))))
      return true;
    if (sub == "config" && to_lower_ascii(a) == "clean.requireforce") return true;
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
  if (name == "chmod" && chmod_opens(argv, k + 1, reading.changes_folder)) return true;
  if (name == "git" && git_destroys(argv, k + 1, reading.git_clean_unforced)) return true;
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

bool is_op(const ShellToken& t, std::string_view text) { return t.kind == ShellToken::Op && t.text == text; }

// Whether the text holds `name` as a word.
bool names_word(std::string_view text, const std::string& name) {
  const std::vector<ShellToken> tokens = shell_lex(text);
  return std::ranges::any_of(tokens, [&](const ShellToken& t) { return t.kind == ShellToken::Word && t.text == name; });
}

// A function that calls itself where a call forks a process: in the background, in a pipeline, in a
// subshell or a substitution, under any name and in any layout ("bomb(){ bomb|bomb& }", "f(){ f & f & }",
// "function f { (f); }", "f() ( f )").
bool fork_bomb(std::string_view command) {
  const std::vector<ShellToken> tokens = shell_lex(command);
  const std::size_t n = tokens.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (tokens[i].kind != ShellToken::Word) continue;
    std::string name;
    std::size_t body = 0;
    if (tokens[i].text == "function" && tokens[i + 1].kind == ShellToken::Word) {
      name = tokens[i + 1].text;
      body = i + 2;
      if (body + 1 < n && is_op(tokens[body], "(") && is_op(tokens[body + 1], ")")) body += 2;
    } else if (i + 2 < n && is_op(tokens[i + 1], "(") && is_op(tokens[i + 2], ")")) {
      name = tokens[i].text;
      body = i + 3;
    } else {
      continue;
    }
    while (body < n && is_op(tokens[body], ";")) ++body;  // the body may start on the next line
    if (body >= n) continue;
    const bool braces = tokens[body].kind == ShellToken::Word && tokens[body].text == "{";
    if (!braces && !is_op(tokens[body], "(")) continue;
    bool forks = !braces, calls = false;
    int depth = 0;
    for (std::size_t j = body; j < n; ++j) {
      const ShellToken& t = tokens[j];
      const bool word = t.kind == ShellToken::Word;
      if ((word && t.text == "{") || is_op(t, "(")) ++depth;
      else if (((word && t.text == "}") || is_op(t, ")")) && --depth == 0) break;
      if (j > body && (is_op(t, "&") || is_op(t, "|") || is_op(t, "|&") || is_op(t, "(") || !t.subs.empty())) forks = true;
      if (word && t.text == name) calls = true;
      for (const std::string& sub : t.subs) calls = calls || names_word(sub, name);
    }
    if (calls && forks) return true;
  }
  return false;
}

bool analyse(std::string_view command, bool (*text_check)(std::string_view), int depth) {
  const ShellEnvironmentScope environment(command);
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
