// The two shapes of a tool's answer; tools read their arguments with the lenient readers of json_fields.h.
//
// A tool either answers a ToolOutput itself or answers a success text or a failure text (ToolText); the
// executor turns the failure into an output with is_error set.
#pragma once

#include <expected>
#include <string>

#include "platform/json_fields.h"
#include "tools/tools.h"

// A success text, or a failure text for the model.
using ToolText = std::expected<std::string, std::string>;

ToolOutput tool_error_output(std::string text);
ToolOutput tool_output_from(ToolText text);
