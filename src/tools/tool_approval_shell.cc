#include "tools/tool_approval_shell.h"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/text.h"

namespace {
// Commands inside commands ($(...) inside sh -c inside eval ...) are followed this deep.
constexpr int kMaxDepth = 8;

struct Token {
  enum Kind { Word, Op, Redirect } kind = Word;
  std::string text;               // a word without its quotes and escapes, or the operator
  std::vector<std::string> subs;  // the commands of the $(...), `...` and <(...) inside a word
};

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The index of the ")" that closes a "(" opened just before `at`, minding quotes; the end when none.
std::size_t closing_paren(std::string_view s, std::size_t at) {
  int depth = 1;
  char quote = 0;
  for (std::size_t j = at; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      if (c == '\\' && quote == '"') ++j;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\\') ++j;
    else if (c == '\'' || c == '"') quote = c;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return j;
  }
  return s.size();
}

std::size_t closing_backtick(std::string_view s, std::size_t at) {
  for (std::size_t j = at; j < s.size(); ++j) {
    if (s[j] == '\\') ++j;
    else if (s[j] == '`') return j;
  }
  return s.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a $'...' word from just after its opening quote; `i` ends after the closing quote.
std::string ansi_c_quoted(std::string_view s, std::size_t& i) {
  std::string out;
  while (i < s.size() && s[i] != '\'') {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    if (e == 'x') {
      int value = 0, digits = 0;
      while (digits < 2 && i < s.size() && hex_value(s[i]) >= 0) value = value * 16 + hex_value(s[i++]), ++digits;
      out += static_cast<char>(value);
    } else if (e >= '0' && e <= '7') {
      int value = e - '0', digits = 1;
      while (digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') value = value * 8 + (s[i++] - '0'), ++digits;
      out += static_cast<char>(value);
    } else if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else out += e;
  }
  ++i;
  return out;
}

// Splits a command into words and operators the way the shell does, with quotes and escapes removed.
std::vector<Token> lex(std::string_view s) {
  std::vector<Token> tokens;
  Token cur;
  bool in_word = false;
  auto flush = [&] {
    if (in_word) tokens.push_back(std::move(cur));
    cur = Token{};
    in_word = false;
  };
  auto op = [&](Token::Kind kind, std::string text) {
    flush();
    tokens.push_back(Token{kind, std::move(text), {}});
  };
  auto substitution = [&](std::size_t& i, std::size_t open_len, std::string_view opener) {
    const std::size_t end = closing_paren(s, i + open_len);
    const std::string inner(s.substr(i + open_len, end - i - open_len));
    cur.text += std::string(opener) + inner + ")";
    cur.subs.push_back(inner);
    in_word = true;
    i = std::min(end + 1, s.size());
  };
  auto backticks = [&](std::size_t& i) {
    const std::size_t end = closing_backtick(s, i + 1);
    const std::string inner(s.substr(i + 1, end - i - 1));
    cur.text += "`" + inner + "`";
    cur.subs.push_back(inner);
    in_word = true;
    i = std::min(end + 1, s.size());
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == ' ' || c == '\t') {
      flush();
      ++i;
    } else if (c == '\n' || c == '\r') {
      op(Token::Op, ";");
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\\') {
      if (next != '\n' && next != '\0') cur.text += next, in_word = true;
      i += 2;
    } else if (c == '\'') {
      const std::size_t end = std::min(s.find('\'', i + 1), s.size());
      cur.text += s.substr(i + 1, end - i - 1);
      in_word = true;
      i = end + 1;
    } else if (c == '$' && next == '\'') {
      i += 2;
      cur.text += ansi_c_quoted(s, i);
      in_word = true;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        const char d = s[i];
        const char after = i + 1 < s.size() ? s[i + 1] : '\0';
        if (d == '\\' && (after == '$' || after == '`' || after == '"' || after == '\\' || after == '\n')) {
          if (after != '\n') cur.text += after;
          i += 2;
        } else if (d == '$' && after == '(') {
          substitution(i, 2, "$(");
        } else if (d == '`') {
          backticks(i);
        } else {
          cur.text += d;
          ++i;
        }
      }
      ++i;
    } else if (c == '$' && next == '(') {
      substitution(i, 2, "$(");
    } else if (c == '`') {
      backticks(i);
    } else if ((c == '<' || c == '>') && next == '(') {
      substitution(i, 2, c == '<' ? "<(" : ">(");
    } else if (c == '<' || c == '>') {
      // A file descriptor number written just before the operator belongs to it.
      if (in_word && cur.subs.empty() && !cur.text.empty() &&
          std::all_of(cur.text.begin(), cur.text.end(), [](char d) { return d >= '0' && d <= '9'; }))
        cur = Token{}, in_word = false;
      std::string text;
      while (i < s.size() && (s[i] == '<' || s[i] == '>' || s[i] == '&' || s[i] == '|') && text.size() < 3) text += s[i++];
      op(Token::Redirect, std::move(text));
    } else if (c == '&' && next == '>') {
      std::string text = "&>";
      i += 2;
      if (i < s.size() && s[i] == '>') text += s[i++];
      op(Token::Redirect, std::move(text));
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      std::string text(1, c);
      if ((c == ';' || c == '&' || c == '|') && (next == c || (c == '|' && next == '&'))) text += next;
      i += text.size();
      op(Token::Op, std::move(text));
    } else {
      cur.text += c;
      in_word = true;
      ++i;
    }
  }
  flush();
  return tokens;
}

// One simple command: its words and where its output goes.
struct Command {
  std::vector<const Token*> words;
  std::vector<std::string> written;  // targets of redirections that write
};

// The pipelines of the command, each a list of simple commands joined by "|".
std::vector<std::vector<Command>> pipelines_of(const std::vector<Token>& tokens) {
  std::vector<std::vector<Command>> pipelines(1);
  pipelines.back().emplace_back();
  bool target_next = false, writes = false;
  for (const Token& t : tokens) {
    if (t.kind == Token::Redirect) {
      target_next = true;
      writes = t.text.find('>') != std::string::npos;
    } else if (t.kind == Token::Word) {
      if (!target_next) pipelines.back().back().words.push_back(&t);
      else if (writes) pipelines.back().back().written.push_back(t.text);
      target_next = false;
    } else if (t.text == "|" || t.text == "|&") {
      pipelines.back().emplace_back();
    } else {
      pipelines.emplace_back(1);
    }
  }
  return pipelines;
}

std::string_view base_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k) {
    const char c = word[k];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (k > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Words that run the command after them: the index of the command that really runs. `elevated` is set
// when one of them gains root.
std::size_t command_start(const std::vector<std::string>& argv, bool& elevated) {
  std::size_t k = 0;
  auto skip_options = [&](std::initializer_list<std::string_view> with_value) {
    while (k < argv.size() && is_option(argv[k])) {
      if (argv[k] == "--") {
        ++k;
        return;
      }
      k += one_of(argv[k], with_value) ? 2 : 1;
    }
  };
  while (k < argv.size()) {
    const std::string& word = argv[k];
    const std::string name = to_lower_ascii(base_name(word));
    if (is_assignment(word) ||
        one_of(word, {"{", "}", "!", "if", "then", "else", "elif", "do", "while", "until", "busybox"})) {
      ++k;
    } else if (one_of(name, {"time", "exec", "command", "builtin", "nohup"})) {
      ++k;
      skip_options({"-a"});
    } else if (one_of(name, {"sudo", "doas", "pkexec", "run0"})) {
      elevated = true;
      ++k;
      skip_options({"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user"});
    } else if (name == "env") {
      ++k;
      while (k < argv.size() && (is_option(argv[k]) || is_assignment(argv[k])))
        k += one_of(argv[k], {"-u", "-C", "--unset", "--chdir"}) ? 2 : 1;
    } else if (one_of(name, {"nice", "ionice", "stdbuf", "xargs", "setsid", "flock", "chrt", "taskset", "timeout"})) {
      ++k;
      skip_options({"-n", "-c", "-I", "-i", "-L", "-P", "-s", "-d", "-E", "-a", "-k", "-o", "-e"});
      // timeout, flock, chrt and taskset take one more word (a duration, a file, a priority, a mask).
      if (one_of(name, {"timeout", "flock", "chrt", "taskset"}) && k < argv.size()) ++k;
    } else {
      break;
    }
  }
  return k;
}

// A path that stands for the root, the home folder or everything in the working folder: "/", "~", "$HOME",
// "${HOME}" and "*", also followed by "/", "/.", "/*", "/.*" or a name and ".." in any number.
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
    if (!one_of(part, {"..", "*", ".*"})) return false;
  // A relative path sweeps only with a wildcard at its end ("*", "./*", "../*"); rm refuses "." and "..".
  if (relative) return one_of(last, {"*", ".*"});
  return true;
}

// rm with a recursive option (in any group, any place, long or short) aimed at a sweeping target.
bool rm_sweeps(const std::vector<std::string>& argv, std::size_t from) {
  bool recursive = false, sweeping = false, options_end = false;
  for (std::size_t k = from; k < argv.size(); ++k) {
    const std::string& a = argv[k];
    if (!options_end && a == "--") options_end = true;
    else if (!options_end && a.starts_with("--"))
      recursive = recursive || (a.size() >= 3 && std::string_view("--recursive").starts_with(a));
    else if (!options_end && is_option(a))
      recursive = recursive || a.find_first_of("rR") != std::string::npos;
    else
      sweeping = sweeping || sweeping_target(a);
  }
  return recursive && sweeping;
}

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
    else if (!is_option(a)) absolute = absolute || a.starts_with('/') || a.starts_with('~') || a.starts_with("$HOME") || a.starts_with("${HOME}");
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
  while (k < argv.size() && is_option(argv[k]))
    k += one_of(argv[k], {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env"}) ? 2 : 1;
  if (k >= argv.size()) return false;
  const std::string& sub = argv[k];
  for (std::size_t j = k + 1; j < argv.size(); ++j) {
    const std::string& a = argv[j];
    if (sub == "push" && (a.starts_with("--force") || short_group_has(a, 'f') || (a.size() > 1 && a[0] == '+')))
      return true;
    if (sub == "reset" && one_of(a, {"--hard", "--har", "--ha"})) return true;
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
  return one_of(name, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh", "tcsh", "ash"});
}

bool is_interpreter(std::string_view name) {
  return is_shell(name) || name.starts_with("python") || name.starts_with("perl") || name.starts_with("ruby") ||
         one_of(name, {"node", "nodejs", "php", "iex", "invoke-expression", "pwsh", "powershell", "source", ".", "eval"});
}

bool is_downloader(std::string_view name) {
  return one_of(name, {"curl", "wget", "fetch", "http", "https", "iwr", "invoke-webrequest", "irm", "invoke-restmethod"});
}

bool analyse(std::string_view command, bool (*text_check)(std::string_view), int depth);

// Whether a command text runs a downloader as one of its commands.
bool downloads(std::string_view command) {
  const std::vector<Token> tokens = lex(command);
  for (const auto& pipeline : pipelines_of(tokens))
    for (const Command& c : pipeline) {
      std::vector<std::string> argv;
      for (const Token* w : c.words) argv.push_back(w->text);
      bool elevated = false;
      const std::size_t k = command_start(argv, elevated);
      if (k < argv.size() && is_downloader(to_lower_ascii(base_name(argv[k])))) return true;
    }
  return false;
}

// The checks of one simple command; `downloaded` tells that an earlier stage of its pipeline downloads.
bool command_destroys(const Command& c, bool downloaded, bool (*text_check)(std::string_view), int depth) {
  std::vector<std::string> argv;
  for (const Token* w : c.words) argv.push_back(w->text);
  for (const std::string& target : c.written)
    if (disk_device(target)) return true;
  bool elevated = false;
  const std::size_t k = command_start(argv, elevated);
  if (elevated) return true;
  if (k >= argv.size()) return false;
  const std::string name = to_lower_ascii(base_name(argv[k]));
  auto operands = [&] {
    std::vector<std::string_view> out;
    for (std::size_t j = k + 1; j < argv.size(); ++j)
      if (!is_option(argv[j])) out.push_back(argv[j]);
    return out;
  };
  if (one_of(name, {"su", "sudo", "doas", "pkexec", "run0"})) return true;
  if (name == "rm" && rm_sweeps(argv, k + 1)) return true;
  if (name == "chmod" && chmod_opens(argv, k + 1)) return true;
  if (name == "git" && git_destroys(argv, k + 1)) return true;
  if (name.starts_with("mkfs") ||
      one_of(name, {"mke2fs", "mkswap", "mkdosfs", "mkntfs", "mkexfatfs", "fdisk", "sfdisk", "cfdisk", "gdisk", "sgdisk",
                    "parted", "wipefs", "blkdiscard", "diskpart", "format-volume", "shutdown", "reboot", "halt",
                    "poweroff"}))
    return true;
  if (one_of(name, {"init", "telinit"}) && k + 1 < argv.size() && one_of(argv[k + 1], {"0", "6"})) return true;
  if (one_of(name, {"systemctl", "loginctl"}))
    for (std::string_view a : operands())
      if (one_of(a, {"poweroff", "reboot", "halt", "kexec", "soft-reboot"})) return true;
  if (name == "dd")
    for (std::size_t j = k + 1; j < argv.size(); ++j)
      if (argv[j].starts_with("of=/dev/")) return true;
  if (one_of(name, {"tee", "shred", "cp", "mv", "install"})) {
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
        while (script < argv.size() && is_option(argv[script])) ++script;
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
  const std::vector<Token> tokens = lex(command);
  std::string unquoted;
  for (const Token& t : tokens) unquoted += t.text + " ";
  if (text_check(unquoted)) return true;
  for (const Token& t : tokens)
    for (const std::string& sub : t.subs)
      if (depth < kMaxDepth && analyse(sub, text_check, depth + 1)) return true;
  for (const auto& pipeline : pipelines_of(tokens)) {
    bool downloaded = false;
    for (const Command& c : pipeline) {
      if (command_destroys(c, downloaded, text_check, depth)) return true;
      std::vector<std::string> argv;
      for (const Token* w : c.words) argv.push_back(w->text);
      bool elevated = false;
      const std::size_t k = command_start(argv, elevated);
      downloaded = downloaded || (k < argv.size() && is_downloader(to_lower_ascii(base_name(argv[k]))));
    }
  }
  return false;
}
}  // namespace

bool shell_command_destructive(std::string_view command, bool (*text_check)(std::string_view)) {
  return analyse(command, text_check, 0);
}
