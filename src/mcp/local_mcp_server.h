// The local MCP server: plain HTTP on 127.0.0.1 at a port the system chooses, one route "/mcp", through which
// the command-line engines reach the application's tools. It runs from the start-up task until the process
// ends; every connection is served on a task of its own, so requests never wait for one another.
#pragma once

#include <optional>

#include "app/app_core.h"
#include "platform/cancel.h"

// Makes the application token, binds the listener and starts serving; the endpoint to publish, or none
// when any step failed (nothing is reported: engines then run without the local server).
// `stop` (for tests) ends the listener when cancelled; the application never stops it.
std::optional<LocalMcpEndpoint> mcp_local_start(const AppCoreRef& core, const Cancel* stop = nullptr);
