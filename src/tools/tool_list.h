// The tools a native run offers its model: the application's own tools (built-in tools of the categories
// the user kept, then the agent tools), then the maker's connector tools, then the user's MCP servers'
// tools; and the tools' run context through which calls of outside tools find their way back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_core.h"
#include "mcp_client/mcp_user_servers.h"
#include "platform/json.h"
#include "runs/run_context.h"
#include "storage/app_config.h"

// Where an offered "mcp__" tool lives: the server's name and the tool's own name there.
struct UserMcpRoute {
  std::string server;
  std::string tool;
};

// The user's MCP servers connected for one native run, shared by the run's tool calls. Dropping the last
// holder drops the clients, which ends their children.
struct UserMcpTools {
  std::map<std::string, std::shared_ptr<McpClient>> clients;  // by server name
  std::map<std::string, UserMcpRoute> routes;                 // by offered tool name
};

// "mcp__{server}__{tool}" with every character of the tool's name but ASCII letters, digits and "-" made
// "_", cut to 64 bytes.
std::string mcp_offered_name(std::string_view server, std::string_view tool);

// The built-in definitions whose name has a category the user did not turn off, in their order, then
// every agent tool definition. Shared: every run offers the same list until the user changes it.
std::shared_ptr<const std::vector<Json>> tool_defs_enabled(const std::vector<std::string>& disabled);

struct NativeTools {
  std::shared_ptr<const std::vector<Json>> tools;  // never null
  bool connector_tools = false;  // at least one connector tool was added
  RunContext tools_ctx;          // the run's context as the tool calls see it
};

// Assembles the run's tools; what cannot be reached is reported as a notice and left out. Never fails.
NativeTools native_tools_assemble(AppCore& core, const RunContext& ctx, const AppConfig& settings);
