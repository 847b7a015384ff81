// What the engines use of the agent's tools: the definitions offered to a model, the summaries of calls,
// the categories the user can turn off, and the executor that runs one call of a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "platform/json.h"
#include "runs/run_context.h"

struct ToolCall {
  std::string id;
  std::string name;
  Json input;
};

struct ToolOutput {
  std::string content;
  bool is_error = false;
};

// {"name", "description", "input_schema"} of the built-in tools, in their fixed order.
std::vector<Json> builtin_tool_defs();
// The agent tools (memory, skills, session search, schedules, send_message), in their fixed order.
std::vector<Json> agent_tool_defs();
// "files", "shell", "web", "browser", "image" or "speech"; none for a tool that cannot be turned off.
std::optional<std::string_view> tool_category(std::string_view tool_name);
bool tool_category_enabled(const std::vector<std::string>& disabled, std::string_view category);
// One line naming the call's main argument, cut short. Never fails.
std::string tool_call_summary(std::string_view tool_name, const Json& input);
// The same line for an approval question: control characters are written visibly (escape_controls)
// before the line is clipped, so that a line break or a terminal escape in a command cannot hide what runs.
std::string tool_call_approval_summary(std::string_view tool_name, const Json& input);
// Runs one call of a run. Never fails the run: every failure is an output with is_error set and a
// sentence that tells the model what to do next. May wait for an approval; observes the run's cancel.
ToolOutput tool_execute(AppCore& core, const RunContext& ctx, const ToolCall& call);
