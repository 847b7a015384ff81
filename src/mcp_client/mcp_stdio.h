// The MCP client over a child's standard input and output: line-delimited JSON-RPC 2.0, one compact JSON
// message a line each way.
//
// A channel owns the child. One request at a time holds its lock from writing the message to reading its
// answer, so answers never interleave; ids come from an atomic counter. The server's own requests that
// come meanwhile are answered (ping with an empty result, anything else with "method not found"); every
// other line that is not the awaited answer (banners, notifications, late answers to requests that timed
// out) is skipped. Output bytes that are not UTF-8 are read lossily, and a line longer than
// kMcpLineMaxBytes fails the request that waits for it. Dropping the channel kills the child's whole
// process group, so a server started through npx or a shell leaves nothing behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_tool.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/result.h"

inline constexpr std::size_t kMcpLineMaxBytes = 64u << 20;  // 64 MiB

struct McpStdioChannel {
  ChildProcess child;
  UniqueFd input;   // the child's standard input
  UniqueFd output;  // the child's standard output
  std::atomic<std::uint64_t> next_id{1};
  std::timed_mutex request_lock;  // held by one request from its write to its answer
  // Guarded by request_lock: bytes read after the last whole line, and whether the rest of an over-long
  // line is still to be skipped.
  std::string pending;
  bool skipping_line = false;
};

// Starts the program (a path, or a name looked up on the extended PATH, else the text itself) with the
// arguments, its standard error discarded. Fails with "Could not start {command}: {reason}".
Result<std::unique_ptr<McpStdioChannel>> mcp_stdio_start(const std::string& command, const std::vector<std::string>& args);

// Writes one message as a line of compact JSON.
Result<void> mcp_stdio_send(McpStdioChannel& channel, const Json& message);

// One request: takes the next id, waits its turn, writes, and reads lines until the answer with that id
// comes, the time-out (counted from the write) passes ("{method} timed out"), the output ends ("The
// server closed the connection") or the cancel fires. Answers the "result" value or the server's error.
Result<Json> mcp_stdio_request(McpStdioChannel& channel, std::string_view method, const Json& params,
                               std::chrono::milliseconds timeout, const Cancel* cancel = nullptr);

// initialize (30 s; the server's protocol revision must be one the client speaks), notifications/initialized,
// then tools/list (30 s a page), every page up to the bounds of mcp_tools_list_pages.
Result<McpToolList> mcp_stdio_handshake(McpStdioChannel& channel, const Cancel* cancel = nullptr);
