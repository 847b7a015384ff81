#include "tools/shell_word_normalise.h"

#include <algorithm>
#include <map>

#include <pwd.h>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace {
// Words split out of one `env -S` string are read again; this bounds strings that hold strings.
constexpr int kMaxSplits = 16;

// The part [begin, end) of a word, with its quoting and the expansions wholly inside it.
ShellToken slice(const ShellToken& t, std::size_t begin, std::size_t end) {
  ShellToken out;
  out.text = t.text.substr(begin, end - begin);
  out.how = t.how.substr(begin, end - begin);
  for (std::size_t k = 0; k < t.expansions.size(); ++k)
    if (t.expansions[k].first >= begin && t.expansions[k].second <= end) {
      out.expansions.emplace_back(t.expansions[k].first - begin, t.expansions[k].second - begin);
      out.home.push_back(t.home[k]);
    }
  return out;
}

ShellToken literal(std::string_view text) {
  ShellToken out;
  out.text = std::string(text);
  out.how.assign(text.size(), 'l');
  return out;
}

void append(ShellToken& to, const ShellToken& part) {
  const std::size_t offset = to.text.size();
  to.text += part.text;
  to.how += part.how;
  for (std::size_t k = 0; k < part.expansions.size(); ++k) {
    to.expansions.emplace_back(part.expansions[k].first + offset, part.expansions[k].second + offset);
    to.home.push_back(part.home[k]);
  }
}

// A path taken apart: whether it starts at the root, its parts, and whether a "/" ends it.
struct Path {
  bool absolute = false;
  bool trailing = false;
  bool dot = false;       // written from "./": a file here, not a command looked up in PATH
  // Reached through a link (/proc/self/cwd among them): a folder named so is not refused as rm refuses
  // "." and "..", so a "/" after it stands for all that the folder holds.
  bool through_link = false;
  bool whole_folder = false;  // "~+" or "~-": a folder itself, whatever follows
  std::vector<ShellToken> parts;
};

std::string joined(const Path& p, std::size_t count) {
  std::string out = p.absolute ? "/" : "";
  for (std::size_t k = 0; k < count; ++k) out += (k ? "/" : "") + p.parts[k].text;
  return out;
}

// Links made earlier in the command: the link's path (as joined() writes it) and the path it leads to.
using Links = std::map<std::string, std::string>;

// A part ".." removes the part before it, unless that one is unknown before the command runs (made by an
// expansion), the home folder ("~", "~name") or itself "..".
bool removable(const ShellToken& part, bool first) {
  if (!part.expansions.empty() || part.text == "..") return false;
  return !(first && part.text.starts_with('~'));
}

void add_part(Path& p, ShellToken part, const Links& links, int depth);

// Takes the parts of `text` (split at each "/" outside an expansion) into `p`.
void add_parts(Path& p, const ShellToken& t, std::size_t from, const Links& links, int depth) {
  std::size_t start = from;
  for (std::size_t k = from; k <= t.text.size(); ++k) {
    if (k < t.text.size() && (t.text[k] != '/' || shell_inside_expansion(t, k))) continue;
    if (k > start) add_part(p, slice(t, start, k), links, depth);
    start = k + 1;
  }
}

