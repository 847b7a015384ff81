#include "platform/process.h"

#include "platform/child_groups.h"
#include "platform/command_fence.h"
#include "platform/command_scopes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern char** environ;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

constexpr int kPipeBytes = 1 << 20;
// The numbers a passed descriptor may take in the child stay below this.
constexpr int kPassedFdLimit = 64;
constexpr std::size_t kReadChunk = 256 * 1024;

ProcessExit exit_from_status(int status) {
  ProcessExit end;
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Pipe ends are made non-blocking on our side so that a read never stalls the poll loop.
Result<std::array<UniqueFd, 2>> pipe_pair() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("SPAWN_FAILED", errno_text(errno), 500);
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The descriptor the child gets as one standard stream: -1 keeps ours (Inherit).
struct ChildStream {
  int target = -1;
  int source = -1;
};

// Wires one standard stream of the child; `parent_end` receives our end of a pipe, `keep` the
// descriptors that the child's end lives in until the child has them.
Result<void> wire_stream(ChildStream& stream, int target, StdioMode mode, bool child_reads, UniqueFd& parent_end,
                         std::vector<UniqueFd>& keep) {
  stream.target = target;
  switch (mode) {
    case StdioMode::Inherit:
      return {};
    case StdioMode::Null: {
      UniqueFd null(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null) return fail("SPAWN_FAILED", errno_text(errno), 500);
      stream.source = null.get();
      keep.push_back(std::move(null));
      return {};
    }
    case StdioMode::Pipe: {
      auto ends = TRY(pipe_pair());
      UniqueFd& child_end = child_reads ? ends[0] : ends[1];
      UniqueFd& ours = child_reads ? ends[1] : ends[0];
      set_nonblocking(ours.get());
      // A larger pipe lets a chatty child write longer before it waits for us (best effort).
      if (!child_reads) ::fcntl(ours.get(), F_SETPIPE_SZ, kPipeBytes);
      stream.source = child_end.get();
      parent_end = std::move(ours);
      keep.push_back(std::move(child_end));
      return {};
    }
  }
  return {};
}

// Everything the child needs, made before the fork: between fork and exec the child of a threaded program
// may only make system calls.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  std::array<ChildStream, 3> streams;
  std::array<ChildStream, 4> passed;  // ProcessSpec::pass_fds
  std::size_t passed_count = 0;
  pid_t parent = 0;
  int report_fd = -1;  // the write end of a close-on-exec pipe: an errno here means the exec failed
  // The ends of a socket pair on which the parent says go once it has recorded the group (-1: no record).
  int go_fd = -1;         // the child's
  int go_parent_fd = -1;  // the parent's, which the child closes so that a parent gone without a go ends the wait
  int fence_fd = -1;      // the ruleset that keeps a command in its control group (command_fence.h); -1: none
};

// The system calls of the kernel's key store (add_key, request_key, keyctl), refused with EPERM to every
// child and everything it starts: the program's keys live in the user's keyring, which any process of the
// user could otherwise link in by its special id and read, however it then wrote the value out. The
// filter is checked per call architecture, so a 32-bit call (int 0x80) or an x32 one cannot slip past by
// its other number; a call of an architecture not known here is refused whatever it is.
#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kCompatArch = AUDIT_ARCH_I386;
constexpr std::uint32_t kCompatKeyCalls[3] = {286, 287, 288};  // i386 add_key, request_key, keyctl
constexpr std::uint32_t kNativeCallMask = ~0x40000000u;         // x32 calls are the native ones with this bit
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kCompatArch = AUDIT_ARCH_ARM;
constexpr std::uint32_t kCompatKeyCalls[3] = {309, 310, 311};  // 32-bit ARM add_key, request_key, keyctl
constexpr std::uint32_t kNativeCallMask = ~0u;
#else
#error "the key-call filter knows no system call numbers for this architecture"
#endif

