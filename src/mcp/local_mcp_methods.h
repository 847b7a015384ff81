// The JSON-RPC side of the local MCP server: initialize, ping, tools/list and tools/call, answered with or
// without a run (the run a request's bearer token selected; none for the application token).
#pragma once

#include <optional>

#include "app/app_core.h"
#include "platform/json.h"
#include "runs/run_context.h"
#include "storage/app_config.h"

// One response object for a request; none for a notification (no "id") or a value that is not an object.
// May wait long: a tool call runs to its end (approvals and the run's cancellation included).
std::optional<Json> mcp_local_dispatch(AppCore& core, const std::optional<RunContext>& run, const Json& message);

// The "result" of tools/list: the enabled tools of a run with settings, the agent tools without.
Json mcp_local_tools_list(const std::optional<AppConfig>& settings);
