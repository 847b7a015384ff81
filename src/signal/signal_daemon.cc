/*
 * Runs one signal-cli process as a JSON-RPC daemon on a loopback TCP port, sends it requests and
 * collects its notifications. signal_daemon_start spawns the child on a keeper thread, tries the
 * port until a connection succeeds and gives the socket to two sides: signal_rpc_call writes
 * requests, while rpc_read routes each incoming line to the slot waiting under its id or to the
 * buffer that SignalSubscription reads. Cancelling `stopped` is the common end signal: the reader
 * leaves, waiting calls are closed and subscribers wake. The registry holds at most one daemon,
 * and starts and stops take turns on its lock.
 */
#include "signal/signal_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>

#include <fmt/format.h>

#include "platform/json_lenient.h"
#include "platform/task.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {
// Pause between two tries to connect while signal-cli starts; a cancel ends it early.
constexpr auto kReadyPause = std::chrono::milliseconds(500);
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
constexpr std::size_t kReadBytes = 8 * 1024;
// Longest wait for the error output to be read to its end once the child has exited.
constexpr auto kOutputSettle = std::chrono::seconds(1);

// In milliseconds, so 90 seconds unless a test sets another limit. Each start reads it once, after
// the child is spawned.
std::atomic<std::int64_t> g_start_limit_ms{90'000};

// The process-wide place of the one daemon; its lock is held across a whole start or stop.
struct Registry {
  std::mutex mu;
  SignalDaemonRef daemon;  // guarded by mu
};
Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process, never destroyed at exit
  return *r;
}

std::string errno_message(int err) { return std::system_category().message(err); }

// Two absent accounts are the same; an absent and a named one differ, so asking for the other
// replaces the daemon.
bool same_account(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Binds 127.0.0.1:0, reads the port the system gave and closes the listener again.
std::expected<std::uint16_t, std::string> free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_message(errno));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno_message(errno));
  if (::listen(fd.get(), 128) != 0) return std::unexpected(errno_message(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(errno_message(errno));
  // The system fills in the port in network byte order; the command line needs the host's number.
  return ntohs(addr.sin_port);
}

// A connection to 127.0.0.1:port, or none while nothing listens there.
std::optional<UniqueFd> loopback_connect(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A refused connection is the normal case while signal-cli is starting, so no error text is made
  // and the start loop tries again.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return fd;
}

void set_nonblocking(int fd) {
  // The present flags are read first because F_SETFL replaces the whole set; if that fails, the
  // socket stays as it is.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes the whole text to the non-blocking socket; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which by
    // default ends the process. A send may take only a part: if 60 of 100 bytes go out, the other
    // 40 go round again.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket's buffer is full. The result of poll is not needed, since the next send shows
    // whether there is room.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    // A send that returns 0 sets no errno, so it is reported as EPIPE.
    return std::unexpected(errno_message(n < 0 ? errno : EPIPE));
  }
  return {};
}

// A child ended by a signal has no exit code: SIGKILL reads "signal: 9 (SIGKILL)". For a number
// without a name sigabbrev_np returns null, shown as "SIG?".
std::string exit_wording(const ProcessExit& exit) {
  if (exit.code) return fmt::format("exit status: {}", *exit.code);
  const char* name = sigabbrev_np(exit.signal);
  return fmt::format("signal: {} (SIG{})", exit.signal, name ? name : "?");
}

// The newest three kept lines, newest first, joined by " / ".
std::string newest_lines(const SignalDaemon& daemon) {
  std::lock_guard hold(*daemon.output_mu);
  std::string out;
  std::size_t taken = 0;
  // With a, b, c and d kept in that order the text is "d / c / b"; with nothing kept it is empty.
  for (auto it = daemon.output_lines->rbegin(); it != daemon.output_lines->rend() && taken < 3; ++it, ++taken) {
    if (taken) out += " / ";
    out += *it;
  }
  return out;
}

// The newest kept line that reports a failure; "signal-cli stopped" when none does.
std::string closed_wording(const SignalDaemon& daemon) {
  std::lock_guard hold(*daemon.output_mu);
  // The line is returned as a copy made under the lock, because output_read may drop it from the
  // front at any later moment.
  for (auto it = daemon.output_lines->rbegin(); it != daemon.output_lines->rend(); ++it)
    if (signal_error_classify(*it)) return *it;
  return std::string(kSignalStopped);
}

