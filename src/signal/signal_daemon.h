// The one signal-cli daemon of the process and the line JSON-RPC spoken with it.
//
// signal-cli runs as a child in daemon mode, listening on a loopback TCP port that we choose; we connect
// to it and exchange one JSON text a line: requests with integer ids whose replies find their caller through
// `pending`, and notifications ("receive", ...) handed to whoever subscribed. The last 40 lines of its error
// output are kept to word failures. At most one daemon lives in the process (`signal_daemon_registry`): one
// for the linked account, or one without an account while a device is being linked; starting the other
// kind shuts the running one down.
//
// Threads: each daemon has a keeper thread that starts the child (the child is killed when the thread that
// started it ends, so this thread lives until the child is reaped) and reads its error output, and a reader
// thread for the connection. Locks: the registry lock is held across a whole start (readiness wait
// included) and a whole stop; every other lock here guards one operation, and none is held with another
// except the child lock inside the registry lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/process.h"

inline constexpr std::string_view kSignalInstallFirst = "Install Signal support first (step 1)";
inline constexpr std::string_view kSignalStopped = "signal-cli stopped";
inline constexpr std::string_view kSignalTimedOut = "Timed out waiting for Signal";
inline constexpr std::size_t kSignalOutputLines = 40;
inline constexpr std::size_t kSignalNotificationRoom = 256;

inline constexpr auto kSignalStartLinkTimeout = std::chrono::seconds(60);
inline constexpr auto kSignalFinishLinkTimeout = std::chrono::seconds(300);
inline constexpr auto kSignalSendTimeout = std::chrono::seconds(60);

// The answer waited for by one call: the result value, or the error text the reader put in it.
struct SignalReplySlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<std::expected<Json, std::string>> reply;  // guarded by mu
  bool closed = false;                                     // guarded by mu: the reader ended first
};

// The notifications of one daemon, kept until a subscriber takes them: the newest 256, each with its
// sequence number. Each is taken once, by whichever subscriber asks first, and one that arrives while
// nobody listens waits for the next subscriber: a bot task that takes the daemon over from the task before
// it (a restart of the bot) goes on exactly where that one stopped, losing and repeating nothing. A reader
// that falls further behind skips the lost ones.
struct SignalNotifications {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<Json> kept;      // guarded by mu
  std::uint64_t next_seq = 0; // guarded by mu: the sequence number of the next one published
  std::uint64_t taken = 0;    // guarded by mu: the sequence number of the next one to hand out
};

// The child of one daemon. Dropping it kills the child's group, reaps it and lets its keeper thread end.
struct SignalChild {
  std::mutex mu;
  ChildProcess child;  // guarded by mu
  Cancel release;      // fired once the child is reaped: the keeper thread may end
  ~SignalChild();
};

struct SignalDaemon {
  std::optional<std::string> account;
  std::mutex pending_mu;
  std::map<std::uint64_t, std::shared_ptr<SignalReplySlot>> pending;  // guarded by pending_mu
  std::shared_ptr<SignalNotifications> notifications = std::make_shared<SignalNotifications>();
  Cancel stopped;  // fired when the connection ends and at shutdown: dead for every user from then on
  std::shared_ptr<std::mutex> output_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<std::string>> output_lines = std::make_shared<std::deque<std::string>>();  // guarded by *output_mu
  std::shared_ptr<SignalChild> child;
  std::mutex writer_mu;
  UniqueFd writer;  // guarded by writer_mu: the connection, written whole lines at a time
  std::atomic<std::uint64_t> next_id{1};
};

using SignalDaemonRef = std::shared_ptr<SignalDaemon>;

// A reader of a daemon's notifications: it takes the first one no reader has taken yet (see
// SignalNotifications), however long before the subscription it arrived.
class SignalSubscription {
 public:
  explicit SignalSubscription(const SignalDaemonRef& daemon);
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  enum class Wait { Notification, Lagged, Stopped, Cancelled };
  // Waits for the next notification; Lagged when some were lost (the next call goes on with the oldest
  // kept), Stopped when the daemon's `stopped` fired, Cancelled when `cancel` fired.
  Wait next(Json& out, const Cancel& cancel);

 private:
  SignalDaemonRef daemon_;
};

// signal/cli and signal/data in the data folder.
std::filesystem::path signal_cli_dir(const std::filesystem::path& data_dir);
std::filesystem::path signal_data_dir(const std::filesystem::path& data_dir);
// The first regular file named exactly `name`, a folder's own entries before its subfolders, at most
// `depth` folder levels below `folder`.
std::optional<std::filesystem::path> file_find_recursive(const std::filesystem::path& folder, std::string_view name,
                                                         int depth);
// The installed signal-cli program (at most two levels below signal/cli), or none.
std::optional<std::filesystem::path> signal_cli_locate(const std::filesystem::path& data_dir);

// Whether a line of signal-cli's error output reports a failure worth showing.
bool signal_error_classify(std::string_view line);
// The daemon's arguments, from "--config" to "--no-receive-stdout".
std::vector<std::string> signal_daemon_args(const std::filesystem::path& data_dir,
                                            const std::optional<std::string>& account, std::uint16_t port);

// The registered daemon when it serves `account` and has not stopped; nothing is started. Waits while a
// start or stop is in progress.
SignalDaemonRef signal_daemon_lookup(const std::optional<std::string>& account);
// The daemon for `account` (the registered one when alive and for the same account), or why none runs. A
// fired `cancel` ends the readiness wait ("Cancelled"), killing the child.
std::expected<SignalDaemonRef, std::string> signal_daemon_start(const std::filesystem::path& data_dir,
                                                                 const std::optional<std::string>& account,
                                                                 const Cancel* cancel = nullptr);
// One request: its result, or the daemon's error message, or this layer's sentence.
std::expected<Json, std::string> signal_rpc_call(const SignalDaemonRef& daemon, std::string_view method,
                                                 const Json& params, std::chrono::milliseconds timeout,
                                                 const Cancel* cancel = nullptr);
// Takes the registered daemon out and shuts it down; returns once its process has ended.
void signal_daemon_stop();
// The same, unless `kept` answers true; it is asked while no start or stop can run, so that a holder it
// names cannot take the daemon over between the question and the stop.
void signal_daemon_stop_unless(const std::function<bool()>& kept);
// At the program's exit: the same as signal_daemon_stop, but nothing is done when a start or stop holds
// the registry right then (the child dies with the program anyway).
void signal_daemon_stop_at_exit();
// Fires `stopped`, kills the process and waits for it.
void signal_daemon_shutdown(SignalDaemon& daemon);

// The readiness wait's limit; tests shorten it.
void signal_daemon_start_limit_set_for_test(std::chrono::milliseconds limit);
