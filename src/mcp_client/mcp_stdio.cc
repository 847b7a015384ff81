#include "mcp_client/mcp_stdio.h"

#include <fmt/format.h>

#include "cli_engines/cli_child.h"
#include "cli_engines/cli_programs.h"
#include "mcp_client/mcp_http.h"
#include "platform/text.h"

namespace {
constexpr std::chrono::milliseconds kHandshakeStep{30'000};
constexpr std::chrono::milliseconds kLockPoll{50};

CommandError mcp_error(std::string message) {
  return CommandError{std::move(message), "MCP_SERVER_FAILED", std::nullopt, 502};
}

// What one line of the server's output is to a request waiting for the answer to `id`.
struct LineRead {
  std::optional<Json> answer;   // the answer to `id`
  std::optional<Json> request;  // a request of the server's own, to be answered
};

LineRead line_read(std::string_view line, std::uint64_t id) {
  std::optional<Json> message = utf8_valid(line) ? mcp_message_parse(line) : mcp_message_parse(utf8_lossy(line));
  if (!message || !message->is_object()) return {};
  // The server numbers its own requests: one may carry the id the client's request has.
  if (mcp_is_request(*message)) return LineRead{std::nullopt, std::move(message)};
  auto found = message->find("id");
  if (found == message->end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id) return {};
  return LineRead{std::move(message), std::nullopt};
}

// The next whole line of the channel's pending bytes, from `start` on (moved past it); none when no line
// is complete. A line beyond the cap fails, and the rest of it is skipped. The
// bytes before `clean` are known to hold no line end.
Result<std::optional<std::string_view>> next_line(McpStdioChannel& channel, std::size_t& start, std::size_t clean) {
  const std::string& pending = channel.pending;
  std::size_t newline = pending.find('\n', std::max(start, clean));
  if (channel.skipping_line) {
    if (newline == std::string::npos) {
      start = pending.size();
      return std::nullopt;
    }
    start = newline + 1;
    channel.skipping_line = false;
    newline = pending.find('\n', start);
  }
  auto too_long = [] {
    return std::unexpected(mcp_error(fmt::format("The server sent a line longer than {} MiB", kMcpLineMaxBytes >> 20)));
  };
  if (newline == std::string::npos) {
    if (pending.size() - start <= kMcpLineMaxBytes) return std::nullopt;
    start = pending.size();
    channel.skipping_line = true;
    return too_long();
  }
  // A line can cross the cap and end within one read; it is refused the same way as one still coming.
  if (newline - start > kMcpLineMaxBytes) {
    start = newline + 1;
    return too_long();
  }
  std::string_view line(pending.data() + start, newline - start);
  start = newline + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Result<void> send_locked(McpStdioChannel& channel, const Json& message, const Cancel* cancel);

// Reads lines until the answer to `id`, with the channel's lock held by the caller, answering the requests
// the server makes meanwhile (a server that waits for their answer would otherwise never answer). The
// bytes after the answer stay pending for the next request.
Result<Json> answer_read(McpStdioChannel& channel, std::string_view method, std::uint64_t id,
                         std::chrono::steady_clock::time_point deadline, const Cancel* cancel) {
  std::size_t start = 0;  // bytes of pending already taken
  std::size_t clean = 0;  // bytes of pending known to hold no line end
  auto keep_rest = [&] { channel.pending.erase(0, start); };
  const CancelWake wake(cancel);  // one for every read of this answer
  while (true) {
    auto line = next_line(channel, start, clean);
    if (!line) {
      keep_rest();
      return std::unexpected(std::move(line).error());
    }
    if (*line) {
      LineRead read = line_read(**line, id);
      if (read.answer) {
        keep_rest();
        return mcp_rpc_result(std::move(*read.answer));
      }
      if (read.request) {
        // The line's bytes are still pending: the write below touches none of them.
        if (auto sent = send_locked(channel, mcp_request_answer(*read.request), cancel); !sent) {
          keep_rest();
          return std::unexpected(std::move(sent).error());
        }
      }
      continue;
    }
    keep_rest();
    start = 0;
    clean = channel.pending.size();
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(mcp_error(fmt::format("{} timed out", method)));
    PipeReadResult read = pipe_read_some(channel.output.get(), channel.pending, kMcpLineMaxBytes, deadline, wake);
    switch (read.end) {
      case PipeRead::Data: break;
      case PipeRead::End: return std::unexpected(mcp_error("The server closed the connection"));
      case PipeRead::TimedOut: return std::unexpected(mcp_error(fmt::format("{} timed out", method)));
      case PipeRead::Cancelled: return std::unexpected(CommandError{"Cancelled", "CANCELLED", std::nullopt, 499});
      case PipeRead::Failed: return std::unexpected(mcp_error(read.error));
    }
  }
}

// Waits for the channel's lock while watching the cancel.
bool lock_wait(McpStdioChannel& channel, const Cancel* cancel) {
  while (!channel.request_lock.try_lock_for(kLockPoll))
    if (cancel && cancel->cancelled()) return false;
  return true;
}

Result<void> send_locked(McpStdioChannel& channel, const Json& message, const Cancel* cancel) {
  std::string line = json_dump(message);
  line += '\n';
  auto wrote = pipe_write_all(channel.input.get(), line, [&] {
    return (cancel && cancel->cancelled()) || channel.child.has_exited();
  });
  if (wrote) return {};
  // A server that already ended reads as one that closed the connection, however the write failed.
  if (channel.child.has_exited()) return std::unexpected(mcp_error("The server closed the connection"));
  return std::unexpected(mcp_error(wrote.error().message));
}
}  // namespace

Result<std::unique_ptr<McpStdioChannel>> mcp_stdio_start(const std::string& command, const std::vector<std::string>& args) {
  auto found = cli_binary_find(command, std::nullopt);
  ProcessSpec spec = child_env_clean(found ? *found : std::filesystem::path(command));
  spec.args = args;
  spec.err = StdioMode::Null;
  auto child = process_spawn(spec);
  if (!child) return std::unexpected(mcp_error(fmt::format("Could not start {}: {}", command, child.error().message)));
  auto channel = std::make_unique<McpStdioChannel>();
  channel->child = std::move(*child);
  channel->input = std::move(channel->child.stdin_pipe());
  channel->output = std::move(channel->child.stdout_pipe());
  if (!channel->input) return std::unexpected(mcp_error("no stdin"));
  if (!channel->output) return std::unexpected(mcp_error("no stdout"));
  return channel;
}

Result<void> mcp_stdio_send(McpStdioChannel& channel, const Json& message) {
  std::lock_guard hold(channel.request_lock);
  return send_locked(channel, message, nullptr);
}

Result<Json> mcp_stdio_request(McpStdioChannel& channel, std::string_view method, const Json& params,
                               std::chrono::milliseconds timeout, const Cancel* cancel) {
  const std::uint64_t id = channel.next_id.fetch_add(1);
  if (!lock_wait(channel, cancel)) return std::unexpected(CommandError{"Cancelled", "CANCELLED", std::nullopt, 499});
  std::lock_guard hold(channel.request_lock, std::adopt_lock);
  TRY(send_locked(channel, Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}, cancel));
  return answer_read(channel, method, id, std::chrono::steady_clock::now() + timeout, cancel);
}

Result<McpToolList> mcp_stdio_handshake(McpStdioChannel& channel, const Cancel* cancel) {
  Json initialized = TRY(mcp_stdio_request(channel, "initialize", mcp_initialize_params(), kHandshakeStep, cancel));
  TRY(mcp_protocol_version_read(initialized));
  TRY(mcp_stdio_send(channel, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  return mcp_tools_list_pages([&](const Json& params) { return mcp_stdio_request(channel, "tools/list", params, kHandshakeStep, cancel); });
}