// Keeps the last lines of the error output. Lines are decoded lossily: a byte that is not UTF-8 never stops
// the reader, which would leave signal-cli blocked on a full pipe.
void output_read(int fd, const std::shared_ptr<std::mutex>& mu, const std::shared_ptr<std::deque<std::string>>& lines,
                 const Cancel& release) {
  LineSplitter splitter(kMaxLineBytes);
  auto keep = [&](std::string_view line) {
    // Locked for one line at a time, so the error texts can be built while signal-cli is still
    // writing.
    std::lock_guard hold(*mu);
    lines->push_back(utf8_lossy(line));
    while (lines->size() > kSignalOutputLines) lines->pop_front();
  };
  std::string buffer;
  const CancelWake release_wake(&release);
  while (true) {
    buffer.clear();
    // The wait has no time limit; it lasts until there is output, the pipe ends or `release`
    // fires.
    const PipeReadResult read =
        pipe_read_some(fd, buffer, kReadBytes, std::chrono::steady_clock::time_point::max(), release_wake);
    if (read.end != PipeRead::Data) break;
    splitter.feed(buffer, keep);
  }
  splitter.finish(keep);
}

// Hands one reply to its waiting caller.
void slot_fill(const std::shared_ptr<SignalReplySlot>& slot, std::expected<Json, std::string> reply) {
  {
    // The reply is set under the lock that the waiting caller tests it with, and the notify comes
    // after the lock is gone, so the woken caller can take it at once.
    std::lock_guard hold(slot->mu);
    slot->reply = std::move(reply);
  }
  slot->ready.notify_all();
}

