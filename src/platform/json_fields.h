// Lenient readers of one field of a JSON object, for input whose shape is not guaranteed (a model's tool
// arguments, a program's event lines, a page's options): a field that is missing or of another type reads
// as absent (or empty) instead of failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

// The value under the key when it is a JSON string, unchanged; the empty text otherwise (also for an input
// that is not an object).
std::string json_str_arg(const Json& input, std::string_view key);
// True only for JSON true.
bool json_flag_arg(const Json& input, std::string_view key);
// A JSON number holding a non-negative integer written without fraction or exponent; absent otherwise.
std::optional<std::uint64_t> json_count_arg(const Json& input, std::string_view key);
// A JSON string with white space cut from both ends; absent when it is not a string or is blank.
std::optional<std::string> json_nonblank_str_arg(const Json& input, std::string_view key);
// A JSON string, unchanged; absent for any other type.
std::optional<std::string> json_raw_str_arg(const Json& input, std::string_view key);
// A JSON number holding an integer that fits 64 signed bits; absent otherwise.
std::optional<std::int64_t> json_int_arg(const Json& input, std::string_view key);
