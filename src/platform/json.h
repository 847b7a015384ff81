// JSON conventions of the whole program.
//
// Free-form values (settings rows, payloads, error answers) are `Json`, whose objects keep their keys in
// ascending byte order at every depth. Records written by their own writers keep declaration order and
// are built as `OrderedJson`. Text is always dumped compact and never throws on invalid UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD instead of an exception.
std::string json_dump(const Json& value);
std::string json_dump(const OrderedJson& value);
std::string json_dump_pretty(const OrderedJson& value);
// Appends the text as a JSON string exactly as json_dump writes it, without building a value. Text that
// is not valid UTF-8 takes json_dump's own road, which replaces the bad sequences.
void json_string_append(std::string& out, std::string_view text);
// Appends the compact text of the value, as json_dump gives it.
void json_dump_append(std::string& out, const OrderedJson& value);

// A value that is already JSON text (a long list written straight from stored rows, say), carried in a
// tree as a binary value of this subtype so that it is not built value by value only to be written out
// again: the dumps above write its text as it stands. Parsed JSON never holds binary values, so nothing
// from outside can pose as one. The text must be one valid JSON value.
inline constexpr std::uint8_t kJsonRawSubtype = 0x4a;
OrderedJson json_raw(std::string_view text);
// The length of a raw value's text; 0 for any other value.
std::size_t json_raw_size(const OrderedJson& value);

// How deeply arrays and objects may nest in JSON that comes from outside (requests, commands, model
// answers, program output, stored rows). Deeper text is refused as unparseable, so that the recursive
// steps of the JSON library (copies, comparisons, dumps) can never exhaust the stack.
inline constexpr size_t kJsonMaxDepth = 128;

// Parses text; nullopt when it is not one JSON value or nests deeper than kJsonMaxDepth.
std::optional<Json> json_parse(std::string_view text);
// Whether json_parse would give a value, without building it.
bool json_valid(std::string_view text);
// The same, with the reason of a failure: the parser's error text, or kJsonTooDeep.
inline constexpr std::string_view kJsonTooDeep = "JSON nested deeper than 128 levels";
std::expected<Json, std::string> json_parse_or_reason(std::string_view text);

// Describes a value as the readers' messages do: "null", "boolean `true`", "integer `5`",
// "floating point `993.0`", "string \"x\"", "sequence", "map".
std::string json_describe(const Json& value);
// "invalid type: {found}, expected {expected}"
std::string json_invalid_type(const Json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string json_invalid_value(const Json& found, std::string_view expected);

// A list of texts kept as a compact JSON array (in a text column, say). Reading is lenient: text that is
// not a JSON array of strings gives an empty list.
std::vector<std::string> string_list_from_json_text(std::string_view text);
std::string string_list_to_json_text(const std::vector<std::string>& list);

// A record writer's optional field: its value, or null when absent.
template <class T>
OrderedJson nullable_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Converts between the two orders (content is the same, only object key order differs).
Json json_sorted(const OrderedJson& value);