void route_line(SignalDaemon& daemon, std::string_view raw) {
  // One text signal-cli could not write as strict JSON (a lone surrogate, bytes that are no UTF-8) must
  // neither lose its message nor leave the call that waits for its reply hanging until its time-out.
  auto value = json_parse_lenient(raw);
  if (!value || !value->is_object()) return;
  const Json& message = *value;
  auto id = message.find("id");
  // Requests carry unsigned ids, so a negative or text id belongs to no call here; such a message
  // still counts as a notification if it has a "method".
  if (id != message.end() && (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
    const std::uint64_t key = id->get<std::uint64_t>();
    std::shared_ptr<SignalReplySlot> slot;
    {
      std::lock_guard hold(daemon.pending_mu);
      // Taking the slot out under the lock lets one reply at most reach it. It is filled after the
      // lock is released, so pending_mu and the slot's own lock are not held together.
      if (auto it = daemon.pending.find(key); it != daemon.pending.end()) {
        slot = it->second;
        daemon.pending.erase(it);
      }
    }
    // A reply that comes after its caller timed out or was cancelled finds no slot and is dropped.
    if (!slot) return;
    if (auto error = message.find("error"); error != message.end()) {
      // An error that is no object, or has no text "message", still ends the call, with "Signal
      // error".
      auto text = error->is_object() ? error->find("message") : error->end();
      if (error->is_object() && text != error->end() && text->is_string())
        slot_fill(slot, std::unexpected(text->get<std::string>()));
      else
        slot_fill(slot, std::unexpected(std::string("Signal error")));
      return;
    }
    // A reply with neither "error" nor "result" answers the call with null, so the caller does not
    // wait for its time-out.
    auto result = message.find("result");
    slot_fill(slot, result == message.end() ? Json(nullptr) : *result);
    return;
  }
  if (!message.contains("method")) return;
  auto& channel = *daemon.notifications;
  {
    std::lock_guard hold(channel.mu);
    channel.kept.push_back(message);
    // Counts every notification put in and is not lowered when old ones are dropped, so next_seq
    // minus the number kept gives the position of the oldest one left. SignalSubscription::next
    // relies on this.
    ++channel.next_seq;
    while (channel.kept.size() > kSignalNotificationRoom) channel.kept.pop_front();
  }
  channel.arrived.notify_all();
}

// Routes every line from signal-cli until the connection ends or `stopped` fires; then marks the daemon
// dead and closes every waiting call's slot.
void rpc_read(const SignalDaemonRef& daemon, UniqueFd fd) {
  LineSplitter splitter(kMaxLineBytes);
  std::string buffer;
  const CancelWake stop_wake(&daemon->stopped);
  while (true) {
    buffer.clear();
    const PipeReadResult read =
        pipe_read_some(fd.get(), buffer, kReadBytes, std::chrono::steady_clock::time_point::max(), stop_wake);
    if (read.end != PipeRead::Data) break;
    splitter.feed(buffer, [&](std::string_view line) { route_line(*daemon, line); });
  }
  // Fired before the waiting calls are collected, so that calls which start later are refused at
  // their first check. It also marks the daemon as gone when signal-cli closed the connection by
  // itself.
  daemon->stopped.cancel();
  std::map<std::uint64_t, std::shared_ptr<SignalReplySlot>> waiting;
  {
    std::lock_guard hold(daemon->pending_mu);
    // The whole map is swapped out, so each slot can be locked below without holding pending_mu.
    waiting.swap(daemon->pending);
  }
  for (auto& [id, slot] : waiting) {
    {
      std::lock_guard hold(slot->mu);
      // Closed without a reply tells the caller that the connection ended; it then looks for the
      // reason in the kept error output.
      slot->closed = true;
    }
    slot->ready.notify_all();
  }
  daemon->notifications->arrived.notify_all();
}

// Starts the child on a thread of its own that lives until the child is reaped (the child dies with the
// thread that started it) and reads its error output meanwhile.
std::expected<std::shared_ptr<SignalChild>, std::string> child_start(const ProcessSpec& spec,
                                                                     const std::shared_ptr<std::mutex>& output_mu,
                                                                     const std::shared_ptr<std::deque<std::string>>& output,
                                                                     const Cancel& output_done) {
  // Carries the outcome of process_spawn from the keeper thread to child_start. Both sides share
  // its ownership, because the keeper runs on after child_start has returned.
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::expected<std::shared_ptr<SignalChild>, std::string> result = std::unexpected(std::string());
  };
  auto handoff = std::make_shared<Handoff>();
  auto spawned = task_spawn("signal-cli", [spec, handoff, output_mu, output, output_done] {
    auto child = process_spawn(spec);
    Cancel release;
    UniqueFd err;
    {
      std::lock_guard hold(handoff->mu);
      if (!child) {
        handoff->result = std::unexpected(child.error().message);
      } else {
        // The pipe is moved out before the child goes into its holder, so the keeper can read it
        // without using the SignalChild that others lock.
        err = std::move(child->stderr_pipe());
        auto holder = std::make_shared<SignalChild>();
        holder->child = std::move(*child);
        // The keeper takes a copy of the Cancel and not of the holder: it can wait for the release
        // without keeping the child alive.
        release = holder->release;
        handoff->result = holder;
      }
      handoff->done = true;
    }
    handoff->cv.notify_all();
    // Without a pipe, as after a failed spawn, there is nothing to read and no reason to keep the
    // thread.
    if (!err) return;
    output_read(err.get(), output_mu, output, release);
    // Tells signal_daemon_start that the last lines are stored and the exit message can be built.
    output_done.cancel();
    // The end of the error output does not prove that the child has ended, so the thread stays
    // until child_end releases it. The hour is only the length of one wait, not a limit.
    while (!release.wait_for(std::chrono::hours(1))) {
    }
  });
  if (!spawned) return std::unexpected(spawned.error().message);
  std::unique_lock hold(handoff->mu);
  handoff->cv.wait(hold, [&] { return handoff->done; });
  // Taken out, not copied: the keeper thread keeps the hand-off, and a copy there would keep the child
  // (and so the keeper itself) alive after every other user has let go.
  return std::move(handoff->result);
}

// Kills the child unless it has ended, and reaps it.
void child_end(SignalChild& holder) {
  // May run again for the same child, for example at shutdown and then in the destructor; a child
  // whose exit is known is not killed twice.
  std::lock_guard hold(holder.mu);
  if (holder.child.pid() > 0 && !holder.child.exit()) {
    holder.child.kill_group();
    holder.child.wait();
  }
  // Comes last: it lets the keeper thread go, and the child must be killed and reaped before that.
  holder.release.cancel();
}
}  // namespace

// Covers a child whose last user lets go without having ended it.
SignalChild::~SignalChild() { child_end(*this); }

