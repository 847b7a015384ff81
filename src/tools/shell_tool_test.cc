#include "tools/shell_tool.h"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <sys/prctl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/command_fence.h"
#include "platform/command_scopes.h"
#include "support/process_probe.h"
#include "platform/random.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {
ToolOutput run(std::string_view command, std::uint64_t timeout_ms = 20'000,
               std::optional<std::string> workdir = std::nullopt, Cancel cancel = Cancel()) {
  return shell_run(command, timeout_ms, workdir, cancel);
}
}  // namespace

TEST(ShellTimeout, ReadsTheArgument) {
  struct Case {
    const char* input;
    std::uint64_t ms;
  } cases[] = {{"{}", 120000}, {R"({"timeout_ms":1})", 1000}, {R"({"timeout_ms":1500})", 1500},
               {R"({"timeout_ms":10000000})", 600000}, {R"({"timeout_ms":-5})", 120000}, {R"({"timeout_ms":2.5})", 120000}};
  for (const Case& c : cases) EXPECT_EQ(shell_timeout_ms(Json::parse(c.input)), c.ms) << c.input;
}

TEST(ShellClip, KeepsHeadAndTailOnCharacterBoundaries) {
  EXPECT_EQ(shell_output_clip(std::string(30000, 'a')), std::string(30000, 'a'));
  std::string over(30001, 'a');
  EXPECT_EQ(shell_output_clip(over), std::string(20000, 'a') + "\n… (1 bytes omitted) …\n" + std::string(10000, 'a'));
  // "é" over bytes 19999-20000 and over the tail's first byte: both stay whole, outside the kept parts.
  std::string text = std::string(19999, 'a') + "é" + std::string(15000, 'b');
  std::size_t tail_start = text.size() - 10000;
  text.replace(tail_start - 1, 2, "é");
  std::string clipped = shell_output_clip(text);
  EXPECT_TRUE(clipped.starts_with(std::string(19999, 'a') + "\n… (")) << clipped.substr(19990, 30);
  EXPECT_TRUE(clipped.ends_with("\n" + std::string(10000 - 1, 'b'))) << "the tail starts after the cut character";
}

TEST(ShellRun, AssemblesOutputAndExitCodes) {
  struct Case {
    const char* command;
    const char* content;
    bool is_error;
  } cases[] = {
      {"true", "(no output)", false},
      {"exit 3", "(no output)\n[exit code 3]", true},
      {"echo ok; echo warn >&2", "ok\n[stderr]\nwarn", false},
      {"echo only >&2", "[stderr]\nonly", false},
      {"printf '  lead\\n\\n\\n'", "  lead", false},
      {"kill -9 $$", "(no output)\n[exit code signal]", true},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", false},
      {"  echo spaced  ", "spaced", false},
  };
  for (const Case& c : cases) {
    ToolOutput out = run(c.command);
    EXPECT_EQ(out.content, c.content) << c.command;
    EXPECT_EQ(out.is_error, c.is_error) << c.command;
  }
  TempDir dir;
  EXPECT_EQ(run("pwd", 20'000, dir.path().string()).content, dir.path().string());
  ToolOutput missing = run("pwd", 20'000, (dir.path() / "gone").string());
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.content.starts_with("Failed to start bash: ")) << missing.content;
}

// Output far beyond the clip is kept only in part while it streams, and the result is the same clip as
// that of the whole text.
TEST(ShellRun, HugeOutputIsClippedFromBoundedParts) {
  ToolOutput out = run("head -c 50000000 /dev/zero | tr '\\0' 'x'; echo; echo tail-marker >&2");
  EXPECT_FALSE(out.is_error);
  std::string whole_clip_start = std::string(20000, 'x') + "\n… (";
  EXPECT_TRUE(out.content.starts_with(whole_clip_start));
  EXPECT_TRUE(out.content.ends_with("x\n[stderr]\ntail-marker")) << out.content.substr(out.content.size() - 40);
  std::string expected_omitted = std::to_string(50000000 + std::string("\n[stderr]\ntail-marker").size() - 30000);
  EXPECT_NE(out.content.find("… (" + expected_omitted + " bytes omitted) …"), std::string::npos);

  OutputCapture small_out, small_err;
  small_out.append(std::string(70000, 'a'));
  small_out.append(std::string(70000, 'b'));
  EXPECT_EQ(shell_output_text(small_out, small_err),
            shell_output_clip(std::string(70000, 'a') + std::string(70000, 'b')));
}

// White space at the end of a stream is dropped from the text, however much of it there is: it neither
// hides the real end of the output nor turns a blank output into something.
TEST(ShellRun, TrailingWhiteSpaceOfAnySizeIsDropped) {
  EXPECT_EQ(run("head -c 200000 /dev/zero | tr '\\0' ' '").content, "(no output)");
  EXPECT_EQ(run("printf 'x\\n'; head -c 300000 /dev/zero | tr '\\0' '\\n'").content, "x");
  ToolOutput big = run("head -c 100000 /dev/zero | tr '\\0' 'a'; echo the-end; head -c 300000 /dev/zero | tr '\\0' ' '");
  EXPECT_TRUE(big.content.ends_with("aaathe-end")) << big.content.substr(big.content.size() - 40);
  EXPECT_NE(big.content.find("… (70007 bytes omitted) …"), std::string::npos);

  // Fed in pieces, the capture gives the same text as the whole stream would.
  std::string whole = std::string(70000, 'a') + std::string(200000, '\n') + "b" + std::string(150000, ' ');
  OutputCapture pieces, none;
  for (std::size_t at = 0; at < whole.size(); at += 4096) pieces.append(std::string_view(whole).substr(at, 4096));
  std::string expected = std::string(70000, 'a') + std::string(200000, '\n') + "b";
  EXPECT_EQ(shell_output_text(pieces, none), shell_output_clip(expected));
}

TEST(ShellRun, TimeOutAndCancelKillTheCommandsChildren) {
  TempDir dir;
  std::string pid_file = (dir.path() / "pid").string();
  std::string command = "sleep 300 & echo $! > " + pid_file + "; wait";
  // Long enough for a loaded machine to start the shell and write the pid before the time-out.
  ToolOutput timed = run(command, 5000);
  EXPECT_EQ(timed.content, "Timed out after 5 s and was stopped");
  EXPECT_TRUE(timed.is_error);
  const std::string first_text = run("cat " + pid_file).content;
  ASSERT_FALSE(first_text.empty()) << "the command never started its child";
  pid_t first = std::stoi(first_text);
  EXPECT_TRUE(process_wait_gone(first));

  Cancel cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && run("cat " + pid_file).content == std::to_string(first); ++i) std::this_thread::sleep_for(10ms);
    cancel.cancel();
  });
  ToolOutput cancelled = run(command, 600'000, std::nullopt, cancel);
  canceller.join();
  EXPECT_EQ(cancelled.content, "Cancelled");
  const std::string second_text = run("cat " + pid_file).content;
  ASSERT_FALSE(second_text.empty());
  pid_t second = std::stoi(second_text);
  EXPECT_NE(second, first);
  EXPECT_TRUE(process_wait_gone(second));
}

