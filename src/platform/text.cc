#include "platform/text.h"

#include <fmt/format.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

char32_t utf8_next(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t k = i + 1;
  for (int n = 1; n < len; ++n, ++k) {
    if (k >= s.size()) {
      i = k;
      return 0xFFFD;
    }
    const unsigned char b = byte(k);
    const unsigned char min = n == 1 ? lo : 0x80, max = n == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      i = k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool utf8_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // ASCII, most of any text: nothing to decode
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (utf8_next(bytes, i) == 0xFFFD) {
      // A real U+FFFD is three bytes EF BF BD; anything else decoding to it was invalid.
      if (i - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) utf8_append(out, utf8_next(bytes, i));
  return out;
}

// Counts the way utf8_next decodes, so that invalid bytes count as the replacement characters they become
// (and truncate_chars agrees): counting only lead bytes would let stray continuation bytes pass a length
// limit for free.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80)
      ++i;
    else
      utf8_next(text, i);
  }
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) utf8_next(text, i);
  return std::string(text.substr(0, i));
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(utf8_next(text, next))) break;
    begin = next;
  }
  // From the back over ASCII bytes: utf8_next reads an ASCII byte as itself and never as part of a
  // longer character, so a text that ends in one ASCII byte that is not white space ends there. Long
  // texts (a conversation's messages) are then not decoded whole; only a text whose last kept byte is
  // not ASCII is read from the front, up to that byte.
  std::size_t last = text.size();
  while (last > begin && static_cast<unsigned char>(text[last - 1]) < 0x80) {
    if (!is_unicode_space(static_cast<unsigned char>(text[last - 1]))) return text.substr(begin, last - begin);
    --last;
  }
  std::size_t end = begin, i = begin;
  const std::string_view kept = text.substr(0, last);
  while (i < kept.size()) {
    const bool space = is_unicode_space(utf8_next(kept, i));
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_unicode_space(utf8_next(text, i));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = utf8_next(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    utf8_append(out, cp);
  }
  return out;
}

bool starts_with_web_scheme(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

namespace {
// Characters that change how the text around them is shown: the bidirectional embeddings, overrides and
// isolates, and the marks of direction.
bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}
}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = utf8_next(text, i);
    const unsigned char first = static_cast<unsigned char>(text[start]);
    if (cp == 0xFFFD && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
      for (std::size_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[k]));
      continue;
    }
    if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", first);
    else if ((cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
    else out.append(text.substr(start, i - start));
  }
  return out;
}

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

std::string str_cat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}
