// Reading e-mail messages: header blocks, encoded words, Content-Type parameters, Base64 and
// quoted-printable, the Latin-1 family, windows-1252 and UTF-8, and the readable text of a body (the
// first plain-text part, else the first HTML part made into text). All functions are pure; no step
// fails: broken input gives empty or partial text, never an error. A body whose structure is broken is
// read as mail readers read it: a multipart that cannot be opened into parts (no boundary, no part,
// nested too deep) is read as the text it holds, a last part left unclosed runs to the body's end, a
// part without headers is all body, and a Base64 body with stray characters is decoded around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One header: the name lowercased, the value trimmed with continuation lines joined by one blank.
struct MailHeader {
  std::string name;
  std::string value;
  bool operator==(const MailHeader&) const = default;
};
using MailHeaders = std::vector<MailHeader>;

struct MimeText {
  bool is_plain = false;  // from a "text/plain" part; false when made from "text/html"
  std::string text;
  bool operator==(const MimeText&) const = default;
};

// Multipart bodies are opened down to this depth (the message itself is depth 0); one nested deeper is
// read as the text it holds.
inline constexpr std::uint8_t kMimeMaxDepth = 4;

// Splits at the first CR LF CR LF, else at the first LF LF; without either, all is header.
std::pair<std::string_view, std::string_view> mail_split_header_body(std::string_view message);
MailHeaders mail_headers_parse(std::string_view block);
// The first header with exactly this (lowercase) name.
std::optional<std::string> mail_header_get(const MailHeaders& headers, std::string_view name);
// The value with RFC 2047 encoded words decoded; malformed words stay as written.
std::string mail_header_decode(std::string_view value);
std::optional<std::string> mime_param_get(std::string_view content_type, std::string_view name);
// Standard Base64, white space ignored, padding optional; empty when it cannot be decoded.
std::string mail_base64_decode(std::string_view bytes);
std::string mail_qp_decode(std::string_view bytes, bool underscore_is_blank);
// Latin-1 names byte for byte, windows-1252 names by its table, everything else as lossy UTF-8.
std::string mail_charset_decode(std::string_view bytes, std::string_view charset);
std::optional<MimeText> mime_body_text(const MailHeaders& headers, std::string_view body, std::uint8_t depth);
std::string mail_html_to_text(std::string_view html);
