// The tools a native run offers its model: the application's own tools (built-in tools of the categories
// the user kept, then the agent tools), then the maker's connector tools, then the user's MCP servers'
// tools; and the tools' run context through which calls of outside tools find their way back.
#pragma once

#include <string>
#include <vector>

#include "app/app_core.h"
#include "platform/json.h"
#include "runs/run_context.h"
#include "storage/app_config.h"

// The user's MCP servers connected for one native run. Empty until the MCP client exists: a run then
// connects no server and offers no user MCP tool.
struct UserMcpTools {};

// The built-in definitions whose name has a category the user did not turn off, in their order, then
// every agent tool definition.
std::vector<Json> tool_defs_enabled(const std::vector<std::string>& disabled);

struct NativeTools {
  std::vector<Json> tools;
  bool connector_tools = false;  // at least one connector tool was added
  RunContext tools_ctx;          // the run's context as the tool calls see it
};

// Assembles the run's tools; what cannot be reached is reported as a notice and left out. Never fails.
NativeTools native_tools_assemble(AppCore& core, const RunContext& ctx, const AppConfig& settings);
