/*
 * Splits a shell command line into tokens without running it, then answers questions about the
 * result. The lexer makes words, operators and redirects, keeping for each character how it was
 * quoted and for each expansion its span in the text; it then hands the tokens to
 * shell_normalise_words before returning them. shell_pipelines groups those tokens into commands,
 * and shell_command_start steps over wrappers such as sudo to the command they run. The word tests
 * at the end read the quoting and the spans, so `text` and `how` must stay equally long.
 */
#include "tools/shell_words.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"
#include "tools/shell_environment.h"
#include "tools/shell_word_normalise.h"

namespace {
// The index of the ")" that closes a "(" opened just before `at`, minding quotes; the end when none.
std::size_t closing_paren(std::string_view s, std::size_t at) {
  int depth = 1;
  char quote = 0;
  for (std::size_t j = at; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      // A backslash escapes only inside double quotes; between single quotes it is an ordinary
      // character, so '\' closes at its second quote.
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

// The index of the "}" that closes a "${" opened just before `at`; the end when none.
std::size_t closing_brace(std::string_view s, std::size_t at) {
  // The depth pairs inner braces: in "${a:-${b}}" the first "}" brings it from 2 to 1, and only
  // the second ends the parameter.
  int depth = 1;
  for (std::size_t j = at; j < s.size(); ++j) {
    if (s[j] == '\\') ++j;
    else if (s[j] == '{') ++depth;
    else if (s[j] == '}' && --depth == 0) return j;
  }
  return s.size();
}

// Backticks nest only when the inner ones are escaped, so the first unescaped one closes and no
// depth is needed.
std::size_t closing_backtick(std::string_view s, std::size_t at) {
  for (std::size_t j = at; j < s.size(); ++j) {
    if (s[j] == '\\') ++j;
    else if (s[j] == '`') return j;
  }
  return s.size();
}

// The -1 for any other character is what ends a run of digits in ansi_c_quoted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a $'...' word from just after its opening quote; `i` ends after the closing quote. Every
// escape bash reads there is read: \xHH, \NNN, \uHHHH, \UHHHHHHHH, \cX and the single letters.
std::string ansi_c_quoted(std::string_view s, std::size_t& i) {
  std::string out;
  // Reads at most `most` digits from `i` on and stops at the first character that is not a digit
  // of the base, which is left for the main loop. Eight hex digits just fill the 32 bits.
  auto number = [&](int base, int most) {
    std::uint32_t value = 0;
    for (int digits = 0; digits < most && i < s.size(); ++digits) {
      const int d = base == 8 ? (s[i] >= '0' && s[i] <= '7' ? s[i] - '0' : -1) : hex_value(s[i]);
      if (d < 0) break;
      value = value * base + d;
      ++i;
    }
    return value;
  };
  while (i < s.size() && s[i] != '\'') {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    if (e == 'x') {
      out += static_cast<char>(number(16, 2));
    } else if (e >= '0' && e <= '7') {
      // The first digit is part of the number, so step back onto it: \101 is 1*64 + 0*8 + 1 = 65,
      // "A".
      --i;
      out += static_cast<char>(number(8, 3));
    } else if (e == 'u' || e == 'U') {
      // A code point above 0x10FFFF adds nothing to the text, though its digits are consumed.
      const std::uint32_t cp = number(16, e == 'u' ? 4 : 8);
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp <= 0x10FFFF) utf8_append(out, static_cast<char32_t>(cp));
    } else if (e == 'c' && i < s.size()) {
      // Keeps the low five bits: \cA is 0x41 & 0x1f = 1.
      out += static_cast<char>(s[i++] & 0x1f);
    } else {
      // The two strings run in parallel, so a new escape needs its letter and its value at the
      // same position. A character not listed stands for itself, which also covers \\, \' and \".
      constexpr std::string_view kFrom = "abefnrtvE", kTo = "\a\b\x1b\f\n\r\t\v\x1b";
      const std::size_t at = kFrom.find(e);
      out += at == std::string_view::npos ? e : kTo[at];
    }
  }
  // Without a closing quote this leaves `i` one past the end, so callers must test `i < s.size()`
  // before reading on.
  ++i;
  return out;
}

bool name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Whether the expansion at `index` counts: any but $HOME when the home folder is known.
bool counts(const ShellToken& word, std::size_t index, bool home_known) { return !(home_known && word.home[index]); }
}  // namespace

// One pass over the text, with `cur` as the word being built. Each character gets a code in `how`:
// 'u' unquoted, 'd' inside double quotes, 'l' literal (escaped, or in single quotes). Adjacent
// pieces join into one word until a blank or an operator: a"b"'c' is the word abc with the codes
// udl. Missing closing quotes or brackets are no error; the rest of the text is taken as the
// content.
std::vector<ShellToken> shell_lex(std::string_view s) {
  std::vector<ShellToken> tokens;
  ShellToken cur;
  // Kept apart from `cur.text` because '' and "" are words with no text, which flush() must still
  // emit.
  bool in_word = false;
  bool delimiter_next = false;          // the next word ends a here-document
  std::vector<std::size_t> here_docs;   // the delimiter words whose documents start after this line
  auto flush = [&] {
    if (in_word) {
      tokens.push_back(std::move(cur));
      // An index, not a pointer, since `tokens` may reallocate as it grows. The flag is cleared
      // only when a word is emitted, so blanks between "<<" and the delimiter do no harm.
      if (std::exchange(delimiter_next, false)) here_docs.push_back(tokens.size() - 1);
    }
    cur = ShellToken{};
    in_word = false;
  };
  // The lines after the current one, up to each delimiter, are the documents' text ("<<-" allows tabs
  // before the delimiter); `i` ends after the last delimiter line.
  auto read_here_docs = [&](std::size_t& i) {
    // Documents follow one another in the order of their operators: after `cat <<A <<B` the text
    // up to A comes first, then the text up to B.
    for (std::size_t index : here_docs) {
      std::string delimiter = tokens[index].text;
      // The operator loop does not take "-", so "<<-EOF" arrives here as the operator "<<" and the
      // word "-EOF".
      const bool tabs = delimiter.starts_with('-');
      if (tabs) delimiter.erase(0, 1);
      std::string body;
      while (i < s.size()) {
        // With no further newline find() gives npos, and the minimum makes the last line end with
        // the text.
        const std::size_t end = std::min(s.find('\n', i), s.size());
        std::string_view line = s.substr(i, end - i);
        i = std::min(end + 1, s.size());
        if (tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == delimiter) break;
        body.append(line);
        body += '\n';
      }
      tokens[index].here_body = std::move(body);
    }
    here_docs.clear();
  };
  auto op = [&](ShellToken::Kind kind, std::string text) {
    // The word before the operator must be emitted first, or `a;b` would put ";" ahead of "a".
    flush();
    ShellToken t;
    t.kind = kind;
    t.text = std::move(text);
    t.how.assign(t.text.size(), 'l');
    tokens.push_back(std::move(t));
  };
  // Text enters a word through here, so that `how` grows by the same length; the word tests index
  // both with one position.
  auto add = [&](std::string_view text, char how) {
    cur.text += text;
    cur.how.append(text.size(), how);
    in_word = true;
  };
  // Keeps the expansion as written and records its half-open span: a$HOME has the span [1, 6).
  // `home` has one entry for each span, in the same order.
  auto expansion = [&](std::string_view text, char how, bool home, bool splits) {
    const std::size_t begin = cur.text.size();
    add(text, how);
    cur.expansions.emplace_back(begin, cur.text.size());
    cur.home.push_back(home);
    cur.splits = cur.splits || splits;
  };
  // The inner command is kept twice: as part of the word's text, and by itself in `subs`. Only an
  // unquoted substitution marks the word as one that may split.
  auto substitution = [&](std::size_t& i, std::string_view opener, char how) {
    const std::size_t end = closing_paren(s, i + opener.size());
    const std::string inner(s.substr(i + opener.size(), end - i - opener.size()));
    cur.subs.push_back(inner);
    expansion(std::string(opener) + inner + ")", how, false, how == 'u');
    i = std::min(end + 1, s.size());
  };
  auto backticks = [&](std::size_t& i, char how) {
    const std::size_t end = closing_backtick(s, i + 1);
    const std::string inner(s.substr(i + 1, end - i - 1));
    cur.subs.push_back(inner);
    expansion("`" + inner + "`", how, false, how == 'u');
    i = std::min(end + 1, s.size());
  };
  // $name, ${...}, $1, $@ and the other special parameters; a "$" before anything else is itself.
  auto parameter = [&](std::size_t& i, char how) {
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    std::size_t end = i + 1;
    if (next == '{') end = std::min(closing_brace(s, i + 2) + 1, s.size());
    else if (name_start(next)) while (end < s.size() && name_char(s[end])) ++end;
    else if ((next >= '0' && next <= '9') || std::string_view("@*#?$!-").find(next) != std::string_view::npos) end = i + 2;
    // No name, digit, brace or special character followed, so the "$" is plain text and gets no
    // span.
    if (end == i + 1 || next == '\0') {
      add("$", how);
      ++i;
      return;
    }
    const std::string_view text = s.substr(i, end - i);
    // A parameter that only the environment sets is its value there: split into words outside quotes.
    const std::string_view name = text.substr(next == '{' ? 2 : 1, end - i - (next == '{' ? 3 : 1));
    // Only a bare name passes: for "${HOME}" the name is the 4 characters after "${", while
    // "${x:-y}" and "${a[@]}" fail the test and stay expansions.
    if (name_start(name.empty() ? '\0' : name[0]) && std::ranges::all_of(name, name_char)) {
      if (const auto value = shell_environment_value(name)) {
        // The value becomes ordinary text with no span. Unquoted, its blanks end words: with the
        // value "a b", x$V gives the words "xa" and "b".
        for (char v : *value) {
          if (how == 'u' && (v == ' ' || v == '\t' || v == '\n')) flush();
          else add(std::string_view(&v, 1), how);
        }
        if (how == 'd') in_word = true;
        i = end;
        return;
      }
    }
    const bool home = text == "$HOME" || text == "${HOME}";
    // "$@" and "${a[@]}" are as many words as they hold, quoted or not.
    const bool many = how == 'u' || text.find('@') != std::string_view::npos;
    expansion(text, how, home, many);
    i = end;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == ' ' || c == '\t') {
      flush();
      ++i;
    } else if (c == '\n' || c == '\r') {
      op(ShellToken::Op, ";");
      ++i;
      // Documents start only after the whole line, so the rest of `cat <<A; echo b` is lexed
      // before any body is read.
      if (c == '\n' && !here_docs.empty()) read_here_docs(i);
    } else if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\\') {
      // An escaped newline adds nothing and does not end the word, so the two lines join. Other
      // escaped characters are marked 'l', which keeps \* from counting as a glob.
      if (next != '\n' && next != '\0') add(std::string_view(&s[i + 1], 1), 'l');
      i += 2;
    } else if (c == '\'') {
      const std::size_t end = std::min(s.find('\'', i + 1), s.size());
      add(s.substr(i + 1, end - i - 1), 'l');
      in_word = true;
      i = end + 1;
    } else if (c == '$' && next == '\'') {
      i += 2;
      add(ansi_c_quoted(s, i), 'l');
      in_word = true;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        const char d = s[i];
        const char after = i + 1 < s.size() ? s[i + 1] : '\0';
        // Inside double quotes a backslash escapes only these five; before anything else it stays
        // in the text, so "\n" is two characters.
        if (d == '\\' && (after == '$' || after == '`' || after == '"' || after == '\\' || after == '\n')) {
          if (after != '\n') add(std::string_view(&s[i + 1], 1), 'l');
          i += 2;
        } else if (d == '$' && after == '(') {
          substitution(i, "$(", 'd');
        } else if (d == '$') {
          parameter(i, 'd');
        } else if (d == '`') {
          backticks(i, 'd');
        } else {
          add(std::string_view(&s[i], 1), 'd');
          ++i;
        }
      }
      ++i;
    } else if (c == '$' && next == '"') {
      ++i;  // $"..." is a double-quoted text translated by the locale: the same words
    } else if (c == '$' && next == '(') {
      substitution(i, "$(", 'u');
    } else if (c == '$') {
      parameter(i, 'u');
    } else if (c == '`') {
      backticks(i, 'u');
    } else if ((c == '<' || c == '>') && next == '(') {
      // This test must come before the one for redirects, which would otherwise take the "<" or
      // ">" as an operator.
      substitution(i, c == '<' ? "<(" : ">(", 'u');
    } else if (c == '<' || c == '>') {
      // A file descriptor number written just before the operator belongs to it.
      if (in_word && cur.subs.empty() && cur.expansions.empty() && !cur.text.empty() &&
          std::all_of(cur.text.begin(), cur.text.end(), [](char d) { return d >= '0' && d <= '9'; }))
        cur = ShellToken{}, in_word = false;
      // At most three characters, enough for "<<<". In `2>&1` the "2" has been dropped, the
      // operator is ">&", and "1" becomes the next word, its target.
      std::string text;
      while (i < s.size() && (s[i] == '<' || s[i] == '>' || s[i] == '&' || s[i] == '|') && text.size() < 3) text += s[i++];
      const bool here_doc = text == "<<";
      op(ShellToken::Redirect, std::move(text));
      // Set after op(), whose flush() would otherwise take the word before the operator for the
      // delimiter: "cat" in `cat<<EOF`.
      delimiter_next = here_doc;
    } else if (c == '&' && next == '>') {
      // Tested before the plain operators, or the "&" would end the command and leave its redirect
      // to the next one.
      std::string text = "&>";
      i += 2;
      if (i < s.size() && s[i] == '>') text += s[i++];
      op(ShellToken::Redirect, std::move(text));
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      std::string text(1, c);
      // Doubled forms and "|&" are one token, so that shell_pipelines can tell "||" from a pipe.
      // Parentheses stay single: "((" is two tokens.
      if ((c == ';' || c == '&' || c == '|') && (next == c || (c == '|' && next == '&'))) text += next;
      i += text.size();
      op(ShellToken::Op, std::move(text));
    } else if (next == '(' && std::string_view("@!+*?").find(c) != std::string_view::npos) {
      // An extended glob ("!(x)", "@(a|b)"): one pattern, not a subshell.
      const std::size_t end = std::min(closing_paren(s, i + 2) + 1, s.size());
      // Marked unquoted, parentheses included, which is how shell_word_globs recognises the
      // pattern.
      add(s.substr(i, end - i), 'u');
      i = end;
    } else {
      add(std::string_view(&s[i], 1), 'u');
      ++i;
    }
  }
  flush();
  // For a string given to `env -S` this calls shell_lex again, so the two functions recurse into
  // each other.
  shell_normalise_words(tokens);
  return tokens;
}

