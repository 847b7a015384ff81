/*
 * Turns the raw bytes of a mail into headers and readable UTF-8 text. A message is split at its
 * first empty line, the header block is parsed, and body_text then chooses by content type: a
 * multipart is cut into parts that go through body_text again one level deeper, while a text part
 * has its transfer encoding undone, then its charset, then its HTML. Malformed input is read
 * leniently instead of being reported, so the functions have no error path beyond an empty result
 * or nullopt. They keep no state between calls. Header names are lowercased on parsing, and
 * lookups rely on that.
 */
#include "mail/mime_reader.h"

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace {
constexpr std::string_view kCrlfCrlf = "\r\n\r\n";

// windows-1252 at 0x80 to 0x9F; the five unassigned bytes keep their Latin-1 value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Folds only A to Z, so the outcome does not depend on the locale and other bytes must match
// exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives -1 for anything outside the alphabet, "=" included, so both decoders deal with "=" before
// they call this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strips every quote at either end, paired or not, so a value that lost its closing quote is still
// usable.
std::string_view strip_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

// Goes over the text once and does not look again at what it inserted. from must not be empty:
// find would keep returning the same position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  // A match moves at forward by at least one byte, so zero means nothing was found and the text
  // can stay as it is.
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

std::string media_type_of(std::string_view content_type) {
  return to_lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
}

// The starts of every boundary delimiter that opens the body or follows a line feed.
std::vector<std::size_t> delimiter_positions(std::string_view body, std::string_view delimiter) {
  std::vector<std::size_t> found;
  std::size_t from = 0;
  while (from + delimiter.size() <= body.size()) {
    const std::size_t at = body.find(delimiter, from);
    if (at == std::string_view::npos) break;
    // Checking for the line feed alone covers CRLF too, whose last byte it is. A delimiter in the
    // middle of a line, as in "x--b", is ordinary text.
    if (at == 0 || body[at - 1] == '\n') {
      found.push_back(at);
      from = at + delimiter.size();
    } else {
      from = at + 1;
    }
  }
  return found;
}

// How a body's text was found: in a plain-text part, made from an HTML part, or read as the bytes stand
// where a multipart's structure cannot be opened (no boundary, no part, nested too deep), as mail readers
// show such a body.
enum class TextKind { plain, html, as_written };

struct FoundText {
  TextKind kind;
  std::string text;
};

// Declared ahead because multipart_text and body_text call each other.
std::optional<FoundText> body_text(const MailHeaders& headers, std::string_view body, std::uint8_t depth);

FoundText as_written(std::string_view body) { return {TextKind::as_written, utf8_lossy(body)}; }

// Which of two texts a multipart gives: the first plain text at once; else the first HTML, else the first
// text read as written; a text of white space only counts last.
int text_rank(const FoundText& found) {
  // Without this a plain part holding only blank lines would win over the HTML part beside it that
  // carries the message.
  if (trim(found.text).empty()) return 0;
  switch (found.kind) {
    case TextKind::plain: return 3;
    case TextKind::html: return 2;
    case TextKind::as_written: return 1;
  }
  return 0;
}

// Whether a line of a part's header block is a header ("name:" with a name of printable ASCII), or the
// continuation of the one before.
bool is_header_line(std::string_view line, bool first) {
  // A continuation needs a header before it, so an indented first line means that the part has no
  // headers.
  if (line.starts_with(' ') || line.starts_with('\t')) return !first;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (name.ends_with(' ') || name.ends_with('\t')) name.remove_suffix(1);
  if (name.empty()) return false;
  // The bounds exclude the blank, so "Dear Ada: hello" is text and not a header. The unsigned type
  // matters: as a signed char, a byte from 0x80 up would be negative.
  for (unsigned char c : name)
    if (c < 33 || c > 126) return false;
  return true;
}

// A part's header block and body. A part whose text starts without headers, or whose header block breaks
// off at a line that is neither a header nor empty, has its body from that line on, as mail readers take
// it; an empty line ends the headers.
std::pair<std::string_view, std::string_view> part_split(std::string_view part) {
  // The block is the beginning of part, so an offset into one is valid in the other, and the
  // returns below rely on it.
  const auto [block, body] = mail_split_header_body(part);
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    // An empty line can still be inside the block, because mail_split_header_body prefers a CRLF
    // pair even when a bare "\n\n" comes earlier. The min is needed when that line ends the part:
    // end + 1 would then lie past its end, and substr would throw.
    if (line.empty()) return {block.substr(0, start), part.substr(std::min(end + 1, part.size()))};
    if (!is_header_line(line, start == 0)) return {block.substr(0, start), part.substr(start)};
    start = end + 1;
  }
  return {block, body};
}

