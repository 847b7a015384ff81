#include "platform/child_groups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/command_scopes.h"
#include "platform/process.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The start time of a process, in clock ticks since boot (field 22 of its stat line).
std::string start_time(pid_t pid) {
  std::string line = read_text(fmt::format("/proc/{}/stat", pid));
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) rest >> field;
  return field;
}

std::string boot() {
  std::string id = read_text("/proc/sys/kernel/random/boot_id");
  return id.substr(0, id.find('\n'));
}

ChildProcess sleeper(bool recorded = false) {
  ProcessSpec spec{.program = "/bin/sleep", .args = {"300"}, .out = StdioMode::Null, .err = StdioMode::Null};
  spec.recorded = recorded;
  auto child = process_spawn(spec);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

// A process id that no process has: a child that has ended and was reaped.
pid_t gone_pid() {
  auto child = process_spawn(ProcessSpec{.program = "/bin/true", .out = StdioMode::Null, .err = StdioMode::Null});
  pid_t pid = child->pid();
  child->wait();
  return pid;
}
}  // namespace

TEST(ChildGroups, ARecordLivesAsLongAsItsChildIsNotReaped) {
  TempDir dir;
  child_groups_folder_set(dir.path() / "groups");
  ChildProcess child = sleeper(true);
  const auto record = dir.path() / "groups" / std::to_string(child.pid());
  ASSERT_TRUE(std::filesystem::exists(record));
  EXPECT_EQ(read_text(record), fmt::format("{} {} {} {}\n", boot(), ::getpid(), start_time(::getpid()),
                                           start_time(child.pid())));
  child.kill_group();
  child.wait();
  EXPECT_FALSE(std::filesystem::exists(record));
  // Children that ask for no record leave none.
  ChildProcess plain = sleeper();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "groups" / std::to_string(plain.pid())));
  child_groups_folder_set({});
}

// The record is on disk before the command runs its first line, so a program killed at any moment after a
// start leaves no command that a later start does not know of; a program that never starts leaves none.
TEST(ChildGroups, TheRecordIsWrittenBeforeTheCommandRuns) {
  TempDir dir;
  const auto folder = dir.path() / "groups";
  child_groups_folder_set(folder);
  for (int round = 0; round < 20; ++round) {
    ProcessSpec spec{.program = "/bin/sh",
                     .args = {"-c", R"(if [ -e "$0/$$" ]; then echo recorded; else echo missing; fi)", folder.string()},
                     .err = StdioMode::Null};
    spec.recorded = true;
    auto child = process_spawn(spec);
    ASSERT_TRUE(child) << child.error().message;
    std::string out;
    PumpOptions options;
    options.on_stdout = [&](std::string_view chunk) { out += chunk; };
    PumpResult result = process_pump(*child, options);
    ASSERT_EQ(result.end, PumpEnd::Exited);
    EXPECT_EQ(out, "recorded\n") << "round " << round;
  }
  auto missing = process_spawn(ProcessSpec{.program = (dir.path() / "no-such-program").string(), .recorded = true});
  EXPECT_FALSE(missing);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  child_groups_folder_set({});
}

// Only a group left by a program that has ended, in this boot, whose first process is still the one
// recorded, is killed; every other record is forgotten (or kept, while its program runs).
TEST(ChildGroups, AStartKillsOnlyWhatADeadProgramLeft) {
  TempDir dir;
  const auto folder = dir.path() / "groups";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* what;
    bool owner_alive;
    bool same_boot;
    bool same_leader;
    bool killed;
    bool record_kept;
  } cases[] = {
      {"left by a dead program", false, true, true, true, false},
      {"its program still runs", true, true, true, false, true},
      {"from before a restart", false, false, true, false, false},
      {"number taken by another process", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child = sleeper();
    const pid_t owner = c.owner_alive ? ::getpid() : gone_pid();
    const std::string owner_start = c.owner_alive ? start_time(owner) : "1";
    const std::string leader_start = c.same_leader ? start_time(child.pid()) : "2";
    const auto record = folder / std::to_string(child.pid());
    std::ofstream(record) << fmt::format("{} {} {} {}\n", c.same_boot ? boot() : "another-boot", owner, owner_start,
                                         leader_start);
    EXPECT_EQ(child_groups_kill_left(folder), c.killed ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(record), c.record_kept);
    if (c.killed) {
      EXPECT_EQ(child.wait().signal, SIGKILL);
    } else {
      EXPECT_FALSE(child.has_exited());
      std::filesystem::remove(record);
    }
  }
  std::ofstream(folder / "123") << "not a record";
  EXPECT_EQ(child_groups_kill_left(folder), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A command's control group holds what it left without the program's mark; a start after the program
// died ends the groups recorded by a program that is gone, and only those that are ours.
TEST(ChildGroups, AStartEndsTheCommandGroupsOfAGoneProgram) {
  if (!command_scope_base()) GTEST_SKIP() << "no control group of our own to make command groups in";
  TempDir dir;
  const auto folder = dir.path() / "groups";
  const auto scopes = dir.path() / "command-scopes";
  child_groups_folder_set(folder);
  const auto file = dir.path() / "pid";
  ProcessSpec spec{.program = "/bin/sh",
                   .args = {"-c", fmt::format("env -i /bin/sleep 300 >/dev/null 2>&1 & echo $! > {}; exec sleep 300", file.string())},
                   .out = StdioMode::Null, .err = StdioMode::Null};
  spec.recorded = true;
  auto child = process_spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  for (int i = 0; i < 1000 && pid_in_file(file) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t hidden = pid_in_file(file);
  ASSERT_GT(hidden, 0);
  std::vector<std::filesystem::path> records;
  for (const auto& entry : std::filesystem::directory_iterator(scopes)) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  std::istringstream fields(read_text(records[0]));
  std::string owner, owner_start, group;
  fields >> owner >> owner_start >> group;
  EXPECT_EQ(owner, std::to_string(::getpid()));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(group) / "cgroup.procs"));

  // While its program runs, a group stays; a record that names no group of ours is only forgotten.
  EXPECT_EQ(child_groups_kill_left(folder), 0u);
  EXPECT_TRUE(process_alive(hidden));
  std::ofstream(scopes / "corvane-other") << fmt::format("{} 1 {}\n", gone_pid(), command_scope_base()->string());
  std::ofstream(scopes / "not-a-record") << "x";
  // The program is gone: its group ends, with what hid in it.
  std::ofstream(records[0]) << fmt::format("{} 1 {}\n", gone_pid(), group);
  EXPECT_EQ(child_groups_kill_left(folder), 1u);
  EXPECT_TRUE(process_wait_gone(hidden));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(group));
  EXPECT_TRUE(std::filesystem::is_empty(scopes));
  EXPECT_TRUE(std::filesystem::exists(*command_scope_base() / "cgroup.procs")) << "our own group is untouched";
  child_groups_folder_set({});
}
