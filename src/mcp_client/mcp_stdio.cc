/*
 * Runs an MCP server as a child process and turns its output lines into answers for callers. The
 * calling thread writes a request and sleeps on a condition variable, while one reader thread cuts
 * the output into lines, replies to the server's own requests and hands over the answer whose id
 * is awaited. The two threads share the state behind `lock`, and `write_lock` keeps their lines
 * whole. Start comes first, then the handshake, then calls to tools.
 */
#include "mcp_client/mcp_stdio.h"

#include <fmt/format.h>

#include "cli_engines/cli_child.h"
#include "cli_engines/cli_programs.h"
#include "mcp_client/mcp_http.h"
#include "platform/text.h"

namespace {
constexpr std::chrono::milliseconds kHandshakeStep{30'000};
constexpr std::chrono::milliseconds kLockPoll{50};
// How much one read of the server's output takes at the most; the reader hands each line on as it ends.
constexpr std::size_t kReadMaxBytes = 1u << 20;
// The reader's waits are bounded only so that it never computes a deadline past the clock's range.
constexpr std::chrono::hours kReaderWait{1};

CommandError mcp_error(std::string message) {
  return CommandError{std::move(message), "MCP_SERVER_FAILED", std::nullopt, 502};
}

CommandError cancelled_error() { return CommandError{"Cancelled", "CANCELLED", std::nullopt, 499}; }

// Called from both the requesting thread and the reader, so the lock is held until the whole line
// is out. The callback ends a write that is stuck on a full pipe: a server that stopped reading
// could otherwise hold up the caller, and the destructor's join, for ever.
Result<void> write_message(McpStdioChannel& channel, const Json& message, const Cancel* cancel) {
  std::string line = json_dump(message);
  line += '\n';
  std::lock_guard hold(channel.write_lock);
  auto wrote = pipe_write_all(channel.input.get(), line, [&] {
    return (cancel && cancel->cancelled()) || channel.stop.cancelled() || channel.child.has_exited();
  });
  if (wrote) return {};
  // A server that already ended reads as one that closed the connection, however the write failed.
  if (channel.child.has_exited()) return std::unexpected(mcp_error("The server closed the connection"));
  return std::unexpected(mcp_error(wrote.error().message));
}

// One whole line of the server's output: a request of its own is answered at once; the answer to the
// request in flight is handed to it; anything else is skipped.
void line_take(McpStdioChannel& channel, std::string_view line) {
  std::optional<Json> message = utf8_valid(line) ? mcp_message_parse(line) : mcp_message_parse(utf8_lossy(line));
  if (!message || !message->is_object()) return;
  // The server numbers its own requests: one may carry the id the client's request has.
  if (mcp_is_request(*message)) {
    (void)write_message(channel, mcp_request_answer(*message), nullptr);
    return;
  }
  // Only a plain number can match: ids are sent as numbers, so "3" in quotes is skipped, as is a
  // notification, which has no id.
  auto found = message->find("id");
  if (found == message->end() || !found->is_number_unsigned()) return;
  std::lock_guard hold(channel.lock);
  // Zero can stand for "nobody waits" because ids start at 1. With request 4 in flight, a late
  // answer to 3 is dropped, and so is a second answer to 4.
  if (channel.awaited == 0 || found->get<std::uint64_t>() != channel.awaited || channel.answer) return;
  channel.answer = std::move(*message);
  channel.changed.notify_all();
}

void reader_run(McpStdioChannel& channel) {
  const CancelWake wake(&channel.stop);
  McpLineReader lines;
  std::string chunk;
  auto on_line = [&](std::string_view line) { line_take(channel, line); };
  // An over-long line is never parsed, so its id is unknown and the request in flight, if still
  // unanswered, takes the failure.
  auto on_too_long = [&] {
    std::lock_guard hold(channel.lock);
    if (channel.awaited == 0 || channel.answer) return;
    channel.line_error = mcp_error(fmt::format("The server sent a line longer than {} MiB", kMcpLineMaxBytes >> 20));
    channel.changed.notify_all();
  };
  while (true) {
    chunk.clear();
    PipeReadResult read =
        pipe_read_some(channel.output.get(), chunk, kReadMaxBytes, std::chrono::steady_clock::now() + kReaderWait, wake);
    switch (read.end) {
      case PipeRead::Data: lines.feed(chunk, on_line, on_too_long); continue;
      case PipeRead::TimedOut: continue;
      case PipeRead::Cancelled: return;
      case PipeRead::End:
      case PipeRead::Failed: {
        // Set once, as the reader returns here, and not cleared by later requests.
        std::lock_guard hold(channel.lock);
        channel.closed = mcp_error(read.end == PipeRead::End ? "The server closed the connection" : read.error);
        channel.changed.notify_all();
        return;
      }
    }
  }
}

// Waits for the channel's request lock while watching the cancel.
bool lock_wait(McpStdioChannel& channel, const Cancel* cancel) {
  while (!channel.request_lock.try_lock_for(kLockPoll))
    if (cancel && cancel->cancelled()) return false;
  return true;
}
}  // namespace

void McpLineReader::feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line,
                         const std::function<void()>& on_too_long) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    if (skipping_) {
      if (newline == std::string_view::npos) return;
      skipping_ = false;
    } else if (pending_.size() + part.size() > max_line_) {
      // Refused whether the line is still coming or ends within this read.
      pending_.clear();
      on_too_long();
      if (newline == std::string_view::npos) {
        skipping_ = true;
        return;
      }
    } else if (newline == std::string_view::npos) {
      pending_.append(part);
      return;
    } else {
      std::string_view line = part;
      // A line that lies whole in this read is passed on as a view without copying; one spread
      // over several reads is joined in `pending_` first. Either view is good only during the
      // callback, so on_line must copy what it keeps.
      if (!pending_.empty()) {
        pending_.append(part);
        line = pending_;
      }
      // Done after the joining, so a "\r" that ended the previous read goes too. It still counted
      // towards the cap above.
      if (line.ends_with('\r')) line.remove_suffix(1);
      on_line(line);
      pending_.clear();
    }
    bytes.remove_prefix(newline + 1);
  }
}

