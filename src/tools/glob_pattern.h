// Glob patterns translated to RE2 expressions: the model's globs of glob and grep, and the patterns of
// .gitignore and .ignore files.
#pragma once

#include <re2/re2.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

enum class GlobFlavor {
  // "*" and "?" cross "/", as the glob tools document.
  Tool,
  // "*" and "?" stop at "/"; "**" spans folders only as a whole component ("**/", "/**", "/**/").
  Ignore,
};

// The RE2 text (without anchors) of a glob, or a message saying why the glob is invalid. Brackets are
// character classes ("[!a]" and "[^a]" negate), "{a,b}" lists alternatives, "\" quotes the next character.
std::expected<std::string, std::string> glob_to_regex(std::string_view glob, GlobFlavor flavor);

// A compiled glob matching a whole path.
struct GlobMatcher {
  std::shared_ptr<const RE2> re;
  bool matches(std::string_view path) const { return RE2::FullMatch(path, *re); }
};

// "Invalid glob: {}" with the reason when the glob cannot be translated.
std::expected<GlobMatcher, std::string> glob_compile(std::string_view glob);