std::optional<FoundText> multipart_text(const std::string& content_type, std::string_view body, std::uint8_t depth) {
  // Boundaries are case-sensitive, so this reads the original header value and not the lowercased
  // media type.
  auto boundary = mime_param_get(content_type, "boundary");
  if (!boundary || boundary->empty()) return as_written(body);
  const std::string delimiter = "--" + *boundary;
  const std::vector<std::size_t> at = delimiter_positions(body, delimiter);
  // Each part runs from one delimiter to the next; after the last one, unless it closes the body, the
  // last part runs to the body's end (a multipart left unclosed, or cut short).
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t from = at[i] + delimiter.size();
    // Text before the first delimiter belongs to no part and is dropped. Only the last delimiter
    // is tested for the "--" that closes the multipart.
    if (i + 1 < at.size()) {
      parts.push_back(body.substr(from, at[i + 1] - from));
    } else if (!body.substr(from).starts_with("--") && !trim(body.substr(from)).empty()) {
      parts.push_back(body.substr(from));
    }
  }
  if (parts.empty()) return as_written(body);
  std::optional<FoundText> kept;
  for (std::string_view part : parts) {
    // The line break still belongs to the delimiter line. If it stayed, part_split would see an
    // empty first line, end the headers there and read the part's real headers as its text.
    if (part.starts_with("\r\n")) part.remove_prefix(2);
    else if (part.starts_with('\n')) part.remove_prefix(1);
    const auto [block, part_body] = part_split(part);
    const MailHeaders headers = mail_headers_parse(block);
    // A text file sent along must not be taken for the message. Only the start is compared, since
    // parameters such as a file name may follow.
    if (to_lower_ascii(mail_header_get(headers, "content-disposition").value_or("")).starts_with("attachment")) continue;
    auto text = body_text(headers, part_body, static_cast<std::uint8_t>(depth + 1));
    // Images and other types without text give nullopt and are passed over.
    if (!text) continue;
    const int rank = text_rank(*text);
    if (rank == 3) return text;
    // The strict comparison keeps the earlier of two texts with the same rank. kept may end up
    // holding blank text, or nothing if no part was readable.
    if (!kept || rank > text_rank(*kept)) kept = std::move(text);
  }
  return kept;
}

// Base64 as mail readers take a body that does not decode cleanly: bytes outside the alphabet are
// passed over, and "=" ends a group, so that pieces padded each on their own follow one another.
std::string base64_lenient_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Dropping the leftover bits lets the next piece start on a byte boundary: "QQ==Qg==" gives
    // "A" from the first group and "B" from the second.
    if (c == '=') {
      acc = 0;
      bits = 0;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A missing Content-Type counts as text/plain and a missing charset as UTF-8. nullopt means that
// the type holds no text that can be shown, which is different from an empty text.
std::optional<FoundText> body_text(const MailHeaders& headers, std::string_view body, std::uint8_t depth) {
  const std::string content_type = mail_header_get(headers, "content-type").value_or("text/plain");
  const std::string media_type = media_type_of(content_type);
  // The depth limit ends the recursion, however deeply a mail nests its multiparts; beyond it the
  // body is shown as it stands.
  if (media_type.size() >= 10 && media_type.starts_with("multipart/"))
    return depth <= kMimeMaxDepth ? multipart_text(content_type, body, depth) : as_written(body);
  if (media_type != "text/plain" && media_type != "text/html") return std::nullopt;
  const std::string charset = mime_param_get(content_type, "charset").value_or("utf-8");
  const std::string encoding = to_lower_ascii(trim(mail_header_get(headers, "content-transfer-encoding").value_or("")));
  std::string decoded;
  // bytes views either the body or decoded, so decoded is declared outside the branches and must
  // live until the charset step. Any other encoding name, such as 7bit or 8bit, leaves the body
  // unchanged.
  std::string_view bytes = body;
  if (encoding == "base64") {
    decoded = mail_base64_decode(body);
    // The strict decoder reports failure as an empty string, so an empty body also comes through
    // here and simply stays empty.
    if (decoded.empty()) decoded = base64_lenient_decode(body);
    bytes = decoded;
  } else if (encoding == "quoted-printable") {
    decoded = mail_qp_decode(body, false);
    bytes = decoded;
  }
  // The charset describes the bytes after the transfer encoding is undone, so this has to come
  // second.
  std::string text = mail_charset_decode(bytes, charset);
  if (media_type == "text/plain") return FoundText{TextKind::plain, std::move(text)};
  return FoundText{TextKind::html, mail_html_to_text(text)};
}
}  // namespace

