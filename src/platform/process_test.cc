#include "platform/process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <keyutils.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <thread>

#include <fmt/format.h>

#include "support/process_probe.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {
ProcessSpec sh(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

struct Collected {
  std::string out, err;
  PumpResult result;
};

Collected run(ProcessSpec spec, PumpOptions options = {}) {
  Collected c;
  auto child = process_spawn(spec);
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return c;
  options.on_stdout = [&](std::string_view s) { c.out.append(s); };
  options.on_stderr = [&](std::string_view s) { c.err.append(s); };
  c.result = process_pump(*child, options);
  return c;
}

int open_fd_count() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* ent = ::readdir(dir)) count += ent->d_name[0] != '.';
  ::closedir(dir);
  return count;
}
}  // namespace

TEST(Process, SeparatesStreamsAndReportsExit) {
  Collected c = run(sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(c.result.end, PumpEnd::Exited);
  EXPECT_EQ(c.out, "out");
  EXPECT_EQ(c.err, "err");
  ASSERT_TRUE(c.result.exit->code);
  EXPECT_EQ(*c.result.exit->code, 3);

  Collected killed = run(sh("kill -9 $$"));
  EXPECT_FALSE(killed.result.exit->code);
  EXPECT_EQ(killed.result.exit->signal, 9);
}

TEST(Process, WorkingFolderEnvironmentAndStdin) {
  TempDir dir;
  ProcessSpec spec = sh("pwd; echo \"$ONLY\"; echo \"${HOME:-unset}\"; cat");
  spec.cwd = dir.path();
  spec.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  Collected c = run(spec);
  EXPECT_EQ(c.out, dir.path().string() + "\n1\nunset\n");

  spec.cwd = dir.path() / "missing";
  auto child = process_spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "No such file or directory");
}

TEST(Process, CancelAndDeadlineKillTheWholeGroup) {
  for (bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "deadline");
    auto child = process_spawn(sh("sleep 300 & echo $!; wait"));
    ASSERT_TRUE(child);
    Cancel cancel;
    std::string out;
    PumpOptions options;
    options.cancel = &cancel;
    if (!by_cancel) options.deadline = std::chrono::steady_clock::now() + 300ms;
    options.on_stdout = [&](std::string_view s) {
      out.append(s);
      if (by_cancel && out.find('\n') != std::string::npos) cancel.cancel();
    };
    PumpResult result = process_pump(*child, options);
    EXPECT_EQ(result.end, by_cancel ? PumpEnd::Cancelled : PumpEnd::TimedOut);
    EXPECT_FALSE(child->running());
    pid_t grandchild = std::stoi(out);
    EXPECT_TRUE(process_wait_gone(grandchild)) << "the command's own child outlived it";
  }
}

// A child that writes faster than its output is taken in (here a reader that takes a while per chunk,
// as a reader that parses every line does) keeps the pipe full: the cancel and the deadline still end the
// wait at the next read, on standard output and on standard error alike, not when the output ends.
TEST(Process, AFloodOfOutputDoesNotHoldOffTheCancelOrTheDeadline) {
  constexpr std::size_t kFlood = 256u << 20;
  constexpr std::size_t kAfterStop = 16u << 20;  // far more than a few reads, far less than the flood
  for (bool on_stderr : {false, true}) {
    for (bool by_cancel : {true, false}) {
      SCOPED_TRACE(std::string(on_stderr ? "stderr, " : "stdout, ") + (by_cancel ? "cancel" : "deadline"));
      auto child = process_spawn(sh(fmt::format("head -c {} /dev/zero{}", kFlood, on_stderr ? " >&2" : "")));
      ASSERT_TRUE(child);
      Cancel cancel;
      PumpOptions options;
      options.cancel = &cancel;
      std::size_t read = 0, at_stop = 0;
      PumpSink sink = [&](std::string_view chunk) {
        read += chunk.size();
        std::this_thread::sleep_for(1ms);
        if (at_stop == 0 && read >= (4u << 20)) {
          at_stop = read;
          if (by_cancel) cancel.cancel();
          else options.deadline = std::chrono::steady_clock::now();
        }
      };
      (on_stderr ? options.on_stderr : options.on_stdout) = sink;
      PumpResult result = process_pump(*child, options);
      EXPECT_EQ(result.end, by_cancel ? PumpEnd::Cancelled : PumpEnd::TimedOut);
      ASSERT_GT(at_stop, 0u);
      EXPECT_LT(read - at_stop, kAfterStop) << "the whole flood was read before the stop was looked at";
    }
  }
}

