// The executor before any tool is built in: no definitions, and every call is an unknown tool.
#include <fmt/format.h>

#include "tools/tools.h"

std::vector<Json> builtin_tool_defs() { return {}; }
std::vector<Json> agent_tool_defs() { return {}; }
std::optional<std::string_view> tool_category(std::string_view) { return std::nullopt; }

bool tool_category_enabled(const std::vector<std::string>& disabled, std::string_view category) {
  for (const std::string& name : disabled)
    if (name == category) return false;
  return true;
}

std::string tool_call_summary(std::string_view, const Json&) { return {}; }

ToolOutput tool_execute(AppCore&, const RunContext&, const ToolCall& call) {
  return ToolOutput{fmt::format("Unknown tool {}", call.name), true};
}