McpStdioChannel::~McpStdioChannel() {
  // The join has to come before the members go, as the reader uses the pipes, locks and child
  // until it returns.
  stop.cancel();
  if (reader.joinable()) reader.join();
}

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
  // The thread keeps a plain pointer, which stays good when the unique_ptr is moved because the
  // channel itself stays in place.
  McpStdioChannel* reading = channel.get();
  channel->reader = std::thread([reading] { reader_run(*reading); });
  return channel;
}

Result<void> mcp_stdio_send(McpStdioChannel& channel, const Json& message) {
  return write_message(channel, message, nullptr);
}

Result<Json> mcp_stdio_request(McpStdioChannel& channel, std::string_view method, const Json& params,
                               std::chrono::milliseconds timeout, const Cancel* cancel) {
  const std::uint64_t id = channel.next_id.fetch_add(1);
  if (!lock_wait(channel, cancel)) return std::unexpected(cancelled_error());
  std::lock_guard hold(channel.request_lock, std::adopt_lock);
  {
    std::lock_guard state(channel.lock);
    if (channel.closed) return std::unexpected(*channel.closed);
    // Set before the write, because the reader may meet the answer before the write has returned.
    channel.awaited = id;
    channel.answer.reset();
    channel.line_error.reset();
  }
  // Whatever ends the wait, the reader hands nothing more to this request.
  auto outcome = [&]() -> Result<Json> {
    // TRY returns from the lambda only, so a failed write still reaches the clean-up below.
    TRY(write_message(channel, Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}, cancel));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CancelRegistration woken;
    if (cancel)
      woken = cancel->on_cancel([&channel] {
        // Taking the lock keeps the wake-up from falling between the waiter's look at the cancel
        // and its wait, where it would be lost.
        std::lock_guard state(channel.lock);
        channel.changed.notify_all();
      });
    std::unique_lock state(channel.lock);
    while (true) {
      if (channel.answer) return mcp_rpc_result(std::move(*channel.answer));
      if (channel.line_error) return std::unexpected(*channel.line_error);
      if (channel.closed) return std::unexpected(*channel.closed);
      if (cancel && cancel->cancelled()) return std::unexpected(cancelled_error());
      // The reader may store something just as the time runs out, so the state is looked at once
      // more; if something is there, the loop goes round and returns it.
      if (channel.changed.wait_until(state, deadline) == std::cv_status::timeout && !channel.answer && !channel.line_error &&
          !channel.closed)
        return std::unexpected(mcp_error(fmt::format("{} timed out", method)));
    }
  }();
  // Runs while the request lock is still held, so it cannot wipe the id of the next request.
  std::lock_guard state(channel.lock);
  channel.awaited = 0;
  channel.answer.reset();
  channel.line_error.reset();
  return outcome;
}

Result<McpToolList> mcp_stdio_handshake(McpStdioChannel& channel, const Cancel* cancel) {
  Json initialized = TRY(mcp_stdio_request(channel, "initialize", mcp_initialize_params(), kHandshakeStep, cancel));
  TRY(mcp_protocol_version_read(initialized));
  TRY(mcp_stdio_send(channel, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  // Each page is a request with its own id: after initialize as 1 and a single page as 2, the
  // first tool call goes out as 3.
  return mcp_tools_list_pages([&](const Json& params) { return mcp_stdio_request(channel, "tools/list", params, kHandshakeStep, cancel); });
}