constexpr sock_filter stmt(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// Jumps count the instructions to skip: the numbers on the right are the instruction indexes.
constexpr std::array<sock_filter, 15> kKeyCallFilter = {
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),                         // 0
    jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),                                 // 1: native -> 3
    jump(BPF_JMP | BPF_JEQ | BPF_K, kCompatArch, 6, 11),                                // 2: compat -> 9, else 14
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),                           // 3
    stmt(BPF_ALU | BPF_AND | BPF_K, kNativeCallMask),                                     // 4
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_add_key), 8, 0),      // 5 -> 14
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_request_key), 7, 0),  // 6 -> 14
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_keyctl), 6, 0),       // 7 -> 14
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                                             // 8
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),                           // 9
    jump(BPF_JMP | BPF_JEQ | BPF_K, kCompatKeyCalls[0], 3, 0),                            // 10 -> 14
    jump(BPF_JMP | BPF_JEQ | BPF_K, kCompatKeyCalls[1], 2, 0),                            // 11 -> 14
    jump(BPF_JMP | BPF_JEQ | BPF_K, kCompatKeyCalls[2], 1, 0),                            // 12 -> 14
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                                             // 13
    stmt(BPF_RET | BPF_K, kDeny),                                                         // 14
};

// clone3 answers "not implemented" to a fenced command, which makes the C library use the older clone: it
// could otherwise start a child straight into another control group (CLONE_INTO_CGROUP), a flag that a
// filter cannot see since it lies in memory. Its number is the same on every architecture.
constexpr std::uint32_t kClone3Call = 435;
constexpr std::uint32_t kNotImplemented = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr std::array<sock_filter, 10> kClone3Filter = {
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),  // 0
    jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 0, 3),          // 1: native -> 2, else 5
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),    // 2
    stmt(BPF_ALU | BPF_AND | BPF_K, kNativeCallMask),              // 3
    jump(BPF_JMP | BPF_JEQ | BPF_K, kClone3Call, 4, 3),           // 4: -> 9, else 8
    jump(BPF_JMP | BPF_JEQ | BPF_K, kCompatArch, 0, 2),           // 5: compat -> 6, else 8
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),    // 6
    jump(BPF_JMP | BPF_JEQ | BPF_K, kClone3Call, 1, 0),           // 7: -> 9, else 8
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                      // 8
    stmt(BPF_RET | BPF_K, kNotImplemented),                        // 9
};

