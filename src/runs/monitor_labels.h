// The short texts of the task monitor: a tool call's step label, a text cut with an ellipsis, and the
// outside services (or the monitor category) that a tool call touches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text's white-space-separated words joined by one blank; when longer than n characters, its first n
// characters followed by "…".
std::string text_truncate_ellipsis(std::string_view text, std::size_t n);

// "github · create_issue · summary": the name without a leading "mcp__", split at "__", empty pieces
// dropped, joined with " · ", then " · " and the summary cut to 90 characters when that is not empty.
std::string tool_step_label(std::string_view tool_name, std::string_view summary);

// The monitor category of a tool ("kestrova", "browser", "web", "shell", "files", ...), none when the
// lower-cased name holds none of the category words.
std::optional<std::string_view> tool_monitor_category(std::string_view tool_name);

// The services a tool call touches: every service pattern that matches "{name} {summary}" (underscores
// read as blanks), in table order; when none matches, the tool's monitor category alone, if any.
std::vector<std::string> tool_services_found(std::string_view tool_name, std::string_view summary);
