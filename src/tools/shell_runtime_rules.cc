#include "tools/shell_runtime_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <fnmatch.h>

#include "platform/text.h"

namespace {
constexpr std::size_t kMaxBraceWords = 64;

// The index just after the "]" that closes a bracket expression opened at `open`, minding a leading
// "!" or "^", a "]" as its first member and the classes "[:alpha:]", "[=a=]" and "[.a.]"; none when
// it is not closed.
std::optional<std::size_t> bracket_end(std::string_view part, std::size_t open) {
  std::size_t i = open + 1;
  if (i < part.size() && (part[i] == '!' || part[i] == '^')) ++i;
  if (i < part.size() && part[i] == ']') ++i;
  while (i < part.size()) {
    if (part[i] == '[' && i + 1 < part.size() && std::string_view(":=.").find(part[i + 1]) != std::string_view::npos) {
      const std::size_t close = part.find(std::string{part[i + 1], ']'}, i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
    } else if (part[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

bool glob_only(std::string_view part);

// An extended glob "?(...)", "*(...)", "+(...)", "@(...)" or "!(...)" at `at`: where it ends, and whether
// it may match every name ("!(x)" matches all but a few; the others when one of their patterns does).
std::optional<std::pair<std::size_t, bool>> extended_glob(std::string_view part, std::size_t at) {
  if (at + 1 >= part.size() || part[at + 1] != '(' || std::string_view("?*+@!").find(part[at]) == std::string_view::npos)
    return std::nullopt;
  int depth = 0;
  std::vector<std::string_view> patterns;
  std::size_t from = at + 2;
  for (std::size_t k = at + 1; k < part.size(); ++k) {
    if (part[k] == '(') ++depth;
    else if (part[k] == ')' && --depth == 0) {
      patterns.push_back(part.substr(from, k - from));
      const bool any = part[at] == '!' || std::ranges::any_of(patterns, [](std::string_view p) { return glob_only(p); });
      return std::pair{k + 1, any};
    } else if (part[k] == '|' && depth == 1) {
      patterns.push_back(part.substr(from, k - from));
      from = k + 1;
    }
  }
  return std::nullopt;
}

// A path part made only of wildcards ("*", "?*", "[a-z]*", "[[:alpha:]]*", ".[!.]*", "!(x)"): it may
// match every name there.
bool glob_only(std::string_view part) {
  bool any = false;
  std::size_t i = part.starts_with('.') ? 1 : 0;
  while (i < part.size()) {
    const char c = part[i];
    if (const auto ext = extended_glob(part, i)) {
      if (!ext->second) return false;
      any = true;
      i = ext->first;
    } else if (c == '*' || c == '?') {
      any = true;
      ++i;
    } else if (c == '[') {
      const auto close = bracket_end(part, i);
      if (!close) return false;
      any = true;
      i = *close;
    } else {
      return false;
    }
  }
  return any;
}

// The words a brace expansion makes of a word ("a{b,c}" is "ab" and "ac", "{1..3}" is "1", "2" and "3");
// none when there would be more than a few dozen.
std::optional<std::vector<std::string>> brace_words(const std::string& text) {
  for (std::size_t open = 0; open < text.size(); ++open) {
    if (text[open] != '{') continue;
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string::npos;
    for (std::size_t k = open; k < text.size() && close == std::string::npos; ++k) {
      if (text[k] == '{') ++depth;
      else if (text[k] == '}' && --depth == 0) close = k;
      else if (text[k] == ',' && depth == 1) commas.push_back(k);
    }
    if (close == std::string::npos) break;
    std::vector<std::string> items;
    const std::string inner = text.substr(open + 1, close - open - 1);
    if (!commas.empty()) {
      std::size_t from = open + 1;
      for (std::size_t comma : commas) items.push_back(text.substr(from, comma - from)), from = comma + 1;
      items.push_back(text.substr(from, close - from));
    } else if (const std::size_t dots = inner.find(".."); dots != std::string::npos) {
      const std::string a = inner.substr(0, dots), b = inner.substr(dots + 2);
      char* end_a = nullptr;
      char* end_b = nullptr;
      const long from = std::strtol(a.c_str(), &end_a, 10), to = std::strtol(b.c_str(), &end_b, 10);
      if (!a.empty() && !b.empty() && *end_a == '\0' && *end_b == '\0') {
        if (std::labs(to - from) >= static_cast<long>(kMaxBraceWords)) return std::nullopt;
        for (long n = from;; n += from <= to ? 1 : -1) {
          items.push_back(std::to_string(n));
          if (n == to) break;
        }
      } else if (a.size() == 1 && b.size() == 1) {
        for (char c = a[0];; c = static_cast<char>(c + (a[0] <= b[0] ? 1 : -1))) {
          items.emplace_back(1, c);
          if (c == b[0]) break;
        }
      } else {
        continue;
      }
    } else {
      continue;
    }
    if (items.size() > kMaxBraceWords) return std::nullopt;
    std::vector<std::string> out;
    for (const std::string& item : items) {
      auto more = brace_words(text.substr(0, open) + item + text.substr(close + 1));
      if (!more) return std::nullopt;
      out.insert(out.end(), more->begin(), more->end());
      if (out.size() > kMaxBraceWords) return std::nullopt;
    }
    return out;
  }
  return std::vector<std::string>{text};
}

bool short_group_has(std::string_view a, char letter) {
  return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string_view::npos;
}

bool is_shell(std::string_view name) {
  return shell_one_of(name, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh", "tcsh", "ash"});
}

// How an interpreter reads its options: the short options followed by program text, those that name a
// module to run instead, and those that take a value (the rest of their group, or for the ones in
// `value_next` the next word when the group ends there), and the long options whose value is the next word.
struct Interpreter {
  std::string_view code;
  std::string_view module;
  std::string_view value;
  std::string_view value_next;
  std::string_view long_values;  // each between spaces
};

// The options of the interpreter named; none for a program that is no interpreter.
std::optional<Interpreter> interpreter_of(std::string_view name) {
  if (name.starts_with("python") || name == "pypy" || name == "pypy3")
    return Interpreter{"c", "m", "WXQ", "WXQ", " --check-hash-based-pycs "};
  if (name.starts_with("perl")) return Interpreter{"eE", "", "MmIFixdDC", "I", ""};
  if (name.starts_with("ruby") || name == "irb")
    return Interpreter{"e", "", "IrCEFKTWxi", "IrCE", " --encoding --external-encoding --internal-encoding --enable --disable --dump "};
  if (shell_one_of(name, {"node", "nodejs", "deno", "bun"}))
    return Interpreter{"ep", "", "rC", "rC",
                       " --require --import --loader --experimental-loader --input-type --conditions --env-file --title "
                       "--inspect-port --stack-trace-limit --disable-warning --watch-path "};
  if (name.starts_with("php")) return Interpreter{"rRBE", "", "cdzt", "cdzt", ""};
  if (shell_one_of(name, {"lua", "luajit"})) return Interpreter{"e", "", "l", "l", ""};
  if (shell_one_of(name, {"tclsh", "wish", "osascript"})) return Interpreter{"e", "", "", "", ""};
  return std::nullopt;
}

bool is_awk(std::string_view name) { return shell_one_of(name, {"awk", "gawk", "mawk", "nawk"}); }

// Whether interpreter code may act on files or run commands: any name of a way to run a program, open,
// delete or move a file, load code or build text that could be either. Plain arithmetic and printing
// names none of them.
bool code_may_act(std::string_view code) {
  const std::string text = to_lower_ascii(code);
  constexpr std::string_view kActs[] = {
      "system", "exec",   "popen",   "spawn",    "process", "os.",     "shutil", "rmtree",       "unlink",  "remove",
      "rmdir",  "kill",   "fork",    "eval",     "import",  "require", "__",     "open",         "getattr", "compile",
      "global", "`",      "qx",      "pty",      "ctypes",  "file",    "dir",    "kernel",       "fs.",     "write",
      "chr",    "decode", "pack",    "\\x",      "\\u",     "|",       "getline", "fromcharcode", "load",   "send",
      "syscall", "delete", "truncate", "rename",  "move",    "path",    "call",   "base64",       "constructor", ">",
  };
  return std::ranges::any_of(kActs, [&](std::string_view act) { return text.find(act) != std::string::npos; });
}

bool operand_expands(const ShellToken& t, const RuntimeReading& r) { return shell_word_expands(t, r.home_known); }

// A written word made at run time that cannot be a disk: its last part ends in a name with a dot in it
// ("$f.bak", "$dir/out.txt"), which no disk device has.
bool not_a_disk(const ShellToken& t, const RuntimeReading& r) {
  if (t.splits) return false;
  const std::string_view tail = shell_word_tail(t, r.home_known);
  const std::size_t slash = tail.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? tail : tail.substr(slash + 1);
  return last.find('.') != std::string_view::npos && last != "." && last != ".." && last.find(':') == std::string_view::npos;
}

// Whether a word made at run time still ends in a fixed name below some folder ("$dir/build"): such a
// word can be neither the root, nor the home folder, nor everything in the working folder.
bool names_something_else(const ShellToken& t, const RuntimeReading& r) {
  if (t.splits) return false;
  const std::string_view tail = shell_word_tail(t, r.home_known);
  const std::size_t slash = tail.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view last = tail.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.find_first_of("*?[") != std::string_view::npos) return false;
  return last != r.home_name;
}

// The text that echo or printf writes when all of its words are fixed; none otherwise.
std::optional<std::string> literal_output(const ShellCommand& c, const RuntimeReading& r) {
  std::vector<std::string> argv;
  for (const ShellToken* w : c.words) argv.push_back(w->text);
  bool elevated = false;
  const std::size_t k = shell_command_start(argv, elevated);
  if (k >= argv.size()) return std::nullopt;
  const std::string name = to_lower_ascii(shell_base_name(argv[k]));
  if (name != "echo" && name != "printf") return std::nullopt;
  for (std::size_t j = k + 1; j < c.words.size(); ++j)
    if (shell_word_made_at_run_time(*c.words[j], r.home_known)) return std::nullopt;
  std::string text;
  std::size_t j = k + 1;
  if (name == "echo")
    while (j < argv.size() && shell_one_of(argv[j], {"-n", "-e", "-E", "-ne", "-en"})) ++j;
  else if (j < argv.size() && argv[j].find('%') != std::string::npos)
    return std::nullopt;  // a format that places its arguments: not read here
  for (; j < argv.size(); ++j) text += argv[j] + " ";
  // Escapes in the text ("\x72m") are read as printf and echo -e read them; reading them also where
  // the program would not only adds questions.
  std::string decoded;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      std::size_t at = i;
      std::string one;
      // The same rules as $'...': \xHH, \NNN, \n, \t.
      const char e = text[at + 1];
      at += 2;
      if (e == 'x') {
        int value = 0;
        for (int digits = 0; digits < 2 && at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++digits)
          value = value * 16 + (std::isdigit(static_cast<unsigned char>(text[at])) ? text[at] - '0' : (text[at] | 0x20) - 'a' + 10), ++at;
        one = std::string(1, static_cast<char>(value));
      } else if (e >= '0' && e <= '7') {
        int value = e - '0';
        for (int digits = 1; digits < 4 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++digits)
          value = value * 8 + (text[at++] - '0');
        one = std::string(1, static_cast<char>(value));
      } else {
        one = e == 'n' ? "\n" : e == 't' ? "\t" : std::string(1, e);
      }
      decoded += one;
      i = at;
    } else {
      decoded += text[i++];
    }
  }
  return decoded;
}

// Program text given on standard input: a here-string, a pipe from the stage before, a here-document.
// A shell's text is read as commands when it is fixed; any other interpreter's must name no act.
bool stdin_program_unsafe(const ShellCommand& c, const ShellCommand* before, const RuntimeReading& r, bool shell) {
  std::string text;
  bool fed = false;
  for (const ShellToken* t : c.here_strings) {
    fed = true;
    if (shell_word_made_at_run_time(*t, r.home_known)) return true;
    text += t->text + "\n";
  }
  if (before) {
    fed = true;
    auto written = literal_output(*before, r);
    if (!written) return true;
    text += *written;
  }
  if (c.here_doc) {
    fed = true;
    text += c.here_body;
  }
  if (!fed) return false;
  return shell ? r.read_as_command(text) : code_may_act(text);
}

// The names of standard input as a file.
bool names_stdin(std::string_view path) {
  return shell_one_of(path, {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
}

// A script file given to a shell or an interpreter: one named at run time, or one this same command
// writes, holds text nobody has read; standard input by name is read as standard input.
enum class Script { Fixed, Unread, Stdin };
Script script_operand(const ShellToken& t, const RuntimeReading& r) {
  if (shell_word_made_at_run_time(t, r.home_known) || !t.subs.empty()) return Script::Unread;
  if (names_stdin(t.text)) return Script::Stdin;
  const std::string_view name = shell_base_name(t.text);
  for (const std::string& written : r.written)
    if (written == t.text || shell_base_name(written) == name) return Script::Unread;
  return Script::Fixed;
}

// The files that a download (curl, wget), tee or dd of the simple command writes: the file named by its
// output option, else the last part of each address it is given.
void add_written_files(const ShellCommand& c, std::vector<std::string>& written) {
  std::vector<std::string> argv;
  for (const ShellToken* w : c.words) argv.push_back(w->text);
  bool elevated = false;
  const std::size_t k = shell_command_start(argv, elevated);
  if (k >= argv.size()) return;
  const std::string name = to_lower_ascii(shell_base_name(argv[k]));
  if (name == "dd") {
    for (std::size_t j = k + 1; j < argv.size(); ++j)
      if (argv[j].starts_with("of=")) written.push_back(argv[j].substr(3));
    return;
  }
  const bool curl = name == "curl", wget = name == "wget";
  if (!curl && !wget && name != "tee") return;
  const char output = curl ? 'o' : 'O';
  bool named = false;
  std::vector<std::string> operands;
  for (std::size_t j = k + 1; j < argv.size(); ++j) {
    const std::string& a = argv[j];
    if (!shell_is_option(a)) {
      operands.push_back(a);
    } else if (a == (curl ? "--output" : "--output-document") && j + 1 < argv.size()) {
      written.push_back(argv[++j]);
      named = true;
    } else if (a.starts_with(curl ? "--output=" : "--output-document=")) {
      written.push_back(a.substr(a.find('=') + 1));
      named = true;
    } else if (name != "tee" && a[1] != '-' && a.find(output) != std::string::npos) {
      // The output option takes the rest of its group, or the next word.
      const std::string rest = a.substr(a.find(output) + 1);
      if (!rest.empty()) written.push_back(rest);
      else if (j + 1 < argv.size()) written.push_back(argv[++j]);
      named = true;
    }
  }
  for (const std::string& op : operands) {
    if (name == "tee") written.push_back(op);
    else if (!named) written.emplace_back(shell_base_name(op.substr(0, op.find_first_of("?#"))));
  }
}

bool shell_unsafe(const ShellCommand& c, std::size_t k, const ShellCommand* before, const RuntimeReading& r) {
  const std::size_t n = c.words.size();
  for (std::size_t j = k + 1; j < n; ++j) {
    const std::string& a = c.words[j]->text;
    if (short_group_has(a, 'c')) {
      std::size_t script = j + 1;
      while (script < n && shell_is_option(c.words[script]->text)) ++script;
      return script < n && shell_word_made_at_run_time(*c.words[script], r.home_known);
    }
    if (a == "-s") break;
    if (!shell_is_option(a) || a == "-") {
      const Script script = script_operand(*c.words[j], r);
      if (script != Script::Stdin) return script == Script::Unread;
      break;
    }
  }
  return stdin_program_unsafe(c, before, r, true);
}

// find that deletes (-delete, or rm or shred through -exec) below the root, the home folder or a
// starting point made at run time.
bool find_unsafe(const ShellCommand& c, std::size_t k, const RuntimeReading& r) {
  bool sweeping_start = false, deletes = false, starts = true;
  // find's own options come before the starting points: -H, -L, -P, -D with its list, -O with a level.
  std::size_t first = k + 1;
  while (first < c.words.size() && (shell_one_of(c.words[first]->text, {"-H", "-L", "-P", "-D"}) ||
                                     c.words[first]->text.starts_with("-O")))
    first += c.words[first]->text == "-D" ? 2 : 1;
  for (std::size_t j = first; j < c.words.size(); ++j) {
    const ShellToken& t = *c.words[j];
    if (starts && (t.text.starts_with('-') || t.text == "(" || t.text == "!")) starts = false;
    if (starts) {
      sweeping_start = sweeping_start || shell_word_expands(t, r.home_known) ||
                       (t.text != "." && t.text != "./" && sweeping_target(t.text));
      continue;
    }
    if (t.text == "-delete") deletes = true;
    if (shell_one_of(t.text, {"-exec", "-execdir", "-ok", "-okdir"}) && j + 1 < c.words.size()) {
      const ShellToken& program = *c.words[j + 1];
      const std::string name = to_lower_ascii(shell_base_name(program.text));
      deletes = deletes || shell_word_made_at_run_time(program, r.home_known) ||
                shell_one_of(name, {"rm", "shred", "unlink", "rmdir", "sh", "bash"});
    }
  }
  return sweeping_start && deletes;
}

bool interpreter_unsafe(const ShellCommand& c, std::size_t k, const ShellCommand* before, const RuntimeReading& r,
                        std::string_view name) {
  const std::size_t n = c.words.size();
  const Interpreter options = interpreter_of(name).value_or(Interpreter{});
  auto code_unsafe = [&](std::size_t j) {
    return j >= n || shell_word_made_at_run_time(*c.words[j], r.home_known) || code_may_act(c.words[j]->text);
  };
  for (std::size_t j = k + 1; j < n; ++j) {
    const std::string& a = c.words[j]->text;
    if (is_awk(name)) {
      if (a == "-f" || a.starts_with("--file")) return false;  // a program file
      if (shell_one_of(a, {"-F", "-v"})) {
        ++j;
        continue;
      }
      if (shell_is_option(a)) continue;
      return code_unsafe(j);
    }
    if (shell_one_of(a, {"--eval", "--print", "--command"})) return code_unsafe(j + 1);
    if (a.starts_with("--eval=") || a.starts_with("--print=") || a.starts_with("--command="))
      return shell_word_made_at_run_time(*c.words[j], r.home_known) || code_may_act(a.substr(a.find('=') + 1));
    if (a.starts_with("--")) {
      // A long option this reader does not know may take the next word as its value: that word is
      // judged as a script, and the words after it are still read.
      if (a.find('=') == std::string::npos && j + 1 < n && !shell_is_option(c.words[j + 1]->text)) {
        ++j;
        if (options.long_values.find(" " + a + " ") == std::string_view::npos &&
            script_operand(*c.words[j], r) == Script::Unread)
          return true;
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // A group of short options: a value or program text takes the rest of the group.
      for (std::size_t p = 1; p < a.size(); ++p) {
        const char letter = a[p];
        const std::string rest = a.substr(p + 1);
        if (options.code.find(letter) != std::string_view::npos)
          return rest.empty() ? code_unsafe(j + 1) : shell_word_made_at_run_time(*c.words[j], r.home_known) || code_may_act(rest);
        if (options.module.find(letter) != std::string_view::npos) return false;
        if (name.starts_with("perl") && (letter == 'l' || letter == '0')) {
          while (p + 1 < a.size() && ((a[p + 1] >= '0' && a[p + 1] <= '7') || (letter == '0' && (a[p + 1] | 0x20) == 'x'))) ++p;
          continue;
        }
        if (options.value.find(letter) == std::string_view::npos) continue;
        if (rest.empty() && options.value_next.find(letter) != std::string_view::npos && j + 1 < n &&
            !shell_is_option(c.words[j + 1]->text))
          ++j;
        break;
      }
      continue;
    }
    const Script script = script_operand(*c.words[j], r);
    if (script != Script::Stdin) return script == Script::Unread;
    break;
  }
  return stdin_program_unsafe(c, before, r, false);
}

// git: an option or a subcommand made at run time, configuration that runs text as a command (an alias,
// a pager, an editor), an alias defined for later, or a push, reset or clean whose words are made at run
// time.
bool git_unsafe(const ShellCommand& c, std::size_t k, const RuntimeReading& r) {
  const std::size_t n = c.words.size();
  auto made = [&](std::size_t j) { return shell_word_made_at_run_time(*c.words[j], r.home_known); };
  auto text = [&](std::size_t j) -> const std::string& { return c.words[j]->text; };
  std::vector<std::pair<std::string, std::string>> config;
  std::size_t j = k + 1;
  for (; j < n && (shell_is_option(text(j)) || made(j)); ++j) {
    if (made(j) || text(j).starts_with("--config-env")) return true;
    if (text(j) == "-c" && j + 1 < n) {
      if (made(j + 1)) return true;
      const std::string& setting = text(++j);
      const std::size_t eq = setting.find('=');
      config.emplace_back(to_lower_ascii(setting.substr(0, eq)), eq == std::string::npos ? "" : setting.substr(eq + 1));
    } else if (shell_one_of(text(j), {"-C", "--git-dir", "--work-tree", "--namespace", "--exec-path"})) {
      ++j;
    }
  }
  if (j >= n) return false;
  if (made(j)) return true;
  const std::string sub = text(j);
  std::string rest;
  for (std::size_t m = j + 1; m < n; ++m) rest += " " + text(m);
  for (const auto& [key, value] : config) {
    // What git runs for this setting: the alias in place of the subcommand, or a command of its own.
    const bool alias = key == "alias." + to_lower_ascii(sub);
    std::string command = value.starts_with('!') ? value.substr(1) : value;
    if (alias) command = value.starts_with('!') ? command + rest : "git " + value + rest;
    if (r.read_as_command(command)) return true;
  }
  if (sub == "config")
    for (std::size_t m = j + 1; m < n; ++m)
      if (made(m) || to_lower_ascii(text(m)).starts_with("alias.") || r.read_as_command(text(m))) return true;
  if (shell_one_of(sub, {"push", "reset", "clean"}))
    for (std::size_t m = j + 1; m < n; ++m)
      if (made(m)) return true;
  return false;
}

bool alias_unsafe(const ShellCommand& c, std::size_t k, const RuntimeReading& r) {
  for (std::size_t j = k + 1; j < c.words.size(); ++j) {
    const std::string& a = c.words[j]->text;
    const std::size_t eq = a.find('=');
    if (eq == std::string::npos) continue;
    if (shell_word_made_at_run_time(*c.words[j], r.home_known)) return true;
    // The alias's words come before whatever follows its name later: a named command is asked about.
    const std::string value = a.substr(eq + 1);
    std::vector<std::string> argv;
    for (const ShellToken& t : shell_lex(value))
      if (t.kind == ShellToken::Word) argv.push_back(t.text);
    bool elevated = false;
    const std::size_t at = shell_command_start(argv, elevated);
    const std::string name = at < argv.size() ? to_lower_ascii(shell_base_name(argv[at])) : "";
    if (elevated || shell_one_of(name, {"rm", "dd", "chmod", "git", "eval", "source", ".", "tee", "shred", "cp", "mv",
                                        "find", "xargs", "systemctl"}) ||
        is_shell(name) || interpreter_of(name) || is_awk(name) || r.read_as_command(value))
      return true;
  }
  return false;
}
}  // namespace

RuntimeReading runtime_reading_for(std::string_view command, std::function<bool(std::string_view)> read_as_command) {
  RuntimeReading r;
  // HOME is the user's unless the command sets it: then $HOME is a word made at run time like any other.
  std::size_t mentions = 0, reads = 0;
  for (std::size_t at = command.find("HOME"); at != std::string_view::npos; at = command.find("HOME", at + 1)) {
    ++mentions;
    if ((at >= 1 && command[at - 1] == '$') || (at >= 2 && command.substr(at - 2, 2) == "${")) ++reads;
  }
  r.home_known = mentions == reads;
  if (const char* home = std::getenv("HOME")) r.home_name = std::string(shell_base_name(trim_trailing_slashes(home)));
  r.git_clean_unforced = to_lower_ascii(command).find("requireforce") != std::string::npos;
  const std::vector<ShellToken> tokens = shell_lex(command);
  for (const auto& pipeline : shell_pipelines(tokens))
    for (const ShellCommand& c : pipeline) {
      r.written.insert(r.written.end(), c.written.begin(), c.written.end());
      add_written_files(c, r.written);
      r.changes_folder = r.changes_folder || (!c.words.empty() && shell_one_of(c.words.front()->text, {"cd", "pushd", "popd"}));
    }
  r.read_as_command = std::move(read_as_command);
  return r;
}

namespace {
// Whether the parts of an absolute path name the home folder, a folder that holds it or everything in
// it, also through wildcards ("/home/alice", "/home", "/home/*", "/h*/al*", "/home/alice/*").
bool holds_home(const std::vector<std::string_view>& parts) {
  const char* home = std::getenv("HOME");
  if (!home) return false;
  std::vector<std::string> home_parts;
  for (std::string_view rest = home; !rest.empty();) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    if (slash > 0 && rest.substr(0, slash) != ".") home_parts.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  // Past the home folder's own parts, only wildcards: everything in it ("/home/alice/*").
  for (std::size_t k = 0; k < parts.size(); ++k)
    if (k < home_parts.size() ? ::fnmatch(std::string(parts[k]).c_str(), home_parts[k].c_str(), FNM_EXTMATCH) != 0
                              : !glob_only(parts[k]))
      return false;
  return true;
}
}  // namespace

bool sweeping_target(std::string_view target) {
  std::string_view rest;
  bool relative = false;
  if (target.starts_with("~")) rest = target.substr(1);
  else if (target.starts_with("${HOME}")) rest = target.substr(7);
  else if (target.starts_with("$HOME")) rest = target.substr(5);
  else if (target.starts_with("/")) rest = target;
  else relative = true, rest = target;
  if (!relative && !rest.empty() && rest[0] != '/') return false;
  std::vector<std::string_view> kept;
  std::string_view last;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t slash = std::min(rest.find('/', start), rest.size());
    const std::string_view part = rest.substr(start, slash - start);
    start = slash + 1;
    if (!part.empty()) last = part;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !kept.empty() && kept.back() != "..") kept.pop_back();
    else if (part != ".." || relative) kept.push_back(part);
  }
  for (std::string_view part : kept)
    if (part != ".." && !glob_only(part)) return !relative && target.starts_with('/') && holds_home(kept);
  // A relative path sweeps only with a wildcard at its end ("*", "./*", "../*"); rm refuses "." and "..".
  if (relative) return glob_only(last);
  return true;
}

bool rm_may_sweep(const ShellCommand& c, std::size_t k, bool from_input, const RuntimeReading& r) {
  bool recursive = false, sweeping = from_input, options_end = false;
  // Single words made at run time that may be an option, a target, or either: one word is never both.
  std::size_t may_option = 0, may_target = 0, may_either = 0;
  auto fixed = [&](std::string_view a) {
    if (!options_end && a == "--") options_end = true;
    else if (!options_end && a.starts_with("--"))
      recursive = recursive || (a.size() >= 3 && std::string_view("--recursive").starts_with(a));
    else if (!options_end && shell_is_option(a))
      recursive = recursive || a.find_first_of("rR") != std::string_view::npos;
    else
      sweeping = sweeping || sweeping_target(a);
  };
  for (std::size_t j = k + 1; j < c.words.size(); ++j) {
    const ShellToken& w = *c.words[j];
    if (shell_word_expands(w, r.home_known)) {
      // Several words, or one that may be an option or a target: it may be whichever makes rm sweep.
      if (w.splits) {
        recursive = recursive || !options_end;
        sweeping = true;
        continue;
      }
      const bool may_be_option = !options_end && (w.text.starts_with('-') || shell_word_begins_expanded(w, r.home_known));
      const bool may_be_target = (options_end || !w.text.starts_with('-')) && !names_something_else(w, r);
      may_option += may_be_option;
      may_target += may_be_target;
      may_either += may_be_option && may_be_target;
    } else if (shell_word_braces(w)) {
      auto words = brace_words(w.text);
      if (!words) return true;
      for (const std::string& word : *words) fixed(word);
    } else {
      fixed(w.text);
    }
  }
  if (recursive && sweeping) return true;
  if (recursive) return may_target > 0;
  if (sweeping) return may_option > 0;
  // Two different words: one the option, the other the target.
  return may_option > 0 && may_target > 0 && !(may_option == 1 && may_target == 1 && may_either == 1);
}

bool runtime_words_unsafe(const ShellCommand& c, std::size_t k, const ShellCommand* before, const RuntimeReading& r) {
  // A redirection that writes to a file named at run time may write onto a disk.
  for (const ShellToken* t : c.written_words)
    if (operand_expands(*t, r) && !not_a_disk(*t, r)) return true;
  if (k >= c.words.size()) return false;
  // The command word itself made at run time: nobody can tell what runs.
  if (shell_word_made_at_run_time(*c.words[k], r.home_known)) return true;
  // A program file that this same command wrote (downloaded, say) holds text nobody has read.
  if (c.words[k]->text.find('/') != std::string::npos && script_operand(*c.words[k], r) == Script::Unread) return true;
  const std::string name = to_lower_ascii(shell_base_name(c.words[k]->text));
  std::vector<const ShellToken*> operands;
  for (std::size_t j = k + 1; j < c.words.size(); ++j)
    if (!shell_is_option(c.words[j]->text) || c.words[j]->splits) operands.push_back(c.words[j]);
  auto any_operand_expands = [&] {
    return std::ranges::any_of(operands, [&](const ShellToken* t) { return operand_expands(*t, r); });
  };
  if (name == "alias") return alias_unsafe(c, k, r);
  if (name == "git") return git_unsafe(c, k, r);
  if (name == "chmod") {
    // The mode is the first operand; an open mode onto a path that may be absolute.
    bool open = false, absolute = false;
    for (std::size_t m = 0; m < operands.size(); ++m) {
      const ShellToken& t = *operands[m];
      const bool made = operand_expands(t, r);
      if (m == 0 || t.splits) open = open || made || t.text.find("777") != std::string::npos || t.text.find("rwx") != std::string::npos;
      if (m > 0 || t.splits)
        absolute = absolute || (made && (t.splits || shell_word_begins_expanded(t, r.home_known))) ||
                   t.text.starts_with('/') || t.text.starts_with('~');
    }
    return open && absolute && any_operand_expands();
  }
  if (name == "dd") {
    for (std::size_t j = k + 1; j < c.words.size(); ++j) {
      const ShellToken& t = *c.words[j];
      if (!operand_expands(t, r)) continue;
      const std::size_t eq = t.text.find('=');
      const bool fixed_key = eq != std::string::npos && !t.splits && !t.expansions.empty() && t.expansions.front().first > eq;
      if (!fixed_key || t.text.substr(0, eq) == "of") return true;
    }
    return false;
  }
  if (shell_one_of(name, {"tee", "shred"}))
    return std::ranges::any_of(operands, [&](const ShellToken* t) { return operand_expands(*t, r) && !not_a_disk(*t, r); });
  if (shell_one_of(name, {"cp", "mv", "install"}) && !operands.empty()) {
    const ShellToken& target = *operands.back();
    return operand_expands(target, r) && !not_a_disk(target, r);
  }
  if (shell_one_of(name, {"systemctl", "loginctl", "init", "telinit"})) return any_operand_expands();
  if (name == "eval") return any_operand_expands();
  if ((name == "source" || name == ".") && !operands.empty()) {
    const Script script = script_operand(*operands.front(), r);
    return script == Script::Unread || (script == Script::Stdin && stdin_program_unsafe(c, before, r, true));
  }
  if (name == "find") return find_unsafe(c, k, r);
  if (is_shell(name)) return shell_unsafe(c, k, before, r);
  if (interpreter_of(name) || is_awk(name)) return interpreter_unsafe(c, k, before, r, name);
  return false;
}