SignalSubscription::SignalSubscription(const SignalDaemonRef& daemon) : daemon_(daemon) {}

SignalSubscription::Wait SignalSubscription::next(Json& out, const Cancel& cancel) {
  auto& channel = *daemon_->notifications;
  // Taking the lock for a moment before the notify closes the gap between a waiter's check of the
  // flags and its sleep; a wake that fell into that gap would be missed.
  auto wake = [&channel] {
    { std::lock_guard hold(channel.mu); }
    channel.arrived.notify_all();
  };
  // Both registrations stand before `hold`: they are made without channel.mu, which `wake` takes
  // itself, and are undone at return only after it is released.
  CancelRegistration on_cancel = cancel.on_cancel(wake);
  CancelRegistration on_stop = daemon_->stopped.on_cancel(wake);
  std::unique_lock hold(channel.mu);
  while (true) {
    if (cancel.cancelled()) return Wait::Cancelled;
    // With next_seq 10 and 4 kept, the oldest is 6. A reader at 3 has missed 3, 4 and 5, so it is
    // moved to 6 and told once that it lagged; the next call gives kept[0].
    const std::uint64_t oldest = channel.next_seq - channel.kept.size();
    if (channel.taken < oldest) {
      channel.taken = oldest;
      return Wait::Lagged;
    }
    if (channel.taken < channel.next_seq) {
      // The position is kept in the daemon's channel and not in the subscription, so a new
      // subscription goes on where the last one stopped, and two at once would split the
      // notifications between them.
      out = channel.kept[channel.taken - oldest];
      ++channel.taken;
      return Wait::Notification;
    }
    // Checked after the kept notifications, so a reader still gets what arrived before the daemon
    // stopped.
    if (daemon_->stopped.cancelled()) return Wait::Stopped;
    channel.arrived.wait(hold);
  }
}

fs::path signal_cli_dir(const fs::path& data_dir) { return data_dir / "signal" / "cli"; }
fs::path signal_data_dir(const fs::path& data_dir) { return data_dir / "signal" / "data"; }

// Looks at all files of a folder before going into its subfolders, so a match higher up wins over
// one below the same folder. `depth` counts the levels under `folder`: 0 looks at its own files
// only. A folder that cannot be opened gives no match.
std::optional<fs::path> file_find_recursive(const fs::path& folder, std::string_view name, int depth) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = folder / it->path().filename();
    std::error_code kind_ec;
    // status follows symbolic links, so a link to the program is found as the program; an entry
    // that cannot be examined is passed over.
    const fs::file_status status = fs::status(path, kind_ec);
    if (kind_ec) continue;
    if (fs::is_regular_file(status) && path.filename() == name) return path;
    if (fs::is_directory(status)) folders.push_back(path);
  }
  if (depth <= 0) return std::nullopt;
  for (const fs::path& sub : folders)
    if (auto hit = file_find_recursive(sub, name, depth - 1)) return hit;
  return std::nullopt;
}

std::optional<fs::path> signal_cli_locate(const fs::path& data_dir) {
  // Depth 2 reaches a program at cli/a/bin/signal-cli: cli is searched with 2, a with 1 and bin
  // with 0.
  return file_find_recursive(signal_cli_dir(data_dir), "signal-cli", 2);
}

// Matches case and all: "ERROR" counts, "Error" alone does not. closed_wording picks the line
// shown to the caller by this test.
bool signal_error_classify(std::string_view line) {
  return line.find("ERROR") != std::string_view::npos || line.find("Exception") != std::string_view::npos ||
         line.find("not registered") != std::string_view::npos;
}

std::vector<std::string> signal_daemon_args(const fs::path& data_dir, const std::optional<std::string>& account,
                                            std::uint16_t port) {
  // The order matters: --config and -a are options of signal-cli itself and stand before the
  // "daemon" command, whose own options follow it.
  std::vector<std::string> args{"--config", signal_data_dir(data_dir).string()};
  if (account) {
    args.emplace_back("-a");
    args.push_back(*account);
  }
  for (const char* arg : {"daemon", "--tcp"}) args.emplace_back(arg);
  args.push_back(fmt::format("127.0.0.1:{}", port));
  for (const char* arg : {"--ignore-attachments", "--ignore-stories", "--ignore-avatars", "--ignore-stickers",
                          "--no-receive-stdout"})
    args.emplace_back(arg);
  return args;
}

