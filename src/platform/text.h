// Text helpers shared by every subsystem. Lengths count Unicode scalar values ("characters") unless a
// caller says bytes; white space is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Decodes the scalar value at s[i] and advances i. An invalid or cut sequence yields U+FFFD and advances
// by the longest invalid prefix (at least one byte), as lossy decoding does.
char32_t utf8_next(std::string_view s, std::size_t& i);
void utf8_append(std::string& out, char32_t cp);
bool utf8_valid(std::string_view bytes);
// A byte that continues a UTF-8 sequence (10xxxxxx): never the place to cut text.
inline bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// Bytes to valid UTF-8, each invalid sequence replaced by U+FFFD. A bad byte never stops a reader.
std::string utf8_lossy(std::string_view bytes);

std::size_t char_count(std::string_view text);
// The first n characters, never splitting one; no marker is added.
std::string truncate_chars(std::string_view text, std::size_t n);

bool is_unicode_space(char32_t cp);
std::string_view trim(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);
// The pieces one after the other, in one allocation. It also stands where g++ 12 would otherwise warn
// wrongly (-Wstringop-overflow) about the inlined front insert of `"/" + std::string(x)`.
std::string str_cat(std::initializer_list<std::string_view> pieces);
// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view text);

// Unicode simple lower-case mapping (the Kelvin sign becomes "k").
std::string to_lower_unicode(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// The text in double quotes, backslashes doubled, then double quotes escaped; nothing else escaped (a
// command-line override's value, an IMAP sign-in argument).
std::string quote_string(std::string_view text);

bool starts_with_web_scheme(std::string_view text);

// The text with every control character written visibly, so that a person reads exactly what a program
// will get: "\n", "\r", "\t", "\xHH" for the other C0 controls and DEL, "\u{HHHH}" for C1 controls and
// the bidirectional controls that reorder what is shown, and "\xHH" for each byte of invalid UTF-8. A
// backslash stays as it is, so commands and patterns that hold one read as they were written.
std::string escape_controls(std::string_view text);