// The commands hold pointers into `tokens`, which must outlive the result and not be resized
// meanwhile. `a | b && c` gives two pipelines: one with a and b, one with c.
std::vector<std::vector<ShellCommand>> shell_pipelines(const std::vector<ShellToken>& tokens) {
  std::vector<std::vector<ShellCommand>> pipelines(1);
  // There is always a current command, so back().back() is valid even for empty input. The price
  // is that commands without words occur, as after a final ";", and callers must expect them.
  pipelines.back().emplace_back();
  bool target_next = false, writes = false, here_string = false, here_doc = false;
  for (const ShellToken& t : tokens) {
    if (t.kind == ShellToken::Redirect) {
      target_next = true;
      // Any operator with ">" counts, so ">>", "&>", ">&" and "<>" do too.
      writes = t.text.find('>') != std::string::npos;
      here_string = t.text == "<<<";
      here_doc = t.text == "<<";
    } else if (t.kind == ShellToken::Word) {
      ShellCommand& c = pipelines.back().back();
      // A word after a redirect is its target, not an argument. The target of a plain "<" is
      // recorded nowhere.
      if (!target_next) {
        c.words.push_back(&t);
      } else if (writes) {
        c.written.push_back(t.text);
        c.written_words.push_back(&t);
      } else if (here_string) {
        c.here_strings.push_back(&t);
      } else if (here_doc) {
        c.here_doc = true;
        c.here_body += t.here_body;
      }
      target_next = false;
    } else if (t.text == "|" || t.text == "|&") {
      pipelines.back().emplace_back();
    } else {
      pipelines.emplace_back(1);
    }
  }
  return pipelines;
}