void signal_daemon_start_limit_set_for_test(std::chrono::milliseconds limit) { g_start_limit_ms = limit.count(); }

SignalDaemonRef signal_daemon_lookup(const std::optional<std::string>& account) {
  std::lock_guard hold(registry().mu);
  const SignalDaemonRef& daemon = registry().daemon;
  // A daemon whose connection has ended may still sit in the registry; the check of `stopped`
  // makes it count as absent.
  if (daemon && same_account(daemon->account, account) && !daemon->stopped.cancelled()) return daemon;
  return nullptr;
}

std::expected<SignalDaemonRef, std::string> signal_daemon_start(const fs::path& data_dir,
                                                                 const std::optional<std::string>& account,
                                                                 const Cancel* cancel) {
  // Held until the return, so of two callers that ask for the same account at once the second
  // waits and then gets the daemon that the first one started.
  std::lock_guard hold(registry().mu);
  if (SignalDaemonRef current = registry().daemon) {
    if (same_account(current->account, account) && !current->stopped.cancelled()) return current;
    // Reached for another account or for a daemon that has stopped, whose process may still be
    // running. It is ended before the new one starts.
    signal_daemon_shutdown(*current);
  }
  auto program = signal_cli_locate(data_dir);
  if (!program) return std::unexpected(std::string(kSignalInstallFirst));
  std::error_code ec;
  fs::create_directories(signal_data_dir(data_dir), ec);
  if (ec) return std::unexpected(ec.message());
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());

  auto daemon = std::make_shared<SignalDaemon>();
  daemon->account = account;
  Cancel output_done;
  ProcessSpec spec{.program = program->string(),
                   .args = signal_daemon_args(data_dir, account, *port),
                   .in = StdioMode::Null,
                   .out = StdioMode::Null,
                   .err = StdioMode::Pipe};
  // The keeper gets shared pointers to the line buffer and its lock, not the daemon, so reading
  // the error output does not keep the daemon alive.
  auto child = child_start(spec, daemon->output_mu, daemon->output_lines, output_done);
  if (!child) return std::unexpected(fmt::format("Could not start signal-cli: {}", child.error()));
  daemon->child = *child;

  const auto started = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(g_start_limit_ms.load());
  std::optional<UniqueFd> connection;
  while (true) {
    std::optional<ProcessExit> exited;
    {
      // In a scope of its own because child_end takes the same lock; still held there, it would
      // block this thread for good.
      std::lock_guard child_hold(daemon->child->mu);
      exited = daemon->child->child.peek_exit();
    }
    if (exited) {
      // Give the output reader a moment to take the last lines the program wrote before it ended.
      output_done.wait_for(kOutputSettle);
      child_end(*daemon->child);
      return std::unexpected(fmt::format("signal-cli exited ({}). {}", exit_wording(*exited), newest_lines(*daemon)));
    }
    // An accepted connection is the sign that signal-cli is ready. The exit check comes first in
    // each round, so a program that fails at once is reported with its own output and not after
    // the full limit.
    connection = loopback_connect(*port);
    if (connection) break;
    if (std::chrono::steady_clock::now() - started > limit) {
      child_end(*daemon->child);
      return std::unexpected(std::string("signal-cli did not start in time"));
    }
    // Without a Cancel from the caller, a fresh one that nobody fires makes this a plain pause.
    const bool cancelled = cancel ? cancel->wait_for(kReadyPause) : Cancel().wait_for(kReadyPause);
    if (cancelled) {
      child_end(*daemon->child);
      return std::unexpected(std::string("Cancelled"));
    }
  }

  // The duplicate made next shares the open file description, so this setting holds for the
  // reading and the writing side.
  set_nonblocking(connection->get());
  // With a descriptor of its own, the reader can close its side without closing the one that
  // callers write to.
  UniqueFd read_half(::fcntl(connection->get(), F_DUPFD_CLOEXEC, 0));
  if (!read_half) {
    child_end(*daemon->child);
    return std::unexpected(errno_message(errno));
  }
  daemon->writer = std::move(*connection);
  // The reader's reference keeps the daemon alive until rpc_read has returned, even after the
  // registry has let it go.
  auto reader = task_spawn("signal-rpc", [daemon, fd = std::make_shared<UniqueFd>(std::move(read_half))]() mutable {
    rpc_read(daemon, std::move(*fd));
  });
  if (!reader) {
    child_end(*daemon->child);
    return std::unexpected(reader.error().message);
  }
  // Set only when everything has worked. After a failed start the place is empty or still holds
  // the stopped daemon, which signal_daemon_lookup does not return.
  registry().daemon = daemon;
  return daemon;
}

