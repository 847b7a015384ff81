/*
 * Turns the JSON of one call into typed values or a refusal, and a service's Result into the
 * Outcome the page receives. The ArgReader specialisations check a single value and give a bare
 * reason; Args looks up the key and adds the key and command names to that reason. raw_text goes
 * back to the call's original text when there is one, because the parsed value no longer shows how
 * it was written.
 */
#include "desktop/command_args.h"

#include <fmt/format.h>

#include "platform/json_cursor.h"

std::expected<std::string, std::string> ArgReader<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> ArgReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(json_invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(const Json& v) {
  // Non-negative numbers arrive as unsigned: above the signed range they are refused, never wrapped.
  if (v.is_number_unsigned()) {
    // 9223372036854775807 still passes; 9223372036854775808 is refused.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(json_invalid_value(v, "i64"));
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(json_invalid_type(v, "i64"));
}

std::expected<std::uint64_t, std::string> ArgReader<std::uint64_t>::read(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // is_number_integer also holds for unsigned values, so this test has to come second. -1 ends
  // here as a bad value, while 1.5 falls through to the wrong-type message.
  if (v.is_number_integer()) return std::unexpected(json_invalid_value(v, "u64"));
  return std::unexpected(json_invalid_type(v, "u64"));
}

std::expected<void, std::string> record_fields_read(const Json& value, std::span<const char* const> keys,
                                                    std::string_view type, const RecordFieldRead& field) {
  if (value.is_object()) {
    // Fields are visited in the order of `keys`, not of the object, so the first bad one in that
    // order is reported. An absent key makes no call to `field`; the caller has to supply its
    // default.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (auto it = value.find(keys[i]); it != value.end()) TRY(field(i, *it));
    return {};
  }
  if (value.is_array()) {
    // A shorter array is accepted: with three keys, two elements read fields 0 and 1 and leave 2
    // untouched. Four are refused before any field is read.
    if (value.size() > keys.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) TRY(field(i, value[i]));
    return {};
  }
  return std::unexpected(json_invalid_type(value, type));
}

std::expected<AppCoreRef, OrderedJson> Args::core() const {
  if (!core_)
    return std::unexpected(OrderedJson(fmt::format(
        "state not managed for field `core` on command `{}`. You must call `.manage()` before using this command",
        command_)));
  return core_;
}

// The pointer leads into the Json given to the constructor and lives no longer than it. Arguments
// that are not an object count as having no keys.
const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::missing_reason(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

OrderedJson Args::refusal(std::string_view key, std::string_view reason) const {
  return OrderedJson(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

std::expected<const Json*, OrderedJson> Args::raw(std::string_view key) const {
  const Json* value = find(key);
  // Only an absent key is refused; a null value is handed back, unlike in optional.
  if (!value) return std::unexpected(refusal(key, missing_reason(key)));
  return value;
}

namespace {
// The text of the last member named `key` of the object `text`; none when there is none or the text is
// not such an object.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  JsonCursor c(text);
  std::optional<std::string_view> found;
  auto read = c.read_object([&](const std::string& name) -> ReadOr<void> {
    if (name != key) return c.skip_value();
    // Each match replaces the one before, so {"a":1,"a":2} gives 2 for "a".
    return read_into(c.raw_value(), found.emplace());
  });
  // A failure later in the text can leave `found` set, so the outcome of the whole walk is checked
  // first.
  if (!read) return std::nullopt;
  return found;
}
}  // namespace

std::expected<std::string, OrderedJson> Args::raw_text(std::string_view key) const {
  const Json* value = TRY(raw(key));
  // The text is that of the whole call, hence two steps: from {"cmd":"x","args":{"input":[1]}} the
  // key "input" gives [1].
  if (!text_.empty()) {
    if (auto args = member_text(text_, "args"))
      if (auto member = member_text(*args, key)) return std::string(*member);
  }
  return json_dump(*value);
}

Outcome outcome_from(Result<Json> result) {
  if (!result) return error_outcome(std::move(result).error());
  return OrderedJson(std::move(*result));
}

Outcome outcome_from(Result<OrderedJson> result) {
  if (!result) return error_outcome(std::move(result).error());
  return std::move(*result);
}

Outcome outcome_from(Result<void> result) {
  if (!result) return error_outcome(std::move(result).error());
  return OrderedJson(nullptr);
}

std::unexpected<OrderedJson> command_fail(std::string_view code, std::string_view message, std::uint16_t status) {
  return error_outcome(command_error_from_strs(code, message, status));
}
