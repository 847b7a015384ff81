// The MCP client over a child's standard input and output: line-delimited JSON-RPC 2.0, one compact JSON
// message a line each way.
//
// A channel owns the child and one reader thread that reads the child's output for as long as the channel
// lives, whether a request waits or not: a server's own requests (ping above all) are answered the moment
// they come (ping with an empty result, anything else with "method not found"), also between calls, so a
// server that drops a client whose pings go unanswered keeps the session. The answer to the request in
// flight is handed to it by its id; every other line (banners, notifications, late answers to requests
// that timed out) is skipped. One request at a time holds the request lock from writing its message to
// taking its answer, so a server never sees two calls at once; writes of answers and requests never mix
// within a line. Output bytes that are not UTF-8 are read lossily, and a line longer than kMcpLineMaxBytes
// fails the request that waits for it. Dropping the channel stops the reader and kills the child's whole
// process group, so a server started through npx or a shell leaves nothing behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/mcp_tool.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/result.h"

inline constexpr std::size_t kMcpLineMaxBytes = 64u << 20;  // 64 MiB

// Splits a server's output into lines (a "\r" before the "\n" removed). A line longer than `max_line`
// bytes is reported once as too long and the rest of it skipped, so one endless line never grows memory
// past the cap.
class McpLineReader {
 public:
  explicit McpLineReader(std::size_t max_line = kMcpLineMaxBytes) : max_line_(max_line) {}
  void feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line,
            const std::function<void()>& on_too_long);

 private:
  std::size_t max_line_;
  std::string pending_;  // the bytes of the unfinished line
  bool skipping_ = false;  // the rest of an over-long line is still to come
};

struct McpStdioChannel {
  ChildProcess child;
  UniqueFd input;   // the child's standard input
  UniqueFd output;  // the child's standard output, read by `reader` only
  std::atomic<std::uint64_t> next_id{1};
  std::timed_mutex request_lock;  // held by one request from its write to its answer
  std::mutex write_lock;          // held while one message is written

  // What the reader hands to the request in flight. Guarded by `lock`.
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t awaited = 0;           // the id of the request in flight; 0 when none
  std::optional<Json> answer;          // its answer, once read
  std::optional<CommandError> line_error;  // a line too long for the request in flight
  std::optional<CommandError> closed;  // the output ended or failed: every later request fails with it

  Cancel stop;  // ends the reader
  std::thread reader;

  McpStdioChannel() = default;
  McpStdioChannel(const McpStdioChannel&) = delete;
  McpStdioChannel& operator=(const McpStdioChannel&) = delete;
  // Stops the reader, then (as the members go) kills the child's group.
  ~McpStdioChannel();
};

// Starts the program (a path, or a name looked up on the extended PATH, else the text itself) with the
// arguments, its standard error discarded, and the channel's reader. Fails with "Could not start
// {command}: {reason}". The child is tied to the calling thread (process_spawn): start it on a thread that
// lives as long as the channel is used.
Result<std::unique_ptr<McpStdioChannel>> mcp_stdio_start(const std::string& command, const std::vector<std::string>& args);

// Writes one message as a line of compact JSON.
Result<void> mcp_stdio_send(McpStdioChannel& channel, const Json& message);

// One request: takes the next id, waits its turn, writes, and waits until the reader hands over the answer
// with that id, the time-out (counted from the write) passes ("{method} timed out"), the output ends ("The
// server closed the connection") or the cancel fires. Answers the "result" value or the server's error.
Result<Json> mcp_stdio_request(McpStdioChannel& channel, std::string_view method, const Json& params,
                               std::chrono::milliseconds timeout, const Cancel* cancel = nullptr);

// initialize (30 s; the server's protocol revision must be one the client speaks), notifications/initialized,
// then tools/list (30 s a page), every page up to the bounds of mcp_tools_list_pages.
Result<McpToolList> mcp_stdio_handshake(McpStdioChannel& channel, const Cancel* cancel = nullptr);