// The program's keys sit in a keyring that every process of the user can reach (the user keyring); here
// a keyring of the test's own, opened to the user the same way. No command reaches it, by the keyctl
// program or by a raw system call, however it would write the value out.
TEST(ShellRun, CommandsCannotReachTheKeyStore) {
  const key_serial_t ring = add_key("keyring", "shell-tool-test", nullptr, 0, KEY_SPEC_PROCESS_KEYRING);
  ASSERT_GE(ring, 0);
  ASSERT_EQ(keyctl_setperm(ring, KEY_POS_ALL | KEY_USR_ALL), 0);
  const std::string secret = "sk-shell-" + uuid_v4();
  const std::string description = "io.kestrova.agent.desktop:openai-api-key";
  const key_serial_t key = add_key("user", description.c_str(), secret.data(), secret.size(), ring);
  ASSERT_GE(key, 0);
  ASSERT_EQ(keyctl_setperm(key, KEY_POS_ALL | KEY_USR_ALL), 0);
  std::string reversed = secret, upper = secret;
  std::reverse(reversed.begin(), reversed.end());
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  const std::string raw_read = fmt::format(
      "python3 -c 'import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "buf = ctypes.create_string_buffer(256)\n"
      "n = libc.syscall(250, 11, {}, buf, 256)\n"
      "print(n, os.strerror(ctypes.get_errno()), buf.value.decode()[::-1])'",
      key);
  const std::string commands[] = {
      fmt::format("keyctl print {} | tr a-z A-Z", key),
      fmt::format("keyctl pipe {} | tr a-z A-Z", key),
      fmt::format("keyctl link {} @s; keyctl print $(keyctl search @s user {}) | tr a-z A-Z", ring, description),
      fmt::format("keyctl add user {} stolen @s", description),
      fmt::format("keyctl request user {}", description),
      raw_read,
  };
  for (const std::string& command : commands) {
    ToolOutput out = run(command);
    EXPECT_EQ(out.content.find(secret), std::string::npos) << command << "\n" << out.content;
    EXPECT_EQ(out.content.find(reversed), std::string::npos) << command << "\n" << out.content;
    EXPECT_EQ(out.content.find(upper), std::string::npos) << command << "\n" << out.content;
    EXPECT_NE(out.content.find("Operation not permitted"), std::string::npos) << command << "\n" << out.content;
  }
  EXPECT_EQ(run(raw_read).content, "-1 Operation not permitted");
  // Nor by the program's memory: it is closed to the user's other processes once it has started a child.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  // The program itself still reads its keys.
  char* value = nullptr;
  ASSERT_EQ(keyctl_read_alloc(key, reinterpret_cast<void**>(&value)), static_cast<long>(secret.size()));
  EXPECT_EQ(std::string(value, secret.size()), secret);
  std::free(value);
  keyctl_clear(ring);
  keyctl_unlink(ring, KEY_SPEC_PROCESS_KEYRING);
}

