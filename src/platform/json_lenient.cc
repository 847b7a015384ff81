/*
 * Parses strictly first and mends the text only when that fails, so text that is already valid is
 * never rewritten. The second try replaces stray bytes, then escapes of lone surrogates, and goes
 * through the same strict parser, which still refuses broken syntax.
 */
#include "platform/json_lenient.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/text.h"

namespace {
std::optional<std::uint32_t> hex4_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t unit = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  // from_chars stops at the first character that is no hex digit: "00g1" yields 0 after two
  // characters, so the end must be checked too.
  if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
  return unit;
}

bool high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every "\u" escape of a lone UTF-16 surrogate written as "\ufffd". A backslash stands only
// inside strings in JSON, so the escapes are found without following the strings.
std::string lone_surrogates_replace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const auto unit = text[i + 1] == 'u' ? hex4_at(text, i + 2) : std::nullopt;
    if (!unit) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (high_surrogate(*unit)) {
      const bool escape_follows = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      const auto low = escape_follows ? hex4_at(text, i + 8) : std::nullopt;
      if (low && low_surrogate(*low)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append(high_surrogate(*unit) || low_surrogate(*unit) ? std::string_view("\\ufffd") : text.substr(i, 6));
    i += 6;
  }
  return out;
}
}  // namespace

std::optional<Json> json_parse_lenient(std::string_view text) {
  if (auto strict = json_parse(text)) return strict;
  return json_parse(lone_surrogates_replace(utf8_lossy(text)));
}