TEST(Process, DroppedHandleKillsAndReapsAndLeaksNoDescriptor) {
  int before = open_fd_count();
  pid_t pid = -1;
  {
    auto child = process_spawn(sh("sleep 300"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_FALSE(process_alive(pid));
  // Other tests' threads may hold descriptors for a moment; ours must all be gone.
  int after = open_fd_count();
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = open_fd_count();
  }
  EXPECT_LE(after, before);
  // The child sees only its three standard streams: no descriptor from 3 up is open in the shell (tested
  // with stat alone, so that the check itself opens nothing).
  std::string fds;
  for (int fd = 3; fd < 64; ++fd) fds += " " + std::to_string(fd);
  Collected c = run(sh("for fd in" + fds + "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; true"));
  EXPECT_EQ(c.out, "");
}

// Passed descriptors arrive at their numbers and nothing else does; bad numbers are refused before a start.
TEST(Process, PassesDescriptorsAtTheirNumbers) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  UniqueFd child_reads(to_child[0]), we_write(to_child[1]), we_read(from_child[0]), child_writes(from_child[1]);
  std::string fds;
  for (int fd = 3; fd < 64; ++fd) fds += " " + std::to_string(fd);
  ProcessSpec spec = sh("read line <&3; echo \"got $line\" >&4; for fd in" + fds +
                        "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; true");
  // Given in the order that would overwrite one with the other were they not moved out of the way first.
  spec.pass_fds = {{4, child_writes.get()}, {3, child_reads.get()}};
  ASSERT_EQ(::write(we_write.get(), "hello\n", 6), 6);
  Collected c = run(spec);
  EXPECT_EQ(c.out, "3\n4\n") << "other descriptors reached the child";
  child_writes.reset();
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, std::max<ssize_t>(0, ::read(we_read.get(), buffer, sizeof buffer))), "got hello\n");

  for (int number : {0, 2, 64}) {
    ProcessSpec bad = sh("true");
    bad.pass_fds = {{number, we_read.get()}};
    auto child = process_spawn(bad);
    ASSERT_FALSE(child) << number;
    EXPECT_EQ(child.error().message, "Invalid descriptor to pass");
  }
}

TEST(Process, EarlyExitIsToldWhileAGrandchildHoldsThePipes) {
  auto child = process_spawn(sh("(sleep 0.3; echo late) & echo early"));
  ASSERT_TRUE(child);
  std::string out;
  std::string out_at_exit = "(not told)";
  PumpOptions options;
  options.on_stdout = [&](std::string_view s) { out.append(s); };
  options.on_exit = [&](const ProcessExit& end) {
    EXPECT_TRUE(end.success());
    out_at_exit = out;
  };
  PumpResult result = process_pump(*child, options);
  EXPECT_EQ(result.end, PumpEnd::Exited);
  EXPECT_EQ(out, "early\nlate\n");
  EXPECT_NE(out_at_exit, "(not told)");
  EXPECT_EQ(out_at_exit.find("late"), std::string::npos);
  // Whatever the child itself wrote has reached the sink when its end is told, unreaped or not.
  EXPECT_EQ(out_at_exit, "early\n");
  for (bool unreaped : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      auto quick = process_spawn(sh("printf 'last'; printf 'err' >&2"));
      ASSERT_TRUE(quick);
      std::string seen, seen_err, told;
      PumpOptions quick_options;
      quick_options.leave_unreaped = unreaped;
      quick_options.on_stdout = [&](std::string_view s) { seen.append(s); };
      quick_options.on_stderr = [&](std::string_view s) { seen_err.append(s); };
      quick_options.on_exit = [&](const ProcessExit&) { told = seen + "|" + seen_err; };
      process_pump(*quick, quick_options);
      ASSERT_EQ(told, "last|err") << "unreaped " << unreaped << ", round " << round;
      if (unreaped) quick->wait();
    }
  }
}