void add_part(Path& p, ShellToken part, const Links& links, int depth) {
  if (part.text == "." && part.expansions.empty()) return;
  if (!p.absolute && p.parts.empty() && (part.text == "~+" || part.text == "~-") && part.how[0] == 'u') {
    // The working folder and the one before it, each a folder the command did not name.
    p.through_link = p.whole_folder = true;
    return;
  }
  if (!p.absolute && p.parts.empty() && part.text.size() > 1 && part.text[0] == '~' && part.how[0] == 'u' &&
      part.expansions.empty()) {
    // Another spelling of a user's home folder: its path.
    if (const passwd* user = ::getpwnam(part.text.c_str() + 1); user && user->pw_dir[0] == '/') {
      p.absolute = true;
      add_parts(p, literal(user->pw_dir), 1, links, depth + 1);
      return;
    }
  }
  if (part.text == ".." && part.expansions.empty()) {
    if (!p.parts.empty() && removable(p.parts.back(), p.parts.size() == 1 && !p.absolute)) p.parts.pop_back();
    else if (!p.absolute || !p.parts.empty()) p.parts.push_back(std::move(part));
    return;  // "/.." is "/"
  }
  p.parts.push_back(std::move(part));
  // A process's root (/proc/self/root, /proc/PID/root, /proc/PID/task/TID/root) is the root; its working
  // folder (cwd there) is taken for the one the command runs in.
  const std::size_t n = p.parts.size();
  if (p.absolute && (n == 3 || (n == 5 && p.parts[2].text == "task")) && p.parts[0].text == "proc") {
    if (p.parts[n - 1].text == "root") p.parts.clear();
    else if (p.parts[n - 1].text == "cwd") p.parts.clear(), p.absolute = false, p.through_link = true;
    if (p.parts.empty()) return;
  }
  // A link made earlier in this command stands for the path it leads to.
  const auto link = links.find(joined(p, p.parts.size()));
  if (link == links.end() || depth > 8) return;
  const ShellToken target = literal(link->second);
  p.parts.clear();
  p.absolute = link->second.starts_with('/');
  p.through_link = true;
  add_parts(p, target, p.absolute ? 1 : 0, links, depth + 1);
}

// The word with its path (from `from` on) in one spelling; the word itself when nothing changes.
ShellToken normalised(const ShellToken& t, std::size_t from, const Links& links) {
  const std::string_view text = std::string_view(t.text).substr(from);
  if (text.empty()) return t;
  Path p;
  p.absolute = text.starts_with('/');
  p.dot = text.starts_with("./");
  p.trailing = text.size() > 1 && text.ends_with('/') && !shell_inside_expansion(t, t.text.size() - 1);
  add_parts(p, t, from + (p.absolute ? 1 : 0), links, 0);
  ShellToken out = slice(t, 0, from);
  if (p.absolute) append(out, literal("/"));
  else if (p.dot && !p.parts.empty()) append(out, literal("./"));
  if (!p.absolute && p.through_link && (p.trailing || p.whole_folder) && (p.parts.empty() || p.parts.back().text == ".."))
    p.parts.push_back(literal("*"));
  if (p.parts.empty() && !p.absolute) append(out, literal("."));
  for (std::size_t k = 0; k < p.parts.size(); ++k) {
    if (k) append(out, literal("/"));
    append(out, p.parts[k]);
  }
  if (p.trailing && !p.parts.empty() && p.parts.back().text != "*") append(out, literal("/"));
  if (out.text == t.text) return t;
  out.kind = t.kind;
  out.subs = t.subs;
  out.splits = t.splits;
  out.here_body = t.here_body;
  return out;
}

// Where a word's path starts: after "name=" or "--name=" (dd's of=, an assignment, a long option's value).
std::size_t path_start(const ShellToken& t) {
  const std::size_t eq = t.text.find('=');
  if (eq == std::string::npos || eq == 0) return 0;
  for (std::size_t k = 0; k < eq; ++k) {
    const char c = t.text[k];
    if (!(c == '-' || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) return 0;
    if (shell_inside_expansion(t, k)) return 0;
  }
  return eq + 1;
}

bool plain_word(const ShellToken& t) { return t.kind == ShellToken::Word && t.expansions.empty(); }

std::string dir_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash + 1));
}