bool shell_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// A word that ends in "/" gives an empty name.
std::string_view shell_base_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The part before "=" must be a variable name: "A1=x" passes, while "1A=x", "=x" and "--a=x" do
// not.
bool shell_is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k)
    if (!(name_start(word[k]) || (k > 0 && name_char(word[k])))) return false;
  return true;
}

// A lone "-" is an operand, while "--" counts as an option. Callers rely on the length test when
// they read word[1] next.
bool shell_is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Returns the index of the command that is really run. In `sudo -u root env A=1 nice -n 5 rm x`
// the index goes from 0 to 3 (env), 5 (nice) and 8 (rm). `elevated` is only ever set to true, so
// the caller must initialise it.
std::size_t shell_command_start(const std::vector<std::string>& argv, bool& elevated, bool* from_input) {
  std::size_t k = 0;
  // Skips the wrapper's options, `with_value` naming those that take the next word; then `positional`
  // more words (timeout's duration, flock's file, chrt's priority, taskset's mask).
  auto skip = [&](std::initializer_list<std::string_view> with_value, int positional = 0) {
    ++k;
    while (k < argv.size() && shell_is_option(argv[k])) {
      if (argv[k] == "--") {
        ++k;
        break;
      }
      // Only an option spelled exactly as listed takes the next word; "-n5" or "--user=root"
      // carries its value and counts as one.
      k += shell_one_of(argv[k], with_value) ? 2 : 1;
    }
    // An option at the very end that wants a value moves `k` past the end; this brings it back.
    k = std::min(k + positional, argv.size());
  };
  while (k < argv.size()) {
    const std::string& word = argv[k];
    const std::string name = to_lower_ascii(shell_base_name(word));
    if (shell_is_assignment(word) ||
        shell_one_of(word, {"{", "}", "!", "if", "then", "else", "elif", "do", "while", "until", "busybox"})) {
      // These words stand before a command, so the search goes on with the next word: `do rm x`
      // gives 1.
      ++k;
    } else if (word == "function") {
      k += 2;  // the keyword and the function's name; its body follows
    } else if (shell_one_of(name, {"exec", "command", "builtin", "nohup"})) {
      skip({"-a"});
    } else if (name == "time") {
      skip({"-f", "-o", "--format", "--output"});
    } else if (shell_one_of(name, {"sudo", "doas", "pkexec", "run0"})) {
      elevated = true;
      skip({"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user"});
    } else if (name == "env") {
      // env mixes options with assignments, which skip() would stop at. The "-S" that
      // split_env_strings leaves is passed as an option, so the command from its string is found
      // next.
      ++k;
      while (k < argv.size() && (shell_is_option(argv[k]) || shell_is_assignment(argv[k])))
        k += shell_one_of(argv[k], {"-u", "-C", "--unset", "--chdir"}) ? 2 : 1;
    } else if (name == "xargs") {
      if (from_input) *from_input = true;
      skip({"-n", "-I", "-L", "-P", "-s", "-d", "-E", "-a", "--max-args", "--max-lines", "--max-procs",
            "--max-chars", "--delimiter", "--arg-file", "--process-slot-var"});
    } else if (shell_one_of(name, {"nice", "ionice", "stdbuf", "setsid"})) {
      skip({"-n", "-c", "-p", "-i", "-o", "-e", "--adjustment", "--class", "--classdata", "--input", "--output", "--error"});
    } else if (name == "timeout") {
      skip({"-s", "-k", "--signal", "--kill-after"}, 1);
    } else if (name == "flock") {
      skip({"-w", "-E", "--timeout", "--conflict-exit-code"}, 1);
    } else if (shell_one_of(name, {"chrt", "taskset"})) {
      skip({"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"}, 1);
    } else {
      break;
    }
  }
  // When the words run out the result can be argv.size() or more, so compare with >= before
  // indexing.
  return k;
}