std::pair<std::string_view, std::string_view> mail_split_header_body(std::string_view message) {
  // The CRLF form is searched through the whole message first, so it wins even over an earlier
  // "\n\n"; part_split looks for that case itself.
  if (const std::size_t at = message.find(kCrlfCrlf); at != std::string_view::npos)
    return {message.substr(0, at), message.substr(at + kCrlfCrlf.size())};
  if (const std::size_t at = message.find("\n\n"); at != std::string_view::npos)
    return {message.substr(0, at), message.substr(at + 2)};
  return {message, {}};
}

MailHeaders mail_headers_parse(std::string_view block) {
  // Converting first makes every stored name and value valid UTF-8. The lines below are views into
  // this local string, so what goes into headers has to be a copy.
  const std::string text = utf8_lossy(block);
  MailHeaders headers;
  std::size_t start = 0;
  // start passes text.size() after the last line, which ends the loop. A final line feed produces
  // one more empty line, and that is skipped for lack of a colon.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      // Joins a folded value with one blank: "X: a" followed by "  b" gives "a b". A continuation
      // before the first header has nothing to join and is dropped.
      if (!headers.empty()) {
        headers.back().value.push_back(' ');
        headers.back().value.append(trim(line));
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Repeated headers stay separate and in the order of the mail, topmost first, which the check
    // of Authentication-Results depends on.
    headers.push_back({to_lower_ascii(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return headers;
}

// name must be given in lowercase. Of repeated headers the topmost is returned.
std::optional<std::string> mail_header_get(const MailHeaders& headers, std::string_view name) {
  for (const MailHeader& header : headers)
    if (header.name == name) return header.value;
  return std::nullopt;
}

std::string mail_header_decode(std::string_view value) {
  std::string out;
  std::string_view rest = value;
  bool after_word = false;
  for (;;) {
    const std::size_t open = rest.find("=?");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    const std::string_view gap = rest.substr(0, open);
    const std::string_view after = rest.substr(open + 2);
    const std::size_t charset_end = after.find('?');
    const std::size_t encoding_end = charset_end == std::string_view::npos ? std::string_view::npos : after.find('?', charset_end + 1);
    // The search starts behind the second "?", because a Q text may begin with "=", as in
    // "?Q?=C3", and that "?=" would otherwise pass for the end of the word.
    const std::size_t text_end = encoding_end == std::string_view::npos ? std::string_view::npos : after.find("?=", encoding_end + 1);
    // A distance of 2 leaves room for exactly one letter: in "UTF-8?Q?a?=" the question marks
    // stand at 5 and 7.
    bool well_formed = text_end != std::string_view::npos && encoding_end - charset_end == 2;
    char letter = well_formed ? after[charset_end + 1] : 0;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    well_formed = well_formed && (letter == 'B' || letter == 'Q');
    if (!well_formed) {
      out.append(gap);
      // Puts out the "=?" as plain text and goes on right behind it, so a good word later in the
      // value is still decoded.
      out.append("=?");
      after_word = false;
      rest = after;
      continue;
    }
    std::string_view charset = after.substr(0, charset_end);
    // Drops a language tag, so "utf-8*en" is looked up as "utf-8".
    charset = charset.substr(0, charset.find('*'));
    const std::string_view encoded = after.substr(encoding_end + 1, text_end - encoding_end - 1);
    const std::string bytes = letter == 'B' ? mail_base64_decode(encoded) : mail_qp_decode(encoded, true);
    // White space between two encoded words only separates them and is left out, so a long word
    // split in two reads as one. Next to ordinary text it is kept.
    if (!after_word || !trim(gap).empty()) out.append(gap);
    out.append(mail_charset_decode(bytes, charset));
    after_word = true;
    rest = after.substr(text_end + 2);
  }
}

std::optional<std::string> mime_param_get(std::string_view content_type, std::string_view name) {
  // Starting at the first semicolon skips the media type. Each piece is divided at its first "=",
  // so a value may contain more of them: "boundary=a=b" gives "a=b".
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view piece = content_type.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (equals_ignore_ascii_case(trim(piece.substr(0, eq)), name))
      return std::string(strip_quotes(trim(piece.substr(eq + 1))));
  }
  return std::nullopt;
}

std::string mail_base64_decode(std::string_view bytes) {
  // Canonical padding and padding left off give the same bytes; "=" anywhere else, a character outside
  // the alphabet, a dangling sixth of a byte or set bits in the unused low bits make it undecodable.
  std::string out;
  out.reserve(bytes.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t chars = 0;
  for (unsigned char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
    const int v = base64_value(c);
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One character left over carries six bits, too few for a byte.
  if (chars % 4 == 1) return {};
  // The bits left after the last whole byte must be zero: "QQ" leaves 0000 and decodes to "A",
  // while "QR" leaves 0001 and is rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return {};
  return out;
}

// underscore_is_blank is for encoded words in headers, where "_" stands for a blank; in a body it
// is an ordinary character.
std::string mail_qp_decode(std::string_view bytes, bool underscore_is_blank) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '=') {
      // An "=" at the end of a line only wraps it, so both go, with either kind of line end.
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        i += 1;
        continue;
      }
      if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
        i += 2;
        continue;
      }
      // For example "=C3" gives 12 * 16 + 3 = 195. The length is tested first, so a text cut off
      // after "=" is not read past its end.
      if (i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 && hex_value(bytes[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
        i += 2;
        continue;
      }
      // An "=" that starts no valid escape is kept, and the characters after it are then read as
      // usual.
      out.push_back(c);
    } else if (c == '_' && underscore_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string mail_charset_decode(std::string_view bytes, std::string_view charset) {
  const std::string name = to_lower_ascii(charset);
  const bool windows = name == "cp1252" || name == "windows-1252";
  // Any charset not named here is read as UTF-8, with bad bytes handled by utf8_lossy.
  if (!windows && name != "latin1" && name != "latin-1" && name != "iso-8859-1") return utf8_lossy(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (unsigned char c : bytes) {
    // Latin-1 bytes equal their code points. The two charsets differ only from 0x80 to 0x9F, where
    // 0x80 is the euro sign in windows-1252 and a control character in Latin-1.
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (windows && c <= 0x9F) utf8_append(out, kWindows1252High[c - 0x80]);
    else utf8_append(out, c);
  }
  return out;
}

// The first field of the result is false only for text made from HTML; a body read as written
// counts as plain.
std::optional<MimeText> mime_body_text(const MailHeaders& headers, std::string_view body, std::uint8_t depth) {
  auto found = body_text(headers, body, depth);
  if (!found) return std::nullopt;
  return MimeText{found->kind != TextKind::html, std::move(found->text)};
}

std::string mail_html_to_text(std::string_view html) {
  // i indexes both strings, which works because lowercasing ASCII letters changes no byte offset.
  const std::string lower = to_lower_ascii(html);
  const std::string_view copy = lower;
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  std::string_view skip_to;
  std::size_t i = 0;
  while (i < html.size()) {
    if (!skip_to.empty()) {
      // Until the closing tag is found nothing is put out, so a style or script that never closes
      // swallows the rest of the body.
      if (copy.substr(i).starts_with(skip_to)) {
        i += skip_to.size();
        skip_to = {};
      } else {
        utf8_next(html, i);
      }
      continue;
    }
    const std::string_view here = copy.substr(i);
    if (here.starts_with("<style")) {
      skip_to = "</style>";
      continue;
    }
    if (here.starts_with("<script")) {
      skip_to = "</script>";
      continue;
    }
    const std::size_t start = i;
    utf8_next(html, i);
    const char c = html[start];
    if (c == '>') {
      in_tag = false;
    } else if (c == '<') {
      // Only the beginning of the tag is compared, so attributes do not matter. "<p>a</p>" gives a
      // line break on either side of the "a".
      if (here.starts_with("<br") || here.starts_with("<p") || here.starts_with("<div") || here.starts_with("</p"))
        out.push_back('\n');
      in_tag = true;
    } else if (!in_tag) {
      out.append(html.substr(start, i - start));
    }
  }
  // Entities are replaced after the tags are gone, so that "&lt;b&gt;" ends up as a visible "<b>"
  // instead of being removed as a tag.
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  // This comes last, because "&amp;lt;" stands for the text "&lt;"; done earlier, it would be
  // decoded a second time into "<".
  replace_all(out, "&amp;", "&");
  return out;
}
