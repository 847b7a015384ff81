// The one process layer: every child program of the back end (shell commands, search helpers, the
// command-line engines) starts and is read here.
//
// A child starts (fork and exec, system calls only in between) in a process group of its own, with every
// descriptor of ours closed, default signal handling, a fresh, empty session keyring and no use of the
// kernel's key store at all (a seccomp filter refuses its calls, for the child and all it starts), so
// that killing it kills what it started too and it cannot reach our keys. It carries a tag in its
// environment that marks what it leaves behind (child_groups.h). It gets SIGKILL when the
// thread that started it ends (a parent-death signal), so nothing we start outlives the program: start a
// child on the thread that waits for it. A child whose spec asks for it has its group recorded in the
// child-group folder (child_groups.h) until it is reaped, so that a start after a crash can end it. Its pipes are read with poll
// together with an eventfd that a Cancel wakes, so a cancel or a deadline ends a wait at once. The owner
// of a ChildProcess decides how much output to keep; nothing here buffers without bound. A ChildProcess
// that is dropped while its child still runs kills the group and reaps the child, so no zombie and no
// descriptor outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/result.h"

enum class StdioMode { Null, Pipe, Inherit };

struct ProcessSpec {
  std::string program;            // a path; no search on PATH (use program_find_on_path first)
  std::vector<std::string> args;  // the arguments after the program name
  std::optional<std::filesystem::path> cwd;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; absent keeps ours
  StdioMode in = StdioMode::Null;
  StdioMode out = StdioMode::Pipe;
  StdioMode err = StdioMode::Pipe;
  // Record the group while the child is not reaped (commands that may leave processes behind).
  bool recorded = false;
  // Further descriptors of ours that the child gets, each at its number (from 3 to 63): {number, ours}.
  // Ours stay open and ours; at most four (a browser's command and reply pipes need two).
  std::vector<std::pair<int, int>> pass_fds;
};

// How a child ended: its exit code, or the signal that ended it.
struct ProcessExit {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the group and reaps the child when it was not reaped yet.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_; }
  const std::optional<ProcessExit>& exit() const { return exit_; }

  // The parent's ends of the pipes that were asked for (empty descriptors otherwise). The caller may take
  // them to read or write elsewhere.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Sends SIGKILL to the whole group while the child is not reaped (its id still names the group then,
  // so an unrelated process can never be hit); false when nothing was signalled.
  bool kill_group();
  // Kills the group while the child is not reaped, and every process that carries the child's tag
  // (what it left behind, however it detached: child_groups.h), reaped or not. Answers how many of those
  // were signalled.
  std::size_t kill_leftovers();
  // The tag that the child and all it starts carry in their environment.
  const std::string& tag() const { return tag_; }
  // Whether the child has ended, without reaping it.
  bool has_exited() const;
  // How the child ended, without reaping it (its id keeps naming its group); none while it runs.
  std::optional<ProcessExit> peek_exit() const;
  // Reaps the child, waiting for it; the recorded end afterwards.
  ProcessExit wait();
  // A descriptor that polls readable once the child has ended (a pidfd), or -1 when the system has none.
  int exit_fd() const { return pidfd_.get(); }

 private:
  friend Result<ChildProcess> process_spawn(const ProcessSpec& spec);
  void release();
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ProcessExit> exit_;
  std::optional<std::filesystem::path> record_;  // the child-group record, until the child is reaped
  std::string tag_;
};

// Starts the child on the calling thread (see the parent-death signal above). Fails with the system's error text ("No such file or directory", ...) as the message,
// code "SPAWN_FAILED", when the program cannot start or the working folder cannot be entered.
[[nodiscard]] Result<ChildProcess> process_spawn(const ProcessSpec& spec);

// Whether the calling thread has started a child. Its children die when it ends, so such a thread ends
// with its task instead of waiting for the next one (task_spawn).
bool process_thread_started_child();

// How a pumped child's wait ended.
enum class PumpEnd { Exited, Cancelled, TimedOut, Failed };

struct PumpResult {
  PumpEnd end = PumpEnd::Failed;
  std::optional<ProcessExit> exit;  // for Exited
  std::string error;                // for Failed: the system's error text
};

// Receives the bytes of one stream as they arrive (raw: the caller decodes).
using PumpSink = std::function<void(std::string_view chunk)>;

struct PumpOptions {
  const Cancel* cancel = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  PumpSink on_stdout;
  PumpSink on_stderr;
  // When set, the child is reaped as soon as it ends and this is told at once, while the pipes (which a
  // grandchild may hold open) are read on to their end. Without it the child is waited for after the pipes.
  std::function<void(const ProcessExit&)> on_exit;
  // With on_exit: the child is told about but not reaped, so that its id keeps naming its group (which
  // may live on in processes it left behind) until the owner kills the group and waits for it.
  bool leave_unreaped = false;
};

// Reads both output pipes to their end and waits for the child, whichever of the cancel and the deadline
// comes first ending it early. On Cancelled and TimedOut the group is killed (while the child is not yet
// reaped) and the child reaped before this returns.
PumpResult process_pump(ChildProcess& child, const PumpOptions& options);

// How a wait for bytes on a pipe ended.
enum class PipeRead { Data, End, TimedOut, Cancelled, Failed };

struct PipeReadResult {
  PipeRead end = PipeRead::Failed;
  std::string error;  // for Failed: the system's error text
};

// A descriptor that becomes readable when a Cancel fires, for a poll loop to watch beside its own; none
// (-1) without a Cancel. A reader that waits many times keeps one, so that a wait costs no new descriptor.
class CancelWake {
 public:
  explicit CancelWake(const Cancel* cancel);
  int fd() const { return fd_.get(); }
  const Cancel* cancel() const { return cancel_; }

 private:
  const Cancel* cancel_;
  UniqueFd fd_;
  CancelRegistration registration_;  // after fd_: unregistered before the descriptor closes
};

// Waits until the (non-blocking) descriptor has bytes, reaches its end, the deadline passes or the wake's
// cancel fires, and appends at most `max_bytes` of what is there to `out`. For a reader that keeps a child's
// output open between requests, where process_pump would read to the end.
PipeReadResult pipe_read_some(int fd, std::string& out, std::size_t max_bytes,
                              std::chrono::steady_clock::time_point deadline, const CancelWake& wake);

// Splits a byte stream into lines: a line ends at "\n", which is removed with a "\r" right before it; a
// last line without one is handed over by finish(). A line longer than `max_line` bytes keeps only its
// last `max_line` bytes, so one endless line cannot grow memory without bound.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  void feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line);
  void finish(const std::function<void(std::string_view line)>& on_line);

 private:
  // Hands over the pending line without its "\r" and starts the next.
  void emit(const std::function<void(std::string_view line)>& on_line);
  std::size_t max_line_;
  std::string pending_;
};

// The first executable regular file of that name in the folders of PATH; none when absent.
std::optional<std::filesystem::path> program_find_on_path(std::string_view name);

// Our own environment as "NAME=value" entries.
std::vector<std::string> env_current();
// The entries less those whose name is one of `names`.
std::vector<std::string> env_without(std::vector<std::string> env, std::span<const std::string_view> names);
// Sets (or replaces) one entry.
void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value);