bool shell_inside_expansion(const ShellToken& word, std::size_t at) {
  return std::ranges::any_of(word.expansions, [&](const auto& span) { return at >= span.first && at < span.second; });
}

bool shell_word_expands(const ShellToken& word, bool home_known) {
  for (std::size_t k = 0; k < word.expansions.size(); ++k)
    if (counts(word, k, home_known)) return true;
  return false;
}

// Only unquoted characters outside expansions count: [ab] and *.c are globs, while '*' and
// "${a[*]}" are not.
bool shell_word_globs(const ShellToken& word) {
  bool open = false;  // an unquoted "[" that a later "]" may close ("[" and "[[" alone are commands)
  for (std::size_t k = 0; k < word.text.size(); ++k) {
    if (word.how[k] != 'u' || shell_inside_expansion(word, k)) continue;
    const char c = word.text[k];
    if (c == '*' || c == '?' || (c == ']' && open)) return true;
    if ((c == '@' || c == '!' || c == '+') && k + 1 < word.text.size() && word.text[k + 1] == '(') return true;
    if (c == '[') open = true;
  }
  return false;
}

// True for {a,b} and {1..3}, false for {} and {a}, which the shell leaves as they are.
bool shell_word_braces(const ShellToken& word) {
  for (std::size_t open = 0; open < word.text.size(); ++open) {
    if (word.text[open] != '{' || word.how[open] != 'u' || shell_inside_expansion(word, open)) continue;
    // Each "{" is tried as the outer one, and only separators at its own level count. In {a{b,c}}
    // the comma is at depth 2 for the first brace, so that fails, and the one at index 2 then
    // succeeds.
    int depth = 0;
    bool list = false;
    for (std::size_t k = open; k < word.text.size(); ++k) {
      if (word.how[k] != 'u' || shell_inside_expansion(word, k)) continue;
      const char c = word.text[k];
      if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) {
        if (list) return true;
        break;
      } else if (depth == 1 && (c == ',' || (c == '.' && k + 1 < word.text.size() && word.text[k + 1] == '.')))
        list = true;
    }
  }
  return false;
}

bool shell_word_made_at_run_time(const ShellToken& word, bool home_known) {
  return shell_word_expands(word, home_known) || shell_word_globs(word) || shell_word_braces(word);
}

// The text after the last expansion that counts, which is known before the command runs:
// "$x/a$y.txt" gives ".txt". With no such expansion it is the whole word. The view points into
// `word`, which must outlive it.
std::string_view shell_word_tail(const ShellToken& word, bool home_known) {
  std::size_t from = 0;
  for (std::size_t k = 0; k < word.expansions.size(); ++k)
    if (counts(word, k, home_known)) from = std::max(from, word.expansions[k].second);
  return std::string_view(word.text).substr(from);
}

// True for "$x/a" but not for "a$x": the start of the word, and so where a path leads, is unknown.
bool shell_word_begins_expanded(const ShellToken& word, bool home_known) {
  for (std::size_t k = 0; k < word.expansions.size(); ++k)
    if (word.expansions[k].first == 0 && counts(word, k, home_known)) return true;
  return false;
}
