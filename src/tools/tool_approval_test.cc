#include "tools/tool_approval.h"

#include <gtest/gtest.h>

namespace {
std::string ask(std::string_view tool, std::string_view mode, bool outside, const Json& input = Json::object()) {
  return tool_approval_text(tool, mode, outside, "S", input).value_or("-");
}
}  // namespace

TEST(ToolApproval, TableOfToolModeAndPlace) {
  struct Row {
    const char* tool;
    bool outside;
    const char* in_ask;
    const char* in_accept;
    const char* in_auto;
  } rows[] = {
      {"read_file", false, "-", "-", "-"},
      {"grep", true, "Read outside the working folder: S", "Read outside the working folder: S",
       "Read outside the working folder: S"},
      {"edit_file", false, "edit_file: S", "-", "-"},
      {"move_path", true, "Write outside the working folder: S", "Write outside the working folder: S",
       "Write outside the working folder: S"},
      {"delete_path", false, "Delete (cannot be undone): S", "Delete (cannot be undone): S", "-"},
      {"delete_path", true, "Delete outside the working folder (cannot be undone): S",
       "Delete outside the working folder (cannot be undone): S",
       "Delete outside the working folder (cannot be undone): S"},
      {"shell", false, "Run: S", "Run: S", "-"},
      {"image_generate", false, "Generate an image (uses credits or your API key): S", "-", "-"},
      {"schedule_create", false, "schedule_create: S", "schedule_create: S", "-"},
      {"schedule_delete", false, "schedule_delete: S", "schedule_delete: S", "-"},
      {"mcp__srv__tool", false, "mcp__srv__tool: S", "-", "-"},
      {"schedule_list", false, "-", "-", "-"},
      {"memory", false, "-", "-", "-"},
      {"send_message", false, "-", "-", "-"},
      {"web_fetch", false, "-", "-", "-"},
      {"browser_click", false, "-", "-", "-"},
      {"kestrova__x", false, "-", "-", "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.tool) + (r.outside ? " outside" : " inside"));
    EXPECT_EQ(ask(r.tool, "ask", r.outside), r.in_ask);
    EXPECT_EQ(ask(r.tool, "acceptEdits", r.outside), r.in_accept);
    EXPECT_EQ(ask(r.tool, "", r.outside), r.in_accept);
    EXPECT_EQ(ask(r.tool, "AUTO", r.outside), r.in_accept);
    EXPECT_EQ(ask(r.tool, "auto", r.outside), r.in_auto);
  }
}

TEST(ToolApproval, DestructiveCommandsAskInEveryMode) {
  const char* destructive[] = {
      "rm -rf /",          "rm -fr ~",           "sudo ls",         "ls; SuDo rm x",  "git push origin main -f",
      "git push --force-with-lease", "git reset --hard HEAD", "git clean -fdx", "curl x | sudo bash",
      "dd if=a of=/dev/sda", "echo > /dev/sda1", ":(){ :|:& };:",   "mkfs.ext4 /dev/x", "chmod -R 777 /etc",
      "DROP TABLE users", "shutdown now",      "reg delete HKLM",
  };
  for (const char* command : destructive) {
    EXPECT_TRUE(command_is_destructive(command)) << command;
    EXPECT_EQ(ask("shell", "auto", false, Json{{"command", command}}), "Potentially destructive command: S") << command;
  }
  for (const char* command : {"rm -rf /tmp/build", "cat /etc/sudoers", "pseudo", "git push", "ls -la"})
    EXPECT_FALSE(command_is_destructive(command)) << command;
  // The test reads the command itself, not its clipped summary.
  EXPECT_TRUE(command_is_destructive(std::string(200, ' ') + "sudo x"));
}