std::expected<Json, std::string> signal_rpc_call(const SignalDaemonRef& daemon, std::string_view method,
                                                 const Json& params, std::chrono::milliseconds timeout,
                                                 const Cancel* cancel) {
  if (daemon->stopped.cancelled()) return std::unexpected(std::string(kSignalStopped));
  const std::uint64_t id = daemon->next_id.fetch_add(1);
  auto slot = std::make_shared<SignalReplySlot>();
  {
    std::lock_guard hold(daemon->pending_mu);
    // Entered before the request is written, since the reader may receive the reply before
    // write_all has returned.
    daemon->pending[id] = slot;
  }
  // Removes the slot of a call that gives up, so that the map does not grow; an id the reader has
  // already taken out is no problem.
  auto forget = [&] {
    std::lock_guard hold(daemon->pending_mu);
    daemon->pending.erase(id);
  };
  const Json request{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  {
    // Held for the whole line, because parts of two requests mixed in the stream would leave
    // neither of them readable.
    std::lock_guard hold(daemon->writer_mu);
    auto written = write_all(daemon->writer.get(), json_dump(request) + "\n");
    if (!written) {
      forget();
      return std::unexpected(written.error());
    }
  }
  CancelRegistration woken;
  // The cancel only wakes the waiting call, which then sees the flag itself. The callback holds
  // its own reference to the slot.
  if (cancel)
    woken = cancel->on_cancel([slot] {
      { std::lock_guard hold(slot->mu); }
      slot->ready.notify_all();
    });
  std::unique_lock hold(slot->mu);
  const bool answered = slot->ready.wait_for(hold, timeout, [&] {
    return slot->reply.has_value() || slot->closed || (cancel && cancel->cancelled());
  });
  // A reply that has arrived wins, even if a cancel, the time-out or the end of the connection
  // came as well.
  if (slot->reply) return std::move(*slot->reply);
  if (slot->closed) {
    // The slot's lock is released before closed_wording takes the lock of the output. No forget is
    // needed, as rpc_read has already emptied the map.
    hold.unlock();
    return std::unexpected(closed_wording(*daemon));
  }
  hold.unlock();
  forget();
  // With no reply and no closing, a true predicate leaves only the cancel as the cause.
  if (answered) return std::unexpected(std::string("Cancelled"));
  return std::unexpected(std::string(kSignalTimedOut));
}

void signal_daemon_shutdown(SignalDaemon& daemon) {
  // Cancelled before the child is killed, so new calls are refused while it ends. The callers in
  // this file already hold the registry lock, so it must not be taken here.
  daemon.stopped.cancel();
  if (daemon.child) child_end(*daemon.child);
}

void signal_daemon_stop() {
  std::lock_guard hold(registry().mu);
  SignalDaemonRef daemon = std::move(registry().daemon);
  registry().daemon = nullptr;
  if (daemon) signal_daemon_shutdown(*daemon);
}

void signal_daemon_stop_unless(const std::function<bool()>& kept) {
  std::lock_guard hold(registry().mu);
  // `kept` is asked under the registry lock, so no start or stop can come between its answer and
  // the shutdown. It must not call a function that takes this lock, as the mutex is not recursive.
  if (!registry().daemon || kept()) return;
  SignalDaemonRef daemon = std::move(registry().daemon);
  registry().daemon = nullptr;
  signal_daemon_shutdown(*daemon);
}

void signal_daemon_stop_at_exit() {
  // Does not wait for the lock: a start in progress can hold it for as long as the start limit,
  // and the exit would hang that long. In that case nothing is stopped here.
  std::unique_lock hold(registry().mu, std::try_to_lock);
  if (!hold.owns_lock()) return;
  SignalDaemonRef daemon = std::move(registry().daemon);
  registry().daemon = nullptr;
  if (daemon) signal_daemon_shutdown(*daemon);
}
