#include "tools/background_shell.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/child_groups.h"
#include "platform/command_scopes.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "tools/file_edit_tools.h"

using namespace std::chrono_literals;

namespace {
std::string start(std::string_view command) {
  auto id = shell_background_start(command, std::nullopt);
  EXPECT_TRUE(id) << id.error();
  return id.value_or("");
}

// Polls the process's status until it has exited or left the registry (bounded); its output is not read
// on the way.
bool wait_exited(const std::string& id) {
  for (int i = 0; i < 1000; ++i) {
    std::string list = shell_output_list();
    if (list.find(id + " | exited") != std::string::npos || list.find(id) == std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class BackgroundShell : public testing::Test {
 protected:
  void TearDown() override {
    background_processes_kill_all();
    // Read every entry to its end so that later starts prune them.
    for (const std::string& id : started) {
      wait_exited(id);
      (void)shell_output(id, false);
    }
  }
  std::string start_tracked(std::string_view command) {
    started.push_back(start(command));
    return started.back();
  }
  std::vector<std::string> started;
};
}  // namespace

TEST_F(BackgroundShell, LifecycleOfOutputStatusAndList) {
  std::string id = start_tracked("echo one; echo two >&2; printf 'bad \\377 byte\\nthree'; exit 2");
  EXPECT_TRUE(std::regex_match(id, std::regex("bg[0-9a-f]{8}"))) << id;
  EXPECT_EQ(*shell_background_started(id),
            "Started in the background as " + id + ". Read its output with shell_output (id " + id + "); stop it with shell_kill.");
  ASSERT_TRUE(wait_exited(id));
  std::string first = *shell_output(id, false);
  EXPECT_TRUE(first.starts_with("[" + id + "] echo one; echo two >&2;")) << first;
  EXPECT_NE(first.find("(exited with code 2)\n"), std::string::npos) << first;
  for (const char* part : {"one\n", "[stderr] two\n", "bad \xEF\xBF\xBD byte\n", "three\n"})
    EXPECT_NE(first.find(part), std::string::npos) << part << " in " << first;
  EXPECT_TRUE(shell_output(id, false)->ends_with("\n(no new output)"));
  EXPECT_NE(shell_output(id, true)->find("three"), std::string::npos);
  EXPECT_NE(shell_output_list().find(id + " | exited 2 | echo one"), std::string::npos);

  EXPECT_EQ(shell_output("bgnothing", false).error(),
            "No background process bgnothing. Use shell_output without an id to list them.");
  EXPECT_EQ(shell_kill("bgnothing").error(), "No background process bgnothing");
}

TEST_F(BackgroundShell, KillStopsTheWholeGroup) {
  TempDir dir;
  std::string pid_file = (dir.path() / "pid").string();
  std::string id = start_tracked("sleep 300 & echo $! > " + pid_file + "; echo up; wait");
  for (int i = 0; i < 1000 && shell_output(id, true)->find("up") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  std::string pid_text = file_read_bytes(pid_file).value_or("0");
  pid_t grandchild = std::stoi(pid_text);
  EXPECT_EQ(*shell_kill(id), "Stopping " + id + " (sleep 300 & echo $! > " + pid_file + "; echo up; wait)");
  ASSERT_TRUE(wait_exited(id));
  EXPECT_NE(shell_output(id, false)->find("(exited with code -1)"), std::string::npos);
  EXPECT_TRUE(process_wait_gone(grandchild)) << "the command's own child survived shell_kill";
}

// The pid that the command printed on a line of its own.
pid_t printed_pid(const std::string& id) {
  for (int i = 0; i < 1000; ++i) {
    std::smatch found;
    std::string text = *shell_output(id, true);
    if (std::regex_search(text, found, std::regex("\n([0-9]+)\n"))) return std::stoi(found[1]);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A command that puts a process in the background ends at once, and the shell with it; the process it left
// still belongs to the entry's group, and stopping the entry, pruning it or the application's exit ends it.
TEST_F(BackgroundShell, ProcessesLeftByAnEndedShellStayAddressable) {
  enum class Stop { Kill, Prune, Exit };
  struct Case {
    const char* command;
    Stop stop;
  } cases[] = {
      {"nohup sleep 300 & echo $!", Stop::Kill},                  // keeps the output pipes open
      {"sleep 300 >/dev/null 2>&1 & echo $!", Stop::Kill},        // closes them: the shell is all that ends
      {"nohup sleep 300 >/dev/null 2>&1 & echo $!", Stop::Prune},
      {"sleep 300 >/dev/null 2>&1 & echo $!", Stop::Exit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string id = start_tracked(c.command);
    ASSERT_TRUE(wait_exited(id));
    pid_t left = printed_pid(id);
    ASSERT_GT(left, 0);
    EXPECT_NE(shell_output(id, false)->find("(exited with code 0)"), std::string::npos);
    // The shell has ended and was told about, but its group is still there.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process_alive(left));
    switch (c.stop) {
      case Stop::Kill:
        EXPECT_TRUE(shell_kill(id));
        break;
      case Stop::Prune:
        start_tracked("true");  // the entry was read to its end: this start prunes it
        EXPECT_EQ(shell_output_list().find(id), std::string::npos);
        break;
      case Stop::Exit:
        background_processes_kill_all();
        break;
    }
    EXPECT_TRUE(process_wait_gone(left)) << "a process the command left behind survived";
  }
}

TEST_F(BackgroundShell, KeepsTheLatestOutputAndPrunesReadEntries) {
  std::string id = start_tracked("for i in $(seq 1 30000); do echo line-$i-xxxxxxxx; done; echo done");
  ASSERT_TRUE(wait_exited(id));
  std::string all = *shell_output(id, true);
  EXPECT_NE(all.find("bytes omitted"), std::string::npos);
  EXPECT_TRUE(all.ends_with("line-30000-xxxxxxxx\ndone\n")) << all.substr(all.size() - 50);

  std::string unread = start_tracked("echo left");
  ASSERT_TRUE(wait_exited(unread));
  std::string read = start_tracked("echo gone");
  ASSERT_TRUE(wait_exited(read));
  (void)shell_output(read, false);
  std::string next = start_tracked("true");
  std::string list = shell_output_list();
  EXPECT_EQ(list.find(read), std::string::npos) << list;
  EXPECT_NE(list.find(unread), std::string::npos) << list;
}

TEST_F(BackgroundShell, AtMostSixteenRunAtOnce) {
  for (int i = 0; i < 16; ++i) start_tracked("sleep 300");
  auto refused = shell_background_start("sleep 300", std::nullopt);
  EXPECT_EQ(refused.error(), "16 background processes are already running; stop one with shell_kill");
  ASSERT_TRUE(shell_kill(started.front()));
  ASSERT_TRUE(wait_exited(started.front()));
  start_tracked("true");
}

// What a background command leaves running, however it detached, lives on after the shell has ended and
// ends with shell_kill or with the application's exit.
TEST_F(BackgroundShell, DetachedLeftoversEndWithKillOrExit) {
  TempDir dir;
  const auto file = dir.path() / "pid";
  for (bool at_exit : {false, true}) {
    for (const std::string& command : detaching_commands(file.string())) {
      SCOPED_TRACE(command);
      std::filesystem::remove(file);
      std::string id = start_tracked(command);
      ASSERT_TRUE(wait_exited(id));
      const pid_t left = pid_in_file(file);
      ASSERT_GT(left, 0);
      EXPECT_TRUE(process_alive(left)) << "ended with its shell";
      if (at_exit) {
        // What the application's exit does for commands (the whole exit cleanup would also close the
        // browser slot for the later tests of this process).
        background_processes_kill_all();
        child_tags_kill_all();
      } else {
        EXPECT_TRUE(shell_kill(id));
      }
      EXPECT_TRUE(process_wait_gone(left)) << (at_exit ? "outlived the exit" : "outlived shell_kill");
    }
  }
}

// What a background command leaves running without the program's mark ends with shell_kill where the
// command has a control group of its own, and with the application's exit in any case: the program is the
// subreaper of all it starts, and its exit ends every process below it.
TEST_F(BackgroundShell, LeftoversWithoutTheirMarkEndWithKillOrExit) {
  TempDir dir;
  const auto file = dir.path() / "pid";
  for (bool at_exit : {false, true}) {
    if (!at_exit && !command_scope_base()) continue;
    for (const std::string& command : mark_hiding_commands(file.string())) {
      SCOPED_TRACE(command);
      std::filesystem::remove(file);
      std::string id = start_tracked(command);
      ASSERT_TRUE(wait_exited(id));
      const pid_t left = pid_in_file(file);
      ASSERT_GT(left, 0);
      EXPECT_TRUE(process_alive(left)) << "ended with its shell";
      if (at_exit) {
        background_processes_kill_all();
        child_tags_kill_all();
        child_descendants_kill_all();
      } else {
        EXPECT_TRUE(shell_kill(id));
      }
      EXPECT_TRUE(process_wait_gone(left)) << (at_exit ? "outlived the exit" : "outlived shell_kill");
    }
  }
}
