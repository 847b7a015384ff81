/*
 * Reads JSON text in a single forward pass, sharing one position (pos_) and one nesting count
 * (depth_) between the readers. A reader first peeks, which skips white space and leaves pos_ on
 * the token whose first byte picks the path. Numbers are checked against the grammar as text, then
 * converted, and the integer readers narrow the result to their range. Arrays and objects call
 * back into read_value or skip_value for their contents, so depth_ bounds that recursion. An error
 * is passed up unchanged, keeping the position where it arose; pos_ and depth_ are not restored,
 * so a cursor is not fit for further reading after a failure.
 */
#include "platform/json_cursor.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text.h"

namespace {
// The four characters JSON allows between tokens; a vertical tab or form feed is not skipped and
// fails as a token.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void JsonCursor::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Moves pos_ past white space, so callers may index or slice text_ at pos_ directly afterwards.
char JsonCursor::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Tests the position itself, whereas the '\0' from peek can also be a NUL byte in the text.
bool JsonCursor::at_end() {
  skip_ws();
  return pos_ >= text_.size();
}

std::unexpected<std::string> JsonCursor::fail(std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::unexpected(fmt::format("{} at line {} column {}", message, line, end - line_start));
}

ReadOr<void> JsonCursor::expect(char c, std::string_view what) {
  const char next = peek();
  if (next != c) return fail(next == '\0' ? "EOF while parsing a value" : fmt::format("expected {}", what));
  ++pos_;
  return {};
}

// On false only white space has been consumed, so the caller can go on to read the same token as a
// value.
bool JsonCursor::take_null() {
  if (peek() != 'n' || text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// 128 open levels pass and the 129th fails. The count is raised before the test and stays raised
// on failure.
ReadOr<void> JsonCursor::enter() {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return {};
}

// Does not skip white space: the caller must have peeked, so that pos_ is on the first letter of
// the word.
ReadOr<void> JsonCursor::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("expected value");
  pos_ += word.size();
  return {};
}

ReadOr<std::string> JsonCursor::read_string() {
  if (peek() != '"') return invalid_type("a string");
  ++pos_;
  std::string out;
  while (true) {
    // Copy the plain run up to the next quote, backslash or control byte in one step.
    std::size_t run = pos_;
    // Bytes from 0x80 up stay in the run and are copied unchecked; the UTF-8 test after the loop
    // covers them.
    while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
           static_cast<unsigned char>(text_[run]) >= 0x20)
      ++run;
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits, moving pos_ only when all four are good; -1 otherwise.
        auto four = [&]() -> int {
          if (pos_ + 4 > text_.size()) return -1;
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(text_[pos_ + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          pos_ += 4;
          return v;
        };
        int unit = four();
        if (unit < 0) return fail("invalid escape");
        char32_t cp = static_cast<char32_t>(unit);
        // Characters above U+FFFF arrive as two escapes, a leading and a trailing surrogate, which
        // form one code point.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          const int low = four();
          // The -1 of a malformed escape is also below 0xDC00, so this one test covers it.
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return fail("lone trailing surrogate in hex escape");
        }
        utf8_append(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
  }
  // Checked once over the whole string, so the reported position is just after the closing quote,
  // not at the bad byte.
  if (!utf8_valid(out)) return fail("invalid unicode code point");
  return out;
}

// Takes the longest piece that fits JSON's number grammar and stops there; whatever follows is
// left for the next read to judge.
ReadOr<std::string> JsonCursor::number_token() {
  skip_ws();
  const std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  const std::size_t int_start = pos_;
  if (digits() == 0) return fail("invalid number");
  // Rejects leading zeros: "0" and "0.5" pass, "01" and "-01" do not.
  if (pos_ - int_start > 1 && text_[int_start] == '0') return fail("invalid number");
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return fail("invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return fail("invalid number");
  }
  return std::string(text_.substr(start, pos_ - start));
}

// Without a minus sign an integer is stored as unsigned, with one as signed; the integer readers
// rely on this split. An integer too big for 64 bits falls through to a double, so
// 18446744073709551616 becomes floating point.
ReadOr<Json> JsonCursor::number_value() {
  auto token = number_token();
  if (!token) return std::unexpected(token.error());
  const bool integral = token->find_first_of(".eE") == std::string::npos;
  if (integral) {
    const char* b = token->data();
    const char* e = b + token->size();
    if ((*token)[0] == '-') {
      std::int64_t v = 0;
      if (std::from_chars(b, e, v).ec == std::errc{}) return Json(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(b, e, v).ec == std::errc{}) return Json(v);
    }
  }
  // Read in the C locale whatever the program's is: a locale with a decimal comma would stop at the point.
  static const locale_t c_numbers = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
  // strtod_l needs a terminated string, which the token's own copy provides and a view into text_
  // would not.
  const double d = ::strtod_l(token->c_str(), nullptr, c_numbers);
  // Overflow such as 1e400 comes back as infinity, which JSON cannot express.
  if (!std::isfinite(d)) return fail("number out of range");
  return Json(d);
}

ReadOr<std::int64_t> JsonCursor::read_i64() {
  const char next = peek();
  // Anything that cannot start a number goes to invalid_type, which names what was found instead.
  if (next != '-' && !(next >= '0' && next <= '9')) return invalid_type("i64");
  auto value = number_value();
  if (!value) return std::unexpected(value.error());
  // is_number_integer is true for unsigned values too, hence the second test.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const std::uint64_t u = value->get<std::uint64_t>();
    // 9223372036854775807 passes; one more is an integer of the wrong value, not of the wrong
    // type.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return fail(json_invalid_value(*value, "i64"));
  }
  // Reached by floating point, so 5.0 is refused even though it is whole.
  return fail(json_invalid_type(*value, "i64"));
}

ReadOr<std::uint32_t> JsonCursor::read_u32() {
  const char next = peek();
  if (next != '-' && !(next >= '0' && next <= '9')) return invalid_type("u32");
  auto value = number_value();
  if (!value) return std::unexpected(value.error());
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  // Catches negative numbers and those above 4294967295 alike, since both count as integers.
  if (value->is_number_integer()) return fail(json_invalid_value(*value, "u32"));
  return fail(json_invalid_type(*value, "u32"));
}

ReadOr<bool> JsonCursor::read_bool() {
  const char next = peek();
  if (next == 't' && text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (next == 'f' && text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  // A misspelt word such as "tru" ends up here too, and read_value then reports "expected value".
  return invalid_type("a boolean");
}

ReadOr<Json> JsonCursor::read_value(bool reject_duplicates) {
  const char next = peek();
  switch (next) {
    case '\0': return fail("EOF while parsing a value");
    case 'n':
      if (auto ok = literal("null"); !ok) return std::unexpected(ok.error());
      return Json(nullptr);
    case 't':
      if (auto ok = literal("true"); !ok) return std::unexpected(ok.error());
      return Json(true);
    case 'f':
      if (auto ok = literal("false"); !ok) return std::unexpected(ok.error());
      return Json(false);
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return Json(std::move(*s));
    }
    case '[': {
      Json array = Json::array();
      auto ok = read_array([&](std::size_t) -> ReadOr<void> {
        auto element = read_value(reject_duplicates);
        if (!element) return std::unexpected(element.error());
        array.push_back(std::move(*element));
        return {};
      });
      if (!ok) return std::unexpected(ok.error());
      return array;
    }
    case '{': {
      Json object = Json::object();
      auto ok = read_object([&](const std::string& key) -> ReadOr<void> {
        // Tested before the value is read, so the position given is that of the repeated key's
        // value.
        if (reject_duplicates && object.contains(key)) return fail(fmt::format("duplicate field `{}`", key));
        auto member = read_value(reject_duplicates);
        if (!member) return std::unexpected(member.error());
        // Assignment replaces an earlier member, which is how the later of two equal keys wins.
        object[key] = std::move(*member);
        return {};
      });
      if (!ok) return std::unexpected(ok.error());
      return object;
    }
    default:
      if (next == '-' || (next >= '0' && next <= '9')) return number_value();
      return fail("expected value");
  }
}

ReadOr<void> JsonCursor::skip_value() {
  // Checked as read_value checks it, without building what is passed over.
  switch (peek()) {
    // Nested levels still pass through enter, so skipped text is held to the same depth limit;
    // repeated keys in it are accepted.
    case '[': return read_array([&](std::size_t) { return skip_value(); });
    case '{': return read_object([&](const std::string&) { return skip_value(); });
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    default: {
      auto value = read_value();
      if (!value) return std::unexpected(value.error());
      return {};
    }
  }
}

// The result is a view into the cursor's text and must not outlive it. Surrounding white space is
// left out and inner white space kept: "  [1, 2] ," gives "[1, 2]".
ReadOr<std::string_view> JsonCursor::raw_value() {
  skip_ws();
  const std::size_t start = pos_;
  if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
  return text_.substr(start, pos_ - start);
}

// If the value found is itself malformed, that error is returned instead of the type mismatch.
// read_value picks its reader by the next byte, so it does not re-enter the one that just refused
// it.
std::unexpected<std::string> JsonCursor::invalid_type(std::string_view expected) {
  auto found = read_value();
  if (!found) return std::unexpected(found.error());
  return fail(json_invalid_type(*found, expected));
}
