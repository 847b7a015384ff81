// A JSON reader that walks a text token by token and knows where it stands, for documents whose faults
// must name their place ("... at line 3 column 14") and whose records reject repeated keys. It reads
// straight from the text, with no tree in between but for the free-form values it is asked to build.
//
// Every failure is a message that already ends in the position where reading stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/json.h"

template <class T>
using ReadOr = std::expected<T, std::string>;

class JsonCursor {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The next byte after white space, or '\0' at the end of the text.
  char peek();
  bool at_end();
  // Consumes `c` (after white space) or fails with "expected {what}".
  ReadOr<void> expect(char c, std::string_view what);
  // Consumes the literal null when it comes next.
  bool take_null();

  ReadOr<std::string> read_string();
  // An integer field: a JSON integer that fits a signed 64-bit value.
  ReadOr<std::int64_t> read_i64();
  ReadOr<std::uint32_t> read_u32();
  ReadOr<bool> read_bool();
  // Any value, built as a tree; objects with a repeated key keep the later value unless
  // `reject_duplicates`, which makes a repeat a fault.
  ReadOr<Json> read_value(bool reject_duplicates = false);
  ReadOr<Json> read_value_any() { return read_value(false); }
  // Any value, checked and passed over.
  ReadOr<void> skip_value();
  // Any value, checked and passed over; its text as it stands, for a reader of its own.
  ReadOr<std::string_view> raw_value();

  // Walks the members of an object: calls on_key for each key with the cursor at its value; on_key must
  // consume the value.
  template <class OnKey>
  ReadOr<void> read_object(OnKey&& on_key);
  // Walks the elements of an array; on_element gets the index and must consume the element.
  template <class OnElement>
  ReadOr<void> read_array(OnElement&& on_element);

  // "invalid type: {what is next}, expected {expected}", consuming the value to describe it.
  std::unexpected<std::string> invalid_type(std::string_view expected);
  // A failure whose message is `message` followed by the current position.
  std::unexpected<std::string> fail(std::string_view message) const;

  // Opens and closes an array or object level, failing past kMaxDepth.
  ReadOr<void> enter();
  void leave() { --depth_; }

 private:
  void skip_ws();
  ReadOr<std::string> number_token();
  ReadOr<Json> number_value();
  ReadOr<void> literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Moves a read value into its field; the read's failure otherwise.
template <class T>
ReadOr<void> read_into(ReadOr<T> read, T& out) {
  if (!read) return std::unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

template <class OnKey>
ReadOr<void> JsonCursor::read_object(OnKey&& on_key) {
  if (peek() != '{') return invalid_type("a map");
  if (auto entered = enter(); !entered) return entered;
  ++pos_;
  if (peek() == '}') {
    ++pos_;
    leave();
    return {};
  }
  while (true) {
    if (peek() != '"') return fail("key must be a string");
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    if (auto colon = expect(':', "`:`"); !colon) return colon;
    if (auto value = on_key(*key); !value) return value;
    const char next = peek();
    ++pos_;
    if (next == '}') break;
    if (next != ',') {
      --pos_;
      return fail(next == '\0' ? "EOF while parsing an object" : "expected `,` or `}`");
    }
    if (peek() == '}') return fail("trailing comma");
  }
  leave();
  return {};
}

template <class OnElement>
ReadOr<void> JsonCursor::read_array(OnElement&& on_element) {
  if (peek() != '[') return invalid_type("a sequence");
  if (auto entered = enter(); !entered) return entered;
  ++pos_;
  std::size_t index = 0;
  if (peek() == ']') {
    ++pos_;
    leave();
    return {};
  }
  while (true) {
    if (auto element = on_element(index++); !element) return element;
    const char next = peek();
    ++pos_;
    if (next == ']') break;
    if (next != ',') {
      --pos_;
      return fail(next == '\0' ? "EOF while parsing a list" : "expected `,` or `]`");
    }
    if (peek() == ']') return fail("trailing comma");
  }
  leave();
  return {};
}

// A field of a record: its key and what its absence means.
enum class FieldRule { Required, Optional, EmptyList };
struct RecordField {
  std::string_view key;
  FieldRule rule = FieldRule::Required;
};

// One record in its object form (keys in any order, unknown keys skipped with their values, a key given
// twice "duplicate field `{}`", a required key missing "missing field `{}`") or its array form (the
// fields' values in declaration order, at least `min_elements` of them). read_field(i) reads the value of
// field i at the cursor. `name` names the record in the wrong-type and wrong-length messages.
template <class ReadField>
ReadOr<void> read_record(JsonCursor& c, std::string_view name, std::span<const RecordField> fields,
                         std::size_t min_elements, ReadField&& read_field) {
  const char next = c.peek();
  if (next == '{') {
    std::vector<bool> seen(fields.size(), false);
    auto read = c.read_object([&](const std::string& key) -> ReadOr<void> {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return c.fail(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        return read_field(i);
      }
      return c.skip_value();
    });
    if (!read) return read;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].rule == FieldRule::Required)
        return c.fail(fmt::format("missing field `{}`", fields[i].key));
    return {};
  }
  if (next == '[') {
    std::size_t count = 0;
    auto read = c.read_array([&](std::size_t index) -> ReadOr<void> {
      if (index >= fields.size()) return c.fail("trailing characters");
      ++count;
      return read_field(index);
    });
    if (!read) return read;
    if (count < min_elements)
      return c.fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, name, fields.size()));
    return {};
  }
  return c.invalid_type(fmt::format("struct {}", name));
}
