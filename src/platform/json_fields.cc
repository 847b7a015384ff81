/*
 * Reads a field by type check first and conversion second, so a value of the wrong type never
 * reaches a conversion that could throw. Every reader gets its value through arg_find, where an
 * input that is no object and a key that is not there both become a null pointer. The results are
 * copies and stay valid after the input is gone.
 */
#include "platform/json_fields.h"

#include "platform/text.h"

namespace {
// The pointer leads into `input`, so it must be used before `input` changes or ends.
const Json* arg_find(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}
}  // namespace

std::string json_str_arg(const Json& input, std::string_view key) {
  return json_raw_str_arg(input, key).value_or(std::string());
}

bool json_flag_arg(const Json& input, std::string_view key) {
  const Json* value = arg_find(input, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> json_count_arg(const Json& input, std::string_view key) {
  const Json* value = arg_find(input, key);
  // Parsed JSON keeps integers written without fraction or exponent as integer types; 5.0 and 1e3 are
  // floating point and so count as absent.
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Reached by signed values, such as -3 from a parse or a Json built from an int; only the sign
  // decides.
  if (value->is_number_integer()) {
    std::int64_t n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> json_nonblank_str_arg(const Json& input, std::string_view key) {
  const Json* value = arg_find(input, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> json_raw_str_arg(const Json& input, std::string_view key) {
  const Json* value = arg_find(input, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> json_int_arg(const Json& input, std::string_view key) {
  const Json* value = arg_find(input, key);
  if (!value) return std::nullopt;
  // is_number_integer() is also true for unsigned values; without the second test
  // 18446744073709551615 would come out as -1.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    std::uint64_t n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}