// What a command leaves running, however it detached, ends when the command ends.
TEST(ShellRun, WhatACommandLeavesRunningEndsWithIt) {
  TempDir dir;
  int n = 0;
  const auto file = dir.path() / "pid";
  for (const std::string& command : detaching_commands(file.string())) {
    std::filesystem::remove(file);
    ToolOutput out = run(command);
    EXPECT_FALSE(out.is_error) << command << "\n" << out.content;
    const pid_t left = pid_in_file(file);
    ASSERT_GT(left, 0) << command;
    EXPECT_TRUE(process_wait_gone(left)) << "form " << n << " outlived its command: " << command;
    ++n;
  }
}

// What a command leaves running without the program's mark (started without the environment, or erasing
// it in memory) ends with the command too: it cannot leave the command's control group.
TEST(ShellRun, WhatACommandLeavesRunningWithoutItsMarkEndsWithIt) {
  if (!command_scope_base()) GTEST_SKIP() << "no control group of our own to make command groups in";
  TempDir dir;
  const auto file = dir.path() / "pid";
  for (const std::string& command : mark_hiding_commands(file.string())) {
    std::filesystem::remove(file);
    ToolOutput out = run(command);
    EXPECT_FALSE(out.is_error) << command << "\n" << out.content;
    const pid_t left = pid_in_file(file);
    ASSERT_GT(left, 0) << command;
    EXPECT_TRUE(process_wait_gone(left)) << "outlived its command: " << command;
  }
}

// A fenced command moves and links files between folders as it would in a terminal (what build tools and
// git do: write in one folder, then rename or link into another), while its control group stays its own
// whatever road leads to the control group files.
TEST(ShellRun, AFencedCommandMovesFilesBetweenFoldersButStaysInItsGroup) {
  if (!command_scope_base() || !command_fence_ruleset())
    GTEST_SKIP() << "no command fence here: no control group of our own, or no Landlock of version 2 or later";
  TempDir dir;
  struct Case {
    const char* what;
    std::string command;
    const char* output;
  } moves[] = {
      {"link", "echo f > a/f && ln a/f b/f && cat b/f", "f"},
      {"rename", "echo h > a/h && /usr/bin/python3 -c 'import os; os.rename(\"a/h\", \"b/h\")' && cat b/h", "h"},
      {"replace", "echo new > a/r && echo old > b/r && /usr/bin/python3 -c 'import os; os.replace(\"a/r\", \"b/r\")' && cat b/r",
       "new"},
      {"write, then rename into place",
       "mkdir -p build/tmp out && printf built > build/tmp/o.part && "
       "/usr/bin/python3 -c 'import os; os.rename(\"build/tmp/o.part\", \"out/o\")' && cat out/o",
       "built"},
      {"a folder moved", "mkdir -p a/d && echo d > a/d/x && /usr/bin/python3 -c 'import os; os.rename(\"a/d\", \"b/d\")' && cat b/d/x",
       "d"},
      {"git", "git init -q repo && cd repo && echo x > f && git add f && "
              "git -c user.name=t -c user.email=t@localhost commit -qm one && git gc -q && git log --format=%s", "one"},
  };
  int n = 0;
  for (const Case& c : moves) {
    const auto workdir = dir.path() / std::to_string(n++);
    std::filesystem::create_directories(workdir / "a");
    std::filesystem::create_directories(workdir / "b");
    ToolOutput out = run(c.command, 20'000, workdir.string());
    EXPECT_FALSE(out.is_error) << c.what << "\n" << out.content;
    EXPECT_EQ(out.content, c.output) << c.what;
  }

  // Writing our group's "cgroup.procs" would take the command out of its own; neither straight nor by a
  // link, a move of the file or of its own group's folder into a folder it may write.
  const std::string base = command_scope_base()->string();
  const std::string own = fmt::format("\"{}/$(sed -n 's|^0::.*/||p' /proc/$$/cgroup)\"", base);
  const std::string procs = fmt::format("\"{}/cgroup.procs\"", base);
  const std::string escapes[] = {
      fmt::format("echo $$ > {}", procs),
      fmt::format("ln {} p && echo $$ > p", procs),
      fmt::format("/usr/bin/python3 -c 'import os, sys; os.rename(sys.argv[1], \"p\")' {} && echo $$ > p", procs),
      fmt::format("/usr/bin/python3 -c 'import os, sys; os.rename(sys.argv[1], \"g\")' {} && echo $$ > {}", own, procs),
  };
  for (const std::string& escape : escapes) {
    ToolOutput out = run(fmt::format("({}) 2>/dev/null; sed -n 's|^0::.*/||p' /proc/$$/cgroup", escape), 20'000, dir.path().string());
    EXPECT_TRUE(out.content.starts_with("corvane-")) << escape << "\n" << out.content;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p")) << escape;
  }
}