// The links that a simple command makes: `ln -s` (with its target folder in any form) and a `mv` of a
// link already made. Only fixed words are followed.
void record_links(const std::vector<const ShellToken*>& words, Links& links) {
  std::vector<std::string> argv;
  for (const ShellToken* w : words) {
    if (!plain_word(*w)) return;
    argv.push_back(w->text);
  }
  bool elevated = false;
  const std::size_t k = shell_command_start(argv, elevated);
  if (k >= argv.size()) return;
  const std::string name = to_lower_ascii(shell_base_name(argv[k]));
  if (name != "ln" && name != "mv") return;
  bool symbolic = false, options_end = false;
  std::string directory;
  std::vector<std::string> operands;
  for (std::size_t j = k + 1; j < argv.size(); ++j) {
    const std::string& a = argv[j];
    if (options_end || !shell_is_option(a)) operands.push_back(a);
    else if (a == "--") options_end = true;
    else if (a == "--symbolic") symbolic = true;
    else if (a.starts_with("--target-directory=")) directory = a.substr(a.find('=') + 1);
    else if (shell_one_of(a, {"-t", "--target-directory"}) && j + 1 < argv.size()) directory = argv[++j];
    else if (shell_one_of(a, {"-S", "--suffix"})) ++j;
    else if (a[1] != '-') symbolic = symbolic || a.find('s') != std::string::npos;
  }
  auto link = [&](std::string at, const std::string& target) {
    if (at.starts_with("./")) at.erase(0, 2);
    if (name == "mv") {
      // The source was read through the link already: the moved link leads where it led.
      if (std::ranges::any_of(links, [&](const auto& known) { return known.second == target; })) links[at] = target;
      return;
    }
    // A relative target is read from the link's own folder.
    const bool rooted = target.starts_with('/') || target.starts_with('~');
    links[at] = rooted ? target : dir_of(at) + target;
  };
  if (name == "ln" && !symbolic) return;
  if (!directory.empty()) {
    for (const std::string& op : operands) link(directory + "/" + std::string(shell_base_name(op)), op);
  } else if (operands.size() == 1) {
    link(std::string(shell_base_name(operands[0])), operands[0]);
  } else if (operands.size() >= 2) {
    const std::string& last = operands.back();
    // The last operand is the link, or a folder the links are made in.
    if (operands.size() == 2) link(last, operands[0]);
    for (std::size_t j = 0; j + 1 < operands.size(); ++j) link(last + "/" + std::string(shell_base_name(operands[j])), operands[j]);
  }
}

// The words of one `env -S` string, as env splits it ("\_" is a space there); operators in it are words.
// The text is copied character by character rather than replaced in place, where g++ 12 warns wrongly
// (-Wstringop-overflow) about the inlined replace.
std::vector<ShellToken> split_string(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool blank = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '_';
    spaced.push_back(blank ? ' ' : text[i]);
    if (blank) ++i;
  }
  std::vector<ShellToken> words = shell_lex(spaced);
  for (ShellToken& w : words) w.kind = ShellToken::Word;
  return words;
}

// Replaces the strings given to `env -S` (also "--split-string", also in a group of options) by their
// words, after the option.
void split_env_strings(std::vector<ShellToken>& tokens) {
  int splits = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != ShellToken::Word || to_lower_ascii(shell_base_name(tokens[i].text)) != "env") continue;
    for (std::size_t j = i + 1; j < tokens.size() && tokens[j].kind == ShellToken::Word; ++j) {
      const std::string a = tokens[j].text;
      if (!shell_is_option(a) && !shell_is_assignment(a)) break;
      if (shell_one_of(a, {"-u", "-C", "--unset", "--chdir"})) {
        ++j;
        continue;
      }
      std::string text;
      bool next = false;
      if (a == "--split-string") next = true;
      else if (a.starts_with("--split-string=")) text = a.substr(a.find('=') + 1);
      else if (a[1] != '-' && !shell_is_assignment(a) && a.find('S') != std::string::npos) {
        text = a.substr(a.find('S') + 1);
        next = text.empty();
      } else continue;
      if (++splits > kMaxSplits) return;
      if (next) {
        if (j + 1 >= tokens.size() || tokens[j + 1].kind != ShellToken::Word) break;
        text = tokens[j + 1].text;
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(j) + 1);
      }
      tokens[j] = literal("-S");
      std::vector<ShellToken> words = split_string(text);
      tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(j) + 1, std::make_move_iterator(words.begin()),
                    std::make_move_iterator(words.end()));
    }
  }
}
}  // namespace

void shell_normalise_words(std::vector<ShellToken>& tokens) {
  split_env_strings(tokens);
  Links links;
  std::vector<std::size_t> words;  // the current simple command's words, as indexes
  bool target_next = false;
  auto end_command = [&] {
    std::vector<const ShellToken*> argv;
    for (std::size_t index : words) argv.push_back(&tokens[index]);
    record_links(argv, links);
    words.clear();
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    ShellToken& t = tokens[i];
    if (t.kind == ShellToken::Redirect) {
      target_next = true;
      continue;
    }
    if (t.kind == ShellToken::Op) {
      end_command();
      continue;
    }
    if (t.here_body.empty()) t = normalised(t, path_start(t), links);
    if (!std::exchange(target_next, false)) words.push_back(i);
  }
  end_command();
}
