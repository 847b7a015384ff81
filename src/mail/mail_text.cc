/*
 * Trims, checks and splits mail text code point by code point or at a single byte. The trims and
 * the splitter return views into the caller's text, so their results must not outlive it.
 */
#include "mail/mail_text.h"

#include "platform/text.h"

std::string_view mail_trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // utf8_next moves the index it is given, so a copy is used and i still marks the first
    // character to keep.
    std::size_t next = i;
    if (!is_unicode_space(utf8_next(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view mail_trim_end(std::string_view text) {
  std::size_t end = 0, i = 0;
  while (i < text.size())
    if (!is_unicode_space(utf8_next(text, i))) end = i;
  return text.substr(0, end);
}

bool mail_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool mail_has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (mail_control_char(utf8_next(text, i))) return true;
  return false;
}

std::vector<std::string_view> mail_split_on(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    // A separator at the very end yields a last empty piece: "a;" gives "a" and "".
    start = end + 1;
  }
}
