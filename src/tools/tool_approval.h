// Which tool calls the user must approve first, and with which words, by permission mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

// Whether the command matches one of the destructive-command patterns (compiled once per process).
bool command_is_destructive(std::string_view command);

// The approval question for a call, or none when it may run at once. `outside` is true when a path
// argument lies outside the working folder; `data_folder` when the file tool reaches the program's own data
// (asked in every mode, whatever else holds); `summary` is the call's one-line summary.
std::optional<std::string> tool_approval_text(std::string_view tool, std::string_view mode, bool outside,
                                              std::string_view summary, const Json& input, bool data_folder = false);

// What a tool answers when its approval is not given: a user said no (interactive), or nobody can answer.
std::string approval_refusal_text(bool interactive);
