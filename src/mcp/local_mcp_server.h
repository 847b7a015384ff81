// The local MCP server: plain HTTP on 127.0.0.1 at a port the system chooses, one route "/mcp", through which
// the command-line engines reach the application's tools. It runs from the start-up task until the process
// ends; every connection is served on a task of its own, so requests never wait for one another.
//
// Connections need no token to be opened, so none may hold the server for long without being useful: a
// kept-alive connection that has not sent its next request's first byte within the idle time-out is
// closed, and a request must arrive whole within the request time-out, however slowly its bytes trickle
// in (a new connection that sends nothing is closed then too). A connection that has sent nothing costs
// only its descriptor: it gets a thread and a place once its first bytes arrive. At most `max_connections` places wait for or read a
// request; a connection whose request is being answered (a tool may run for minutes) needs none. When a
// request finds every place taken, the connection that has waited longest for its own gives way once it
// has waited a moment (silent ones close, one in the middle of a request is answered 503 with
// Retry-After); a request that has arrived is always answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "app/app_core.h"
#include "platform/cancel.h"

struct LocalMcpLimits {
  std::chrono::milliseconds idle_timeout{2'000};      // until a kept-alive connection's next request begins
  std::chrono::milliseconds request_timeout{10'000};  // from that byte until the request is whole; also for an answer's write
  std::size_t max_connections = 64;
};

// Makes the application token, binds the listener and starts serving; the endpoint to publish, or none
// when any step failed (nothing is reported: engines then run without the local server).
// `stop` (for tests) ends the listener when cancelled; the application never stops it.
// `limits` are shortened by tests only.
std::optional<LocalMcpEndpoint> mcp_local_start(const AppCoreRef& core, const Cancel* stop = nullptr,
                                                LocalMcpLimits limits = {});