[[noreturn]] void child_fail(const ChildSetup& setup, int err) {
  [[maybe_unused]] ssize_t n = ::write(setup.report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child: system calls only, then the exec.
[[noreturn]] void child_exec(const ChildSetup& setup) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL and SIGSTOP refuse, harmlessly
  ::setpgid(0, 0);
  // The child dies with us: killed when the thread that started it ends (the whole program included).
  // Should we have died already between the fork and here, it ends at once.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != setup.parent) ::_exit(127);
  // A recorded group runs nothing before its record is written: a program killed right after the start
  // could otherwise leave a command running that no later start knows of. No go (the parent died or
  // closed its end) means no start.
  if (setup.go_fd >= 0) {
    ::close(setup.go_parent_fd);
    char go = 0;
    ssize_t n = 0;
    do {
      n = ::read(setup.go_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
  }
  // A fresh, empty session keyring: nothing a child runs can reach the keys of ours by its session.
  ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0L, 0L, 0L, 0L);
  // Then no key call at all, for the child and all it starts (the filter is inherited and cannot be
  // lifted; no-new-privileges is what lets an unprivileged process install it). A child that could not
  // be fenced does not start.
  static_assert(kKeyCallFilter.size() <= 0xffff);
  sock_fprog fence{static_cast<unsigned short>(kKeyCallFilter.size()), const_cast<sock_filter*>(kKeyCallFilter.data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(setup, errno);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fence) != 0) child_fail(setup, errno);
  // A command in a control group of its own stays in it, with all it starts (command_fence.h).
  if (setup.fence_fd >= 0) {
    sock_fprog clone3{static_cast<unsigned short>(kClone3Filter.size()), const_cast<sock_filter*>(kClone3Filter.data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &clone3) != 0) child_fail(setup, errno);
    if (!command_fence_apply(setup.fence_fd)) child_fail(setup, errno);
  }
  // Each source first moves above the standard numbers, so that wiring one stream never overwrites the
  // source of another.
  std::array<int, 3> moved{-1, -1, -1};
  for (std::size_t i = 0; i < setup.streams.size(); ++i) {
    if (setup.streams[i].source < 0) continue;
    moved[i] = ::fcntl(setup.streams[i].source, F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) child_fail(setup, errno);
  }
  for (std::size_t i = 0; i < setup.streams.size(); ++i)
    if (moved[i] >= 0 && ::dup2(moved[i], setup.streams[i].target) < 0) child_fail(setup, errno);
  // Passed descriptors first move above every number they may take, for the same reason.
  std::array<int, 4> lifted{-1, -1, -1, -1};
  for (std::size_t i = 0; i < setup.passed_count; ++i) {
    lifted[i] = ::fcntl(setup.passed[i].source, F_DUPFD_CLOEXEC, kPassedFdLimit);
    if (lifted[i] < 0) child_fail(setup, errno);
  }
  // Nothing of ours but the three streams and the passed descriptors reaches the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (std::size_t i = 0; i < setup.passed_count; ++i)
    if (::dup2(lifted[i], setup.passed[i].target) < 0) child_fail(setup, errno);
  if (setup.cwd && ::chdir(setup.cwd) != 0) child_fail(setup, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.program, setup.argv, setup.envp);
  child_fail(setup, errno);
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_(std::move(other.exit_)),
      record_(std::exchange(other.record_, std::nullopt)),
      tag_(std::move(other.tag_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    exit_ = std::move(other.exit_);
    record_ = std::exchange(other.record_, std::nullopt);
    tag_ = std::move(other.tag_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !exit_) {
    kill_group();
    wait();
  }
  pidfd_.reset();
  pid_ = -1;
}

bool ChildProcess::kill_group() {
  if (pid_ <= 0 || exit_) return false;
  return ::kill(-pid_, SIGKILL) == 0 || ::kill(pid_, SIGKILL) == 0;
}

std::size_t ChildProcess::kill_leftovers() {
  if (pid_ <= 0) return 0;
  kill_group();
  return child_tag_kill(tag_);
}

bool ChildProcess::has_exited() const {
  if (pid_ <= 0 || exit_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid_;
}

ProcessExit ChildProcess::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return ProcessExit{};
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  exit_ = got == pid_ ? exit_from_status(status) : ProcessExit{};
  child_known_forget(pid_);
  // Reaped: the group's number may name another group from now on, so the record goes.
  if (record_) child_group_forget(*record_);
  record_.reset();
  return *exit_;
}

std::optional<ProcessExit> ChildProcess::peek_exit() const {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return ProcessExit{};
  if (info.si_pid != pid_) return std::nullopt;
  ProcessExit end;
  if (info.si_code == CLD_EXITED) end.code = info.si_status;
  else end.signal = info.si_status;
  return end;
}

namespace {
thread_local bool t_started_child = false;
}  // namespace

bool process_thread_started_child() { return t_started_child; }

Result<ChildProcess> process_spawn(const ProcessSpec& spec) {
  // What earlier children left behind and has ended since is reaped here, so no zombie piles up.
  child_orphans_reap();
  ChildProcess child;
  ChildSetup setup;
  std::vector<UniqueFd> keep;  // the child's ends, closed in the parent once the child has them
  TRY(wire_stream(setup.streams[0], STDIN_FILENO, spec.in, true, child.stdin_, keep));
  TRY(wire_stream(setup.streams[1], STDOUT_FILENO, spec.out, false, child.stdout_, keep));
  TRY(wire_stream(setup.streams[2], STDERR_FILENO, spec.err, false, child.stderr_, keep));
  if (spec.pass_fds.size() > setup.passed.size()) return fail("SPAWN_FAILED", "Too many descriptors to pass", 500);
  for (const auto& [number, ours] : spec.pass_fds) {
    if (number < 3 || number >= kPassedFdLimit || ours < 0) return fail("SPAWN_FAILED", "Invalid descriptor to pass", 500);
    setup.passed[setup.passed_count++] = ChildStream{number, ours};
  }
  auto report = TRY(pipe_pair());
  // A socket pair rather than a pipe: the go is sent without SIGPIPE should the child be gone already.
  std::array<UniqueFd, 2> go;
  if (spec.recorded) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return fail("SPAWN_FAILED", errno_text(errno), 500);
    go = {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }

  std::vector<std::string> argv_items;
  argv_items.reserve(spec.args.size() + 1);
  argv_items.push_back(spec.program);
  argv_items.insert(argv_items.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = c_strings(argv_items);
  // Every child carries a tag of its own, which what it starts inherits (child_groups.h).
  child.tag_ = child_tag_new();
  std::vector<std::string> env_items = spec.env ? *spec.env : env_current();
  env_set(env_items, kChildTagVariable, child.tag_);
  std::vector<char*> envp = c_strings(env_items);
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  setup.program = spec.program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = spec.cwd ? cwd.c_str() : nullptr;
  setup.parent = ::getpid();
  setup.report_fd = report[1].get();
  setup.go_fd = go[0].get();
  setup.go_parent_fd = go[1].get();
  // Made before the fork (the child may only make system calls); closed in the child by its exec.
  UniqueFd fence;
  if (spec.recorded && command_scope_base()) fence = command_fence_ruleset();
  setup.fence_fd = fence.get();

  // Our signal handlers must not run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // A recorded child waits for our go, which this thread can only give while the child runs beside it:
  // that child gets a copy of our memory. Any other borrows ours until its exec.
  const pid_t pid = child_fork_known(!spec.recorded, [&] { child_exec(setup); });
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail("SPAWN_FAILED", errno_text(fork_error), 500);
  t_started_child = true;
  report[1].reset();
  go[0].reset();
  keep.clear();
  child.pid_ = pid;
  // The group is the child's from its fork on and it waits for the go, so its record comes first.
  if (spec.recorded) {
    child.record_ = child_group_note(pid);
    // A control group of its own, where one can be made: what the command starts cannot leave it.
    command_scope_enter(pid, child.tag_);
    const char go_ahead = 1;
    ssize_t sent = 0;
    do {
      sent = ::send(go[1].get(), &go_ahead, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    go[1].reset();
  }
  // The report pipe closes at the exec; an errno on it means the program never started.
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0].get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    child.wait();
    return fail("SPAWN_FAILED", errno_text(exec_error), 500);
  }
  child.pidfd_.reset(pidfd_for(pid));
  return child;
}

CancelWake::CancelWake(const Cancel* cancel) : cancel_(cancel) {
  if (!cancel) return;
  fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) return;
  registration_ = cancel->on_cancel([raw = fd_.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(raw, &one, sizeof one);
  });
}

namespace {

// Milliseconds until the deadline, for poll: -1 without one, at most `cap` when given.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline, int cap) {
  if (!deadline) return cap;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  long ms = std::max<long>(0, left.count() + 1);
  if (cap >= 0) ms = std::min<long>(ms, cap);
  return static_cast<int>(ms);
}

// Reads once, at most one buffer of what is there; false at the end of the stream (or on an error, which
// ends it too). One read per wake, never "until the pipe is empty": a child that writes as fast as it is
// read would keep such a loop going for as long as it writes, and the cancel and the deadline are only
// looked at between reads.
bool read_once(UniqueFd& fd, const PumpSink& sink, std::vector<char>& buffer) {
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      if (sink) sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// Reads what the pipe holds right now, and no more: what a child wrote before it ended is all there, and
// what a process it left behind goes on writing is read by the loop, between its looks at the cancel and
// the deadline.
void read_held(UniqueFd& fd, const PumpSink& sink, std::vector<char>& buffer) {
  int held = 0;
  if (::ioctl(fd.get(), FIONREAD, &held) != 0) return;
  for (std::size_t left = static_cast<std::size_t>(std::max(held, 0)); left > 0 && fd;) {
    ssize_t n = ::read(fd.get(), buffer.data(), std::min(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (sink) sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::size_t>(n);
  }
}

PumpResult pump_stopped(ChildProcess& child, PumpEnd end) {
  child.kill_group();
  child.wait();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  return PumpResult{end, std::nullopt, {}};
}

}  // namespace

PumpResult process_pump(ChildProcess& child, const PumpOptions& options) {
  CancelWake wake(options.cancel);
  // Without a pidfd the exit is looked for between short polls.
  constexpr int kExitCheckMs = 20;
  bool early_exit = static_cast<bool>(options.on_exit);
  std::optional<ProcessExit> told;  // the end handed to on_exit
  std::vector<char> buffer(kReadChunk);
  while (true) {
    if (options.cancel && options.cancel->cancelled()) return pump_stopped(child, PumpEnd::Cancelled);
    if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline)
      return pump_stopped(child, PumpEnd::TimedOut);
    if (early_exit && !told) {
      if (options.leave_unreaped) {
        told = child.peek_exit();
      } else if (!child.exit() && child.has_exited()) {
        told = child.wait();
      }
      if (told) {
        // What the child wrote before it ended is already in the pipes: it reaches the sinks before the
        // end is told, so that whoever sees the end also sees all of the child's own output.
        if (child.stdout_pipe()) read_held(child.stdout_pipe(), options.on_stdout, buffer);
        if (child.stderr_pipe()) read_held(child.stderr_pipe(), options.on_stderr, buffer);
        options.on_exit(*told);
      }
    }

    bool pipes_open = child.stdout_pipe() || child.stderr_pipe();
    if (!pipes_open && (told || child.has_exited())) break;
    bool watch_exit = !told && !child.exit() && (early_exit || !pipes_open);

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    int out_index = -1, err_index = -1, exit_index = -1, wake_index = -1;
    auto add = [&](int fd, int& index) {
      if (fd < 0) return;
      index = static_cast<int>(count);
      fds[count++] = pollfd{fd, POLLIN, 0};
    };
    add(child.stdout_pipe().get(), out_index);
    add(child.stderr_pipe().get(), err_index);
    if (watch_exit) add(child.exit_fd(), exit_index);
    add(wake.fd(), wake_index);
    int cap = (watch_exit && child.exit_fd() < 0) ? kExitCheckMs : -1;
    int ready = ::poll(fds.data(), count, poll_timeout(options.deadline, cap));
    if (ready < 0) {
      if (errno == EINTR) continue;
      PumpResult failed = pump_stopped(child, PumpEnd::Failed);
      failed.error = errno_text(errno);
      return failed;
    }
    if (out_index >= 0 && fds[out_index].revents) read_once(child.stdout_pipe(), options.on_stdout, buffer);
    if (err_index >= 0 && fds[err_index].revents) read_once(child.stderr_pipe(), options.on_stderr, buffer);
  }
  if (options.leave_unreaped && early_exit) {
    if (!told && (told = child.peek_exit())) options.on_exit(*told);
    if (told) return PumpResult{PumpEnd::Exited, told, {}};
  }
  ProcessExit end = child.wait();
  if (early_exit && !told) options.on_exit(end);
  return PumpResult{PumpEnd::Exited, end, {}};
}

PipeReadResult pipe_read_some(int fd, std::string& out, std::size_t max_bytes,
                              std::chrono::steady_clock::time_point deadline, const CancelWake& wake) {
  const Cancel* cancel = wake.cancel();
  while (true) {
    if (cancel && cancel->cancelled()) return {PipeRead::Cancelled, {}};
    // Read straight into the string's spare room: nothing is filled in first only to be overwritten.
    const std::size_t had = out.size();
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(had + std::min(max_bytes, kReadChunk), [&](char* data, std::size_t size) {
      n = ::read(fd, data + had, size - had);
      err = errno;
      return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n > 0) return {PipeRead::Data, {}};
    if (n == 0) return {PipeRead::End, {}};
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return {PipeRead::Failed, errno_text(err)};
    if (std::chrono::steady_clock::now() >= deadline) return {PipeRead::TimedOut, {}};
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake.fd(), POLLIN, 0}};
    int ready = ::poll(fds.data(), wake.fd() >= 0 ? 2 : 1, poll_timeout(deadline, -1));
    if (ready < 0 && errno != EINTR) return {PipeRead::Failed, errno_text(errno)};
  }
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    pending_.append(bytes.substr(0, nl));
    if (pending_.size() > max_line_) pending_.erase(0, pending_.size() - max_line_);
    if (nl == std::string_view::npos) return;
    emit(on_line);
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const std::function<void(std::string_view line)>& on_line) {
  if (!pending_.empty()) emit(on_line);
}

void LineSplitter::emit(const std::function<void(std::string_view line)>& on_line) {
  std::string_view line(pending_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  on_line(line);
  pending_.clear();
}

std::optional<std::filesystem::path> program_find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

std::vector<std::string> env_current() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

namespace {
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

std::vector<std::string> env_without(std::vector<std::string> env, std::span<const std::string_view> names) {
  std::erase_if(env, [&](const std::string& entry) {
    for (std::string_view name : names)
      if (env_name(entry) == name) return true;
    return false;
  });
  return env;
}

void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& existing : env) {
    if (env_name(existing) == name) {
      existing = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}
