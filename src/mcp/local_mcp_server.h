// The local MCP server: plain HTTP on 127.0.0.1 at a port the system chooses, one route "/mcp", through which
// the command-line engines reach the application's tools. It runs from the start-up task until the process
// ends; every connection is served on a task of its own, so requests never wait for one another. A
// connection that does not finish a request's head (or body) within the read time-out is closed, and at
// most `max_connections` are served at once: further clients wait in the listen queue until one ends, so a
// crowd of silent local connections can use up neither threads nor descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "app/app_core.h"
#include "platform/cancel.h"

struct LocalMcpLimits {
  std::chrono::milliseconds read_timeout{30'000};  // for a request's head, and again for its body
  std::size_t max_connections = 64;
};

// Makes the application token, binds the listener and starts serving; the endpoint to publish, or none
// when any step failed (nothing is reported: engines then run without the local server).
// `stop` (for tests) ends the listener when cancelled; the application never stops it.
// `limits` are shortened by tests only.
std::optional<LocalMcpEndpoint> mcp_local_start(const AppCoreRef& core, const Cancel* stop = nullptr,
                                                LocalMcpLimits limits = {});
