// How every tool reads the arguments of a call, and the two shapes of a tool's answer.
//
// A tool either answers a ToolOutput itself or answers a success text or a failure text (ToolText); the
// executor turns the failure into an output with is_error set.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tools.h"

// A success text, or a failure text for the model.
using ToolText = std::expected<std::string, std::string>;

ToolOutput tool_error_output(std::string text);
ToolOutput tool_output_from(ToolText text);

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