TEST(LineSplitter, SplitsKeepsLastLineAndBoundsLongLines) {
  std::vector<std::string> lines;
  auto take = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter split(5);
  split.feed("a\r\nbb", take);
  split.feed("b\n0123456789", take);
  split.feed("\nx\ry", take);
  split.finish(take);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bbb", "56789", "x\ry"}));
}

TEST(Process, FindsProgramsOnPath) {
  EXPECT_TRUE(program_find_on_path("sh"));
  EXPECT_FALSE(program_find_on_path("no-such-program-corvane"));
  EXPECT_FALSE(program_find_on_path("/bin/sh"));
  std::vector<std::string> env = env_without({"A=1", "B=2", "AB=3"}, std::vector<std::string_view>{"A"});
  env_set(env, "B", "9");
  EXPECT_EQ(env, (std::vector<std::string>{"B=9", "AB=3"}));
}

// Run only as a child of the test below: the key calls by every road a process has, each result on a line.
TEST(KeyCallFence, DISABLED_Probe) {
  errno = 0;
  long native = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1);
  std::printf("native %ld %d\n", native, native < 0 ? errno : 0);
  errno = 0;
  long added = ::syscall(SYS_add_key, "user", "probe", "x", 1, KEY_SPEC_SESSION_KEYRING);
  std::printf("add_key %ld %d\n", added, added < 0 ? errno : 0);
#if defined(__x86_64__)
  errno = 0;
  long x32 = ::syscall(0x40000000 | SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1);
  std::printf("x32 %ld %d\n", x32, x32 < 0 ? errno : 0);
  std::fflush(stdout);
  // The 32-bit entry (i386 keyctl is 288); a system without 32-bit support ends the probe with SIGSEGV.
  long i386 = 0;
  __asm__ volatile("int $0x80" : "=a"(i386) : "a"(288), "b"(KEYCTL_GET_KEYRING_ID), "c"(KEY_SPEC_SESSION_KEYRING), "d"(1) : "memory");
  std::printf("i386 %ld\n", i386);
#endif
  std::fflush(stdout);
}

// A child cannot use the kernel's key store by any road: the native call, the x32 and the 32-bit entry
// each get EPERM.
TEST(KeyCallFence, ChildrenGetEpermForEveryKeyCall) {
  ProcessSpec spec;
  spec.program = "/proc/self/exe";
  spec.args = {"--gtest_filter=KeyCallFence.DISABLED_Probe", "--gtest_also_run_disabled_tests"};
  Collected c = run(spec);
  ASSERT_TRUE(c.result.end == PumpEnd::Exited && c.result.exit) << c.err;
  EXPECT_NE(c.out.find("native -1 1\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("add_key -1 1\n"), std::string::npos) << c.out;
#if defined(__x86_64__)
  EXPECT_NE(c.out.find("x32 -1 1\n"), std::string::npos) << c.out;
  if (c.out.find("i386") == std::string::npos) {
    // No 32-bit calls on this system: the probe died at the call (under the address sanitizer, by its report).
    EXPECT_TRUE(c.result.exit->signal == SIGSEGV || c.err.find("SEGV") != std::string::npos) << c.err;
  } else {
    EXPECT_NE(c.out.find("i386 -1\n"), std::string::npos) << c.out;
  }
#endif
}
