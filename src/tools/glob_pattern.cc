/*
 * Translates globs into RE2 regular expressions and compiles them for matching paths. The
 * translator makes one pass from left to right, handing bracket classes to a helper that moves the
 * shared position, and the flavor decides whether wildcards may cross "/". The compile step uses
 * the Tool flavor and turns failures of either stage into one kind of message.
 */
#include "tools/glob_pattern.h"

#include <fmt/format.h>

#include <vector>

namespace {
void append_literal(std::string& out, std::string_view text) { out += RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

// Translates "[...]" starting at glob[i] == '['; advances i past the closing bracket.
std::expected<std::string, std::string> bracket_class(std::string_view glob, std::size_t& i, GlobFlavor flavor) {
  std::size_t j = i + 1;
  std::string cls = "[";
  if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
    cls += '^';
    ++j;
  }
  // A closing bracket in first place is a literal member, so "[]a]" matches "]" or "a".
  bool first = true;
  while (j < glob.size() && (glob[j] != ']' || first)) {
    char c = glob[j];
    if (c == '\\' && j + 1 < glob.size()) {
      c = glob[++j];
    }
    // Inside an RE2 class only these need quoting.
    if (c == '\\' || c == ']' || c == '[' || c == '^') cls += '\\';
    // A dash is passed on unquoted so that ranges such as "a-z" keep working. A literal caret was
    // quoted above, so an unquoted one right after the bracket can only mean negation.
    cls += c;
    first = false;
    ++j;
  }
  if (j >= glob.size()) return std::unexpected("unclosed character class; missing ']'");
  // A negated class never matches "/" where "*" does not either.
  if (flavor == GlobFlavor::Ignore && cls.size() > 1 && cls[1] == '^') cls += '/';
  cls += ']';
  // The caller's position moves only on success. "[!a]" has become "[^a]" for Tool and "[^a/]" for
  // Ignore.
  i = j + 1;
  return cls;
}
}  // namespace

std::expected<std::string, std::string> glob_to_regex(std::string_view glob, GlobFlavor flavor) {
  std::string out;
  std::vector<std::size_t> braces;  // open brace positions, for nesting
  const std::string any_run = flavor == GlobFlavor::Tool ? ".*" : "[^/]*";
  const std::string any_one = flavor == GlobFlavor::Tool ? "." : "[^/]";
  std::size_t i = 0;
  while (i < glob.size()) {
    char c = glob[i];
    if (c == '*') {
      std::size_t run = i;
      while (run < glob.size() && glob[run] == '*') ++run;
      bool double_star = run - i >= 2;
      bool at_component_start = i == 0 || glob[i - 1] == '/';
      bool at_component_end = run == glob.size() || glob[run] == '/';
      if (double_star && at_component_start && at_component_end) {
        if (run == glob.size()) {
          // "/**" at the end (or a lone "**"): everything below.
          out += ".*";
        } else {
          // "**/": zero or more folders.
          out += "(?:.*/)?";
          ++run;
        }
      } else {
        out += any_run;
      }
      i = run;
      continue;
    }
    if (c == '?') {
      out += any_one;
      ++i;
      continue;
    }
    if (c == '[') {
      auto cls = bracket_class(glob, i, flavor);
      if (!cls) return std::unexpected(cls.error());
      out += *cls;
      continue;
    }
    if (c == '{') {
      braces.push_back(i);
      out += "(?:";
      ++i;
      continue;
    }
    // Commas and closing braces are special only while a group is open, and otherwise fall through
    // to the literal case. "{ts,log}" becomes "(?:ts|log)".
    if (c == ',' && !braces.empty()) {
      out += '|';
      ++i;
      continue;
    }
    if (c == '}' && !braces.empty()) {
      braces.pop_back();
      out += ')';
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= glob.size()) return std::unexpected("dangling '\\'");
      append_literal(out, glob.substr(i + 1, 1));
      i += 2;
      continue;
    }
    // A whole UTF-8 sequence is copied at once so that quoting never splits a character.
    std::size_t len = 1;
    unsigned char lead = static_cast<unsigned char>(c);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // substr stops at the end of the glob, so a sequence cut short there is copied as far as it
    // goes.
    append_literal(out, glob.substr(i, len));
    i += len;
  }
  if (!braces.empty()) return std::unexpected("unclosed alternate group; missing '}'");
  return out;
}

std::expected<GlobMatcher, std::string> glob_compile(std::string_view glob) {
  auto regex = glob_to_regex(glob, GlobFlavor::Tool);
  if (!regex) return std::unexpected(fmt::format("Invalid glob: {}", regex.error()));
  RE2::Options options;
  options.set_log_errors(false);
  // File names may contain line feeds, which "." would not match by default.
  options.set_dot_nl(true);
  auto re = std::make_shared<const RE2>(*regex, options);
  // Some globs translate but do not compile: the reversed range in "[z-a]" is only refused here.
  if (!re->ok()) return std::unexpected(fmt::format("Invalid glob: {}", re->error()));
  return GlobMatcher{std::move(re)};
}
