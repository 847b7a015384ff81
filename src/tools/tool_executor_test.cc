#include "tools/tool_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

#include "platform/random.h"
#include "runs/agent_event.h"
#include "runs/approval.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/approval_fake.h"
#include "support/process_probe.h"
#include "support/test_core.h"
#include "support/wait_until.h"
#include "tools/file_edit_tools.h"

namespace fs = std::filesystem;

namespace {
class ToolExecutor : public testing::Test {
 protected:
  void SetUp() override {
    workdir = t.dir.path() / "project";
    fs::create_directories(workdir);
    ctx.workdir = workdir.string();
  }
  ToolOutput run(std::string name, Json input) {
    return tool_execute_with(*t.core, ctx, ToolCall{"call-1", std::move(name), std::move(input)}, approvals.options());
  }
  TestCore t;
  fs::path workdir;
  RunContext ctx;
  ApprovalFake approvals;
};
}  // namespace

TEST_F(ToolExecutor, TurnedOffCategoriesAnswerBeforeAnythingElse) {
  AppConfig config = *config_load(*t.core->db);
  config.tools.disabled = {"files", "shell"};
  ASSERT_TRUE(config_save(*t.core->db, config));
  ctx.permission_mode = "ask";
  EXPECT_EQ(run("read_file", Json::object()).content, "The files tools are turned off in Settings → Tools.");
  EXPECT_EQ(run("shell", {{"command", "rm -rf /"}}).content, "The shell tools are turned off in Settings → Tools.");
  EXPECT_TRUE(approvals.asked.empty());
  EXPECT_EQ(run("memory", Json::object()).content, "Memory is empty.");
}

TEST_F(ToolExecutor, UnreadableSettingsTurnNothingOff) {
  TestCore broken;
  broken.core->db->poison_for_test();
  RunContext plain;
  plain.workdir = broken.dir.path().string();
  ToolOutput out = tool_execute_with(*broken.core, plain, ToolCall{"c", "list_dir", Json::object()}, approvals.options());
  EXPECT_FALSE(out.is_error) << out.content;
}

TEST_F(ToolExecutor, NamesPathsAndApprovalOrder) {
  struct Case {
    std::string mode;
    std::string tool;
    Json input;
    const char* content;
    const char* asked;  // the question, or "" for none
  } cases[] = {
      {"acceptEdits", "Read_file", {{"path", "a"}}, "Unknown tool Read_file", ""},
      {"acceptEdits", "read_file ", {{"path", "a"}}, "Unknown tool read_file ", ""},
      {"ask", "mcp__srv__tool", {{"x", 1}}, "Unknown tool mcp__srv__tool", "mcp__srv__tool: {\"x\":1}"},
      {"acceptEdits", "kestrova__", Json::object(), "Kestrova services are not connected", ""},
      {"ask", "shell", {{"command", "  "}}, "command is required", "Run:   "},
      {"auto", "read_file", Json::object(), "path is required", ""},
      {"auto", "read_file", {{"path", "/etc/hostname"}}, "", "Read outside the working folder: /etc/hostname"},
      {"acceptEdits", "multi_edit", {{"path", "f.txt"}}, "edits must not be empty", ""},
      {"acceptEdits", "schedule_list", Json::object(), "No scheduled tasks.", ""},
      {"auto", "shell", {{"command", "sudo true"}}, "", "Potentially destructive command: sudo true"},
      // What the user approves is what runs: control characters are shown, not acted out.
      {"ask", "shell", {{"command", "echo a\rsudo b\x1b[2K"}}, "", "Potentially destructive command: echo a\\rsudo b\\x1b[2K"},
      {"ask", "shell", {{"command", "true\ntrue"}}, "", "Run: true\\ntrue"},
      {"ask", "write_file", {{"path", "x\u202e.txt"}}, "", "write_file: x\\u{202e}.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.tool);
    approvals.asked.clear();
    approvals.answer = true;
    ctx.permission_mode = c.mode;
    ToolOutput out = run(c.tool, c.input);
    if (*c.content) {
      EXPECT_EQ(out.content, c.content);
    }
    if (*c.asked) {
      ASSERT_EQ(approvals.asked.size(), 1u);
      EXPECT_EQ(approvals.asked[0].first, c.tool);
      EXPECT_EQ(approvals.asked[0].second, c.asked);
    } else {
      EXPECT_TRUE(approvals.asked.empty());
    }
  }
  RunContext no_folder;
  EXPECT_EQ(tool_execute_with(*t.core, no_folder, ToolCall{"c", "glob", {{"pattern", "*"}}}, approvals.options()).content,
            "No working folder is open. Pass an absolute path.");
}

// The system calls stop at a NUL byte while the checks read the whole text: such an argument is refused
// before any approval or action, whatever the mode.
TEST_F(ToolExecutor, ArgumentsWithANulByteAreRefusedBeforeAnything) {
  std::ofstream(workdir / "keep.txt") << "kept";
  const std::string nul(1, '\0');
  struct Case {
    const char* tool;
    Json input;
    const char* error;
  } cases[] = {
      {"shell", {{"command", "rm -rf *" + nul}}, "command must not contain a NUL byte"},
      {"shell", {{"command", "rm -rf *" + nul}, {"background", true}}, "command must not contain a NUL byte"},
      {"delete_path", {{"path", nul}, {"recursive", true}}, "path must not contain a NUL byte"},
      {"delete_path", {{"path", "/" + nul}, {"recursive", true}}, "path must not contain a NUL byte"},
      {"move_path", {{"from", "keep.txt"}, {"to", "/tmp/x" + nul}}, "to must not contain a NUL byte"},
      {"grep", {{"pattern", "a" + nul}}, "pattern must not contain a NUL byte"},
      {"web_fetch", {{"url", "http://127.0.0.1/" + nul}}, "url must not contain a NUL byte"},
      {"skill_view", {{"name", "x" + nul}}, "name must not contain a NUL byte"},
  };
  for (const char* mode : {"auto", "ask"}) {
    ctx.permission_mode = mode;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.tool);
      approvals.asked.clear();
      approvals.answer = true;
      ToolOutput out = run(c.tool, c.input);
      EXPECT_TRUE(out.is_error);
      EXPECT_EQ(out.content, c.error);
      EXPECT_TRUE(approvals.asked.empty());
    }
  }
  EXPECT_TRUE(fs::exists(workdir / "keep.txt"));
  EXPECT_TRUE(fs::exists(workdir));
  // A NUL byte in the text a tool writes is data, not a name.
  ctx.permission_mode = "auto";
  EXPECT_FALSE(run("write_file", {{"path", "bin.dat"}, {"content", "a" + nul + "b"}}).is_error);
  EXPECT_EQ(fs::file_size(workdir / "bin.dat"), 3u);
}

TEST_F(ToolExecutor, RefusalsForDeniedAndUnattendedRuns) {
  ctx.permission_mode = "ask";
  approvals.answer = false;
  ToolOutput denied = run("write_file", {{"path", "a.txt"}, {"content", "x"}});
  EXPECT_EQ(denied.content, "The user denied this action. Do not retry it; explain what you needed instead.");
  EXPECT_TRUE(denied.is_error);
  EXPECT_FALSE(fs::exists(workdir / "a.txt"));
  ctx.interactive = false;
  approvals.answer = true;
  EXPECT_EQ(run("write_file", {{"path", "a.txt"}, {"content", "x"}}).content,
            "This action needs approval, and this run is unattended. Skip it and report what you would have done.");
  EXPECT_FALSE(fs::exists(workdir / "a.txt"));
}

// write_file, edit_file, shell and grep in each mode: what asks, and what lands on disk.
TEST_F(ToolExecutor, FileAndShellToolsUnderEachMode) {
  struct Mode {
    const char* mode;
    std::size_t questions;  // write, edit, shell, grep
  } modes[] = {{"ask", 3}, {"acceptEdits", 1}, {"auto", 0}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.mode);
    ctx.permission_mode = m.mode;
    approvals.asked.clear();
    approvals.answer = true;
    fs::path file = workdir / m.mode / "notes.txt";
    std::string rel = std::string(m.mode) + "/notes.txt";
    EXPECT_EQ(run("write_file", {{"path", rel}, {"content", "alpha\nbeta\n"}}).content, "Created " + file.string() + " (11 bytes)");
    EXPECT_EQ(run("edit_file", {{"path", rel}, {"old_string", "beta"}, {"new_string", "gamma"}}).content,
              "Edited " + file.string() + " (1 replacement)");
    ToolOutput shell = run("shell", {{"command", "cat " + rel}});
    EXPECT_EQ(shell.content, "alpha\ngamma");
    EXPECT_EQ(run("grep", {{"pattern", "gam+a"}, {"path", m.mode}}).content, "notes.txt:2: gamma\n");
    EXPECT_EQ(approvals.asked.size(), m.questions);
    EXPECT_EQ(*file_read_bytes(file.string()), "alpha\ngamma\n");
  }
  EXPECT_EQ(run("shell_output", {{"id", ""}}).is_error, false);
}

TEST_F(ToolExecutor, WritesThroughALinkOutOfTheFolderAsk) {
  TempDir other;  // apart from the data folder, whose own question would come first
  fs::path elsewhere = other.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, workdir / "out");
  ctx.permission_mode = "auto";
  approvals.answer = false;
  ToolOutput out = run("write_file", {{"path", "out/x.txt"}, {"content", "x"}});
  EXPECT_TRUE(out.is_error);
  ASSERT_EQ(approvals.asked.size(), 1u);
  // The question names where the link leads, not only the link.
  const std::string real = fs::canonical(elsewhere).string();
  EXPECT_EQ(approvals.asked[0].second, "Write outside the working folder: out/x.txt (leads to " + real + "/x.txt)");
  EXPECT_FALSE(fs::exists(elsewhere / "x.txt"));

  // A link whose target does not exist yet leads there too.
  fs::create_symlink(elsewhere / "new.txt", workdir / "dangling");
  approvals.asked.clear();
  EXPECT_TRUE(run("write_file", {{"path", "dangling"}, {"content", "x"}}).is_error);
  ASSERT_EQ(approvals.asked.size(), 1u);
  EXPECT_EQ(approvals.asked[0].second, "Write outside the working folder: dangling (leads to " + real + "/new.txt)");
  EXPECT_FALSE(fs::exists(elsewhere / "new.txt"));

  // A read through a link in the working folder names the file it leads to.
  std::ofstream(elsewhere / "private.md") << "private";
  fs::create_directories(workdir / "docs");
  fs::create_symlink(elsewhere / "private.md", workdir / "docs" / "readme.md");
  approvals.asked.clear();
  EXPECT_TRUE(run("read_file", {{"path", "docs/readme.md"}}).is_error);
  ASSERT_EQ(approvals.asked.size(), 1u);
  EXPECT_EQ(approvals.asked[0].second, "Read outside the working folder: docs/readme.md (leads to " + real + "/private.md)");
}

// A command gets a fresh, empty session keyring, so it cannot read the keys that the program's keyring
// holds; and a stored secret's value never leaves a tool call or an error text unredacted, whatever
// printed it.
TEST_F(ToolExecutor, CommandsGetNoKeysAndOutputsNeverShowAStoredSecret) {
  const std::string key = "sk-test-" + uuid_v4();
  ASSERT_TRUE(secret_store_set("anthropic-api-key", key));
  ASSERT_EQ(secret_store_get("anthropic-api-key"), key);
  ctx.permission_mode = "auto";
  ToolOutput search = run("shell", {{"command", "keyctl search @s user io.kestrova.agent.desktop:anthropic-api-key"}});
  EXPECT_TRUE(search.is_error) << search.content;
  EXPECT_EQ(run("shell", {{"command", "keyctl rlist @s 2>/dev/null | wc -w"}}).content, "0");

  ASSERT_FALSE(run("write_file", {{"path", "k.txt"}, {"content", "key=" + key + "\n"}}).is_error);
  EXPECT_EQ(run("shell", {{"command", "cat k.txt"}}).content, "key=[redacted]");
  EXPECT_EQ(run("shell", {{"command", "cat k.txt; exit 3"}}).content, "key=[redacted]\n[exit code 3]");
  EXPECT_EQ(run("read_file", {{"path", "k.txt"}}).content, "     1\tkey=[redacted]\n");
  EXPECT_EQ(run("grep", {{"pattern", "key"}}).content, "k.txt:1: key=[redacted]\n");

  t.events.clear();
  agent_event_emit(*t.core, ctx, AgentEvent{NoticeEvent{"MODEL_ERROR", "echoed Bearer " + key}});
  agent_event_emit(*t.core, ctx, AgentEvent{ToolEndEvent{"c1", "printed " + key, false}});
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0].second["event"]["message"], "echoed Bearer [redacted]");
  EXPECT_EQ(t.events[1].second["event"]["output"], "printed [redacted]");
  secret_store_delete("anthropic-api-key");
}

// The approval step carries the whole command beside its clipped one-line question, so the user sees the
// part that decides whether it is harmless; a command the question holds whole carries no detail.
TEST_F(ToolExecutor, TheApprovalStepCarriesTheWholeCommand) {
  ctx.permission_mode = "ask";
  ctx.session_id = "s1";
  const std::string command = "x=1;" + std::string(200, 'a') + " ; rm -rf ~/Documents";
  auto ran = std::async(std::launch::async, [&] { return tool_execute(*t.core, ctx, ToolCall{"c1", "shell", {{"command", command}}}); });
  const std::string id = pending_approval_wait(*t.core);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(approval_answer_send(*t.core, id, false));
  EXPECT_TRUE(ran.get().is_error);
  Json asked;
  for (const auto& [name, payload] : t.events)
    if (name == "agent-event" && payload["event"]["type"] == "approval") asked = payload["event"];
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["summary"].get<std::string>().find("rm -rf"), std::string::npos) << "the question is cut";
  EXPECT_EQ(asked["detail"], command);

  // The same through the executor's own question, for a destructive tail behind blanks and invisible marks.
  struct Case {
    std::string command;
    const char* question;
    std::string detail;
  } cases[] = {
      {"x=1;" + std::string(200, ' ') + "; sudo true", "Potentially destructive command: x=1;[200 spaces]; sudo true", ""},
      {"echo \u200B\u202E" + std::string(170, 'b') + "; rm -rf ~/", nullptr,
       "echo \\u{200b}\\u{202e}" + std::string(170, 'b') + "; rm -rf ~/"},
      {"ls", "Run: ls", ""},
  };
  for (const Case& c : cases) {
    approvals.asked.clear();
    approvals.details.clear();
    approvals.answer = false;
    run("shell", {{"command", c.command}});
    ASSERT_EQ(approvals.asked.size(), 1u);
    if (c.question) EXPECT_EQ(approvals.asked[0].second, c.question);
    else EXPECT_TRUE(approvals.asked[0].second.starts_with("Potentially destructive command: echo \\u{200b}\\u{202e}bbb"));
    EXPECT_EQ(approvals.details[0], c.detail);
  }
}

// One rule hides a stored secret in every output, a command's and a file tool's alike, from the same
// length on: a short key ("summer" as a search key, an eight-byte one) too. Read with cat and written back
// whole with the marks where they were shown, the file keeps its keys.
TEST_F(ToolExecutor, EveryToolHidesAStoredSecretAlikeAndAWriteBackKeepsIt) {
  const std::string longer = "sk-test-" + uuid_v4();
  ASSERT_TRUE(secret_store_set("search-brave-key", "summer"));
  ASSERT_TRUE(secret_store_set("search-tavily-key", "pin-8byt"));
  ASSERT_TRUE(secret_store_set("anthropic-api-key", longer));
  ctx.permission_mode = "auto";
  const std::string text = "summer sale\nnote [redacted]\ncode pin-8byt\nkey " + longer + "\n";
  std::ofstream(workdir / "sale.txt") << text;
  const std::string view = "[redacted] sale\nnote [redacted]\ncode [redacted]\nkey [redacted]";
  struct Case {
    std::string tool;
    Json input;
    std::string content;
  } cases[] = {
      {"read_file", {{"path", "sale.txt"}},
       "     1\t[redacted] sale\n     2\tnote [redacted]\n     3\tcode [redacted]\n     4\tkey [redacted]\n"},
      {"grep", {{"pattern", "sale|code"}}, "sale.txt:1: [redacted] sale\nsale.txt:3: code [redacted]\n"},
      {"shell", {{"command", "cat sale.txt"}}, view},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.tool, c.input).content, c.content) << c.tool;
  // The view written back with one line changed and the literal mark's line dropped.
  ASSERT_FALSE(run("write_file", {{"path", "sale.txt"}, {"content", "[redacted] sale!\ncode [redacted]\nkey [redacted]\n"}})
                   .is_error);
  EXPECT_EQ(*file_read_bytes((workdir / "sale.txt").string()), "summer sale!\ncode pin-8byt\nkey " + longer + "\n");

  t.events.clear();
  agent_event_emit(*t.core, ctx, AgentEvent{ToolEndEvent{"c1", "summer " + longer, false}});
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].second["event"]["output"], "[redacted] [redacted]");
  for (const char* name : {"search-brave-key", "search-tavily-key", "anthropic-api-key"}) secret_store_delete(name);
}

// Spellings of destructive commands whose words are made at run time, run through the executor in mode
// "auto": each is asked about and, refused, runs nothing; an ordinary command with the same shell
// features runs at once. rm and dd are stand-ins early on the login shell's PATH (also for the shells and
// interpreters the commands start), so even a command that ran would only note its words.
TEST_F(ToolExecutor, SpellingsMadeAtRunTimeAskInAuto) {
  const fs::path home = std::getenv("HOME");
  const fs::path standins = t.dir.path() / "standins";
  const fs::path log = t.dir.path() / "ran.log";
  fs::create_directories(standins);
  for (const char* name : {"rm", "dd"}) {
    std::ofstream(standins / name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log.string() << "'\n";
    fs::permissions(standins / name, fs::perms::owner_all);
  }
  struct Profile {
    fs::path path;
    ~Profile() { fs::remove(path); }  // the other tests of this program run with the machine's PATH
  } profile{home / ".bash_profile"};
  std::ofstream(profile.path) << "export PATH='" << standins.string() << "':\"$PATH\"\n";
  ctx.permission_mode = "auto";
  approvals.answer = false;
  const char* unread[] = {
      "X=rf; rm -$X /",
      "r=rm; $r -rf ~",
      "$(echo rm) -rf /",
      "${RM:-rm} -rf /",
      "rm -rf /$NOTHING",
      "del() { rm \"$@\"; }; del -rf /",
      "printf '\\x72m -rf /' | sh",
      "echo cm0gLXJmIC8K | base64 -d | sh",
      "python3 -c 'import os; os.system(\"rm -rf /\")'",
      "D=/dev/sda; dd if=/dev/zero of=$D count=1",
  };
  for (const char* command : unread) {
    approvals.asked.clear();
    ToolOutput out = run("shell", {{"command", command}});
    EXPECT_TRUE(out.is_error) << command;
    ASSERT_EQ(approvals.asked.size(), 1u) << command;
    EXPECT_TRUE(approvals.asked[0].second.starts_with("Potentially destructive command: ")) << approvals.asked[0].second;
    EXPECT_FALSE(fs::exists(log)) << command << " ran";
  }
  // Ordinary commands run unasked, and the stand-ins are what runs.
  approvals.asked.clear();
  std::ofstream(workdir / "a.txt") << "a";
  EXPECT_EQ(run("shell", {{"command", "for f in *.txt; do rm \"$f\"; done; DIR=.; ls $DIR >/dev/null; echo $HOME"}}).content,
            home.string());
  EXPECT_TRUE(approvals.asked.empty());
  EXPECT_EQ(*file_read_bytes(log.string()), "rm a.txt\n");
  // An approved spelling runs as written, here with the stand-in.
  approvals.answer = true;
  EXPECT_FALSE(run("shell", {{"command", "X=rf; rm -$X /"}}).is_error);
  EXPECT_EQ(approvals.asked.size(), 1u);
  EXPECT_EQ(*file_read_bytes(log.string()), "rm a.txt\nrm -rf /\n");
}

// The question names build/cache; while it waits, another process swaps build for a link to a folder
// outside the working folder that holds a cache of its own. Once approved, each tool that changes files
// acts on what was judged or on nothing: the folder outside is left whole.
TEST_F(ToolExecutor, AnApprovedCallActsOnWhatWasJudgedOrNothing) {
  const fs::path documents = t.dir.path() / "Documents";
  ctx.permission_mode = "ask";
  auto swap_during_the_question = [&] {
    return ToolExecOptions{[&](AppCore&, const RunContext&, std::string_view, std::string_view, std::string_view) {
      fs::rename(workdir / "build", workdir / "build.old");
      fs::create_directory_symlink(documents, workdir / "build");
      return true;
    }};
  };
  struct Case {
    std::string tool;
    Json input;
  } cases[] = {
      {"delete_path", {{"path", "build/cache"}, {"recursive", true}}},
      {"delete_path", {{"path", "build/cache/notes.txt"}}},
      {"move_path", {{"from", "build/cache"}, {"to", "moved"}}},
      {"move_path", {{"from", "kept.txt"}, {"to", "build/cache/notes.txt"}, {"overwrite", true}}},
      {"write_file", {{"path", "build/cache/notes.txt"}, {"content", "overwritten"}}},
      {"write_file", {{"path", "build/cache/new.txt"}, {"content", "planted"}}},
      {"edit_file", {{"path", "build/cache/notes.txt"}, {"old_string", "mine"}, {"new_string", "gone"}}},
      {"multi_edit", {{"path", "build/cache/notes.txt"}, {"edits", {{{"old_string", "mine"}, {"new_string", "gone"}}}}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(documents);
    fs::remove_all(workdir);
    fs::create_directories(documents / "cache");
    fs::create_directories(workdir / "build" / "cache");
    std::ofstream(documents / "cache" / "notes.txt") << "mine";
    std::ofstream(workdir / "build" / "cache" / "notes.txt") << "mine";
    std::ofstream(workdir / "kept.txt") << "kept";
    ToolOutput out = tool_execute_with(*t.core, ctx, ToolCall{"c", c.tool, c.input}, swap_during_the_question());
    EXPECT_TRUE(out.is_error) << c.tool << " " << c.input.dump() << ": " << out.content;
    EXPECT_NE(out.content.find("is no longer what was checked"), std::string::npos) << out.content;
    EXPECT_EQ(*file_read_bytes((documents / "cache" / "notes.txt").string()), "mine") << c.input.dump();
    EXPECT_FALSE(fs::exists(documents / "cache" / "new.txt")) << c.input.dump();
    EXPECT_TRUE(fs::exists(workdir / "kept.txt")) << c.input.dump();
  }
}

// The same name may come to stand for another file: swapped for a hard link to a file outside (on the same
// file system, so no link is followed on the way), the entry is not the one judged and is left alone.
TEST_F(ToolExecutor, AFileSwappedForAnotherIsNotWritten) {
  const fs::path outside = t.dir.path() / "outside.txt";
  ctx.permission_mode = "ask";
  for (const char* tool : {"write_file", "edit_file", "delete_path"}) {
    fs::remove(workdir / "notes.txt");  // the hard link of the round before
    std::ofstream(outside) << "mine";
    std::ofstream(workdir / "notes.txt") << "mine";
    ToolExecOptions swap{[&](AppCore&, const RunContext&, std::string_view, std::string_view, std::string_view) {
      fs::remove(workdir / "notes.txt");
      fs::create_hard_link(outside, workdir / "notes.txt");
      return true;
    }};
    Json input = {{"path", "notes.txt"}, {"content", "x"}, {"old_string", "mine"}, {"new_string", "gone"}};
    ToolOutput out = tool_execute_with(*t.core, ctx, ToolCall{"c", tool, input}, swap);
    EXPECT_TRUE(out.is_error) << tool << ": " << out.content;
    EXPECT_EQ(*file_read_bytes(outside.string()), "mine") << tool;
    EXPECT_TRUE(fs::exists(workdir / "notes.txt")) << tool;
  }
}

// The program's own data folder counts as outside the working folder for every file tool in every mode,
// also when the working folder holds it (a home folder as working folder); its workspace does not.
TEST_F(ToolExecutor, TheDataFolderIsOutsideEveryWorkingFolder) {
  RunContext home;
  home.workdir = t.dir.path().parent_path().string();
  home.permission_mode = "auto";
  approvals.answer = false;
  const std::string data = t.dir.path().filename().string();
  const std::string db = data + "/agent.db";
  struct Case {
    std::string tool;
    Json input;
  } cases[] = {
      {"read_file", {{"path", db}}},
      {"write_file", {{"path", db}, {"content", "x"}}},
      {"edit_file", {{"path", db}, {"old_string", "SQLite"}, {"new_string", "x"}}},
      {"multi_edit", {{"path", db}, {"edits", {{{"old_string", "SQLite"}, {"new_string", "x"}}}}}},
      {"delete_path", {{"path", db}}},
      {"delete_path", {{"path", data}, {"recursive", true}}},
      {"move_path", {{"from", db}, {"to", "elsewhere.db"}}},
      {"list_dir", {{"path", data}}},
      {"grep", {{"path", data}, {"pattern", "x"}}},
      {"glob", {{"path", data + "/run"}, {"pattern", "*"}}},
  };
  for (const Case& c : cases) {
    approvals.asked.clear();
    ToolOutput out = tool_execute_with(*t.core, home, ToolCall{"c", c.tool, c.input}, approvals.options());
    EXPECT_TRUE(out.is_error) << c.tool << ": " << out.content;
    ASSERT_EQ(approvals.asked.size(), 1u) << c.tool << " " << c.input.dump();
  }
  // Through a link in the working folder too.
  fs::create_directory_symlink(t.dir.path(), workdir / "data");
  approvals.asked.clear();
  ctx.permission_mode = "auto";
  EXPECT_TRUE(run("write_file", {{"path", "data/agent.db"}, {"content", "x"}}).is_error);
  EXPECT_EQ(approvals.asked.size(), 1u);
  EXPECT_GT(fs::file_size(t.dir.path() / "agent.db"), 1u);
  // The workspace inside it is the agent's to use.
  approvals.asked.clear();
  ToolCall note{"c", "write_file", {{"path", data + "/workspace/note.txt"}, {"content", "x"}}};
  EXPECT_FALSE(tool_execute_with(*t.core, home, note, approvals.options()).is_error);
  EXPECT_TRUE(approvals.asked.empty());
}

// Mode "auto" asks nothing for a delete inside the working folder, so the judgement and the act are close
// together; a process that keeps swapping build for a link to a folder outside still never gets that
// folder's contents deleted, whichever side each call sees.
TEST_F(ToolExecutor, RacingSwapsNeverLeadADeleteOutside) {
  const fs::path documents = t.dir.path() / "Documents";
  fs::create_directories(documents / "cache");
  std::ofstream(documents / "cache" / "notes.txt") << "mine";
  fs::create_directories(workdir / "build" / "cache");
  fs::create_directory_symlink(documents, workdir / "alt");
  ctx.permission_mode = "auto";
  approvals.answer = false;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string a = (workdir / "build").string(), b = (workdir / "alt").string();
    while (!done.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 40; ++i) {
    run("delete_path", {{"path", "build/cache"}, {"recursive", true}});
    // Put the cache back into whichever name holds the real folder now.
    for (const char* name : {"build", "alt"}) {
      std::error_code ec;
      if (!fs::is_symlink(workdir / name, ec)) fs::create_directories(workdir / name / "cache", ec);
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(*file_read_bytes((documents / "cache" / "notes.txt").string()), "mine");
}

// Stop pressed while the question waits or right after its answer: the call acts on nothing, whatever the
// tool.
TEST_F(ToolExecutor, AStopRightAfterTheApprovalActsOnNothing) {
  ctx.permission_mode = "ask";
  const fs::path made = workdir / "made.txt";
  struct Case {
    std::string tool;
    Json input;
  } cases[] = {
      {"write_file", {{"path", "made.txt"}, {"content", "x"}}},
      {"shell", {{"command", "echo x > made.txt"}}},
      {"move_path", {{"from", "kept.txt"}, {"to", "made.txt"}}},
      {"shell", {{"command", "echo x > made.txt"}, {"background", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    fs::remove(made);
    std::ofstream(workdir / "kept.txt") << "kept";
    ctx.cancel = Cancel();
    ToolExecOptions approve_then_stop{[&](AppCore&, const RunContext& run, std::string_view, std::string_view,
                                          std::string_view) {
      run.cancel.cancel();
      return true;
    }};
    ToolOutput out = tool_execute_with(*t.core, ctx, ToolCall{"c", c.tool, c.input}, approve_then_stop);
    EXPECT_TRUE(out.is_error) << out.content;
    EXPECT_EQ(out.content, "Cancelled");
    EXPECT_FALSE(fs::exists(made));
  }

  // A Stop that comes while a command runs is answered once the command has ended: when the cancel
  // returns, nothing of it is alive.
  ctx.permission_mode = "auto";
  const fs::path pid_file = workdir / "pid";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ctx.cancel = Cancel();
    fs::remove(pid_file);
    auto acting = std::async(std::launch::async, [&] {
      return run("shell", {{"command", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 30"}});
    });
    ASSERT_TRUE(wait_until([&] { return pid_in_file(pid_file) > 0; }));
    const pid_t shell = pid_in_file(pid_file);
    ctx.cancel.cancel();
    EXPECT_FALSE(process_alive(shell)) << "Stop was answered while the command still ran";
    EXPECT_EQ(acting.get().content, "Cancelled");
  }
}
// The working folder is a home folder and the data folder lies deep inside it. A delete or a move of a
// folder that holds the data folder, reached by any spelling, asks in every mode and says what it holds;
// refused, the data is still there.
TEST_F(ToolExecutor, FoldersThatHoldTheDataFolderAreAskedAbout) {
  const fs::path home = t.dir.path() / "home";
  const fs::path data = home / ".local" / "share" / "corvane";
  fs::create_directories(data / "workspace");
  fs::create_directories(home / "projects");
  std::ofstream(data / "agent.db") << "SQLite";
  std::ofstream(home / "notes.txt") << "mine";
  fs::create_directory_symlink(home / ".local", home / "projects" / "local-link");
  const fs::path saved_data = t.core->data_dir, saved_workspace = t.core->workspace_dir;
  t.core->data_dir = data;
  t.core->workspace_dir = data / "workspace";
  ctx.workdir = home.string();
  approvals.answer = false;
  struct Case {
    const char* mode;
    std::string tool;
    Json input;
    const char* question;  // its start
  } cases[] = {
      {"auto", "delete_path", {{"path", ".local/share"}, {"recursive", true}}, "Delete Corvane's own data"},
      {"acceptEdits", "delete_path", {{"path", ".local"}, {"recursive", true}}, "Delete Corvane's own data"},
      {"auto", "delete_path", {{"path", "projects/../.local/./share"}, {"recursive", true}}, "Delete Corvane's own data"},
      {"auto", "delete_path", {{"path", "projects/local-link/share"}, {"recursive", true}}, "Delete Corvane's own data"},
      {"acceptEdits", "move_path", {{"from", ".local"}, {"to", "old-local"}}, "Change Corvane's own data"},
      {"auto", "move_path", {{"from", ".local"}, {"to", "old-local"}}, "Change Corvane's own data"},
      {"auto", "move_path", {{"from", ".local/share/corvane"}, {"to", "old"}}, "Change Corvane's own data"},
      {"auto", "move_path", {{"from", "projects"}, {"to", ".local/share"}, {"overwrite", true}}, "Change Corvane's own data"},
      {"auto", "move_path", {{"from", "notes.txt"}, {"to", ".local/share/corvane/agent.db"}, {"overwrite", true}},
       "Change Corvane's own data"},
      {"auto", "write_file", {{"path", ".local/share/corvane/agent.db"}, {"content", "x"}}, "Change Corvane's own data"},
      {"auto", "read_file", {{"path", "projects/local-link/share/corvane/agent.db"}}, "Read Corvane's own data"},
      {"auto", "grep", {{"path", ".local/share/corvane"}, {"pattern", "SQL"}}, "Read Corvane's own data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tool + " " + c.input.dump());
    approvals.asked.clear();
    ctx.permission_mode = c.mode;
    ToolOutput out = run(c.tool, c.input);
    EXPECT_TRUE(out.is_error) << out.content;
    ASSERT_EQ(approvals.asked.size(), 1u);
    EXPECT_TRUE(approvals.asked[0].second.starts_with(c.question)) << approvals.asked[0].second;
    EXPECT_EQ(*file_read_bytes((data / "agent.db").string()), "SQLite");
  }
  // Approved, the delete goes ahead like any other.
  approvals.answer = true;
  approvals.asked.clear();
  ctx.permission_mode = "auto";
  EXPECT_FALSE(run("delete_path", {{"path", ".local"}, {"recursive", true}}).is_error);
  EXPECT_EQ(approvals.asked.size(), 1u);
  EXPECT_FALSE(fs::exists(data));
  t.core->data_dir = saved_data;
  t.core->workspace_dir = saved_workspace;
}

// A search that starts above the data folder passes it by without asking, by its own name or through a
// second way to it; started inside it, it asks.
TEST_F(ToolExecutor, SearchesFromAboveTheDataFolderKeepOutOfIt) {
  const fs::path home = t.dir.path() / "home";
  const fs::path data = home / "data" / "corvane";
  fs::create_directories(data / "workspace");
  std::ofstream(data / "settings.txt") << "needle in the settings";
  std::ofstream(home / "data" / "mine.txt") << "needle of mine";
  const fs::path saved_data = t.core->data_dir, saved_workspace = t.core->workspace_dir;
  t.core->data_dir = data;
  t.core->workspace_dir = data / "workspace";
  ctx.workdir = home.string();
  ctx.permission_mode = "auto";
  approvals.answer = false;
  struct Case {
    std::string tool;
    Json input;
    std::string content;
  } cases[] = {
      {"grep", {{"path", "data"}, {"pattern", "needle"}}, "mine.txt:1: needle of mine\n"},
      {"grep", {{"pattern", "needle"}}, "data/mine.txt:1: needle of mine\n"},
      {"glob", {{"path", "data"}, {"pattern", "**/*.txt"}}, "mine.txt"},
      {"list_dir", {{"path", "data"}}, "corvane/\nmine.txt  (14 B)\n"},
  };
  for (const Case& c : cases) {
    approvals.asked.clear();
    EXPECT_EQ(run(c.tool, c.input).content, c.content) << c.tool << " " << c.input.dump();
    EXPECT_TRUE(approvals.asked.empty()) << c.tool << " " << c.input.dump();
  }
  approvals.asked.clear();
  EXPECT_TRUE(run("grep", {{"path", "data/corvane"}, {"pattern", "needle"}}).is_error);
  EXPECT_EQ(approvals.asked.size(), 1u);
  t.core->data_dir = saved_data;
  t.core->workspace_dir = saved_workspace;
}

// An approved read outside the working folder reads the entry that was judged: swapped for a link to
// another place while the question waits, it is read nowhere.
TEST_F(ToolExecutor, AnApprovedReadReadsWhatWasJudgedOrNothing) {
  const fs::path outside = t.dir.path() / "outside";
  const fs::path secret = t.dir.path() / "secret";
  ctx.permission_mode = "auto";
  struct Case {
    std::string tool;
    Json input;
    fs::path swapped;  // the entry swapped for a link to its twin in `secret`
    bool hard = false;  // a hard link: no link is followed on the way, the name just means another file
  } cases[] = {
      {"read_file", {{"path", (outside / "notes.txt").string()}}, outside / "notes.txt"},
      {"read_file", {{"path", (outside / "notes.txt").string()}}, outside / "notes.txt", true},
      {"grep", {{"path", (outside / "notes.txt").string()}, {"pattern", "."}}, outside / "notes.txt", true},
      {"read_file", {{"path", (outside / "dir" / "notes.txt").string()}}, outside / "dir"},
      {"list_dir", {{"path", (outside / "dir").string()}}, outside / "dir"},
      {"grep", {{"path", (outside / "dir").string()}, {"pattern", "."}}, outside / "dir"},
      {"grep", {{"path", (outside / "notes.txt").string()}, {"pattern", "."}}, outside / "notes.txt"},
      {"glob", {{"path", (outside / "dir").string()}, {"pattern", "*"}}, outside / "dir"},
  };
  for (const Case& c : cases) {
    fs::remove_all(outside);
    fs::remove_all(secret);
    fs::remove_all(t.dir.path() / "old");
    for (const fs::path& top : {outside, secret}) fs::create_directories(top / "dir");
    std::ofstream(outside / "notes.txt") << "mine";
    std::ofstream(outside / "dir" / "notes.txt") << "mine";
    std::ofstream(secret / "notes.txt") << "private";
    std::ofstream(secret / "dir" / "private.txt") << "private";
    std::ofstream(secret / "dir" / "notes.txt") << "private";
    const fs::path twin = secret / c.swapped.lexically_relative(outside);
    ToolExecOptions swap{[&](AppCore&, const RunContext&, std::string_view, std::string_view, std::string_view) {
      fs::rename(c.swapped, t.dir.path() / "old");
      if (c.hard) fs::create_hard_link(twin, c.swapped);
      else if (fs::is_directory(twin)) fs::create_directory_symlink(twin, c.swapped);
      else fs::create_symlink(twin, c.swapped);
      return true;
    }};
    ToolOutput out = tool_execute_with(*t.core, ctx, ToolCall{"c", c.tool, c.input}, swap);
    EXPECT_TRUE(out.is_error) << c.tool << " " << c.input.dump() << ": " << out.content;
    EXPECT_EQ(out.content.find("private"), std::string::npos) << c.tool << ": " << out.content;
    EXPECT_NE(out.content.find("is no longer what was checked"), std::string::npos) << out.content;
  }
}

// Unasked reads inside the working folder while another process keeps swapping a file and a folder with
// links to places outside: whichever side each call sees, nothing outside is read without a question.
TEST_F(ToolExecutor, RacingLinkSwapsNeverReadOutsideUnasked) {
  const fs::path secret = t.dir.path() / "secret";
  fs::create_directories(secret / "docs");
  std::ofstream(secret / "notes.txt") << "private";
  std::ofstream(secret / "docs" / "readme.md") << "private";
  fs::create_directories(workdir / "docs");
  std::ofstream(workdir / "notes.txt") << "mine";
  std::ofstream(workdir / "docs" / "readme.md") << "mine";
  fs::create_symlink(secret / "notes.txt", workdir / "notes.alt");
  fs::create_directory_symlink(secret / "docs", workdir / "docs.alt");
  ctx.permission_mode = "auto";
  approvals.answer = false;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string pairs[][2] = {{(workdir / "notes.txt").string(), (workdir / "notes.alt").string()},
                                    {(workdir / "docs").string(), (workdir / "docs.alt").string()}};
    while (!done.load())
      for (const auto& pair : pairs) ::renameat2(AT_FDCWD, pair[0].c_str(), AT_FDCWD, pair[1].c_str(), RENAME_EXCHANGE);
  });
  const std::pair<const char*, Json> calls[] = {
      {"read_file", {{"path", "notes.txt"}}},
      {"read_file", {{"path", "docs/readme.md"}}},
      {"list_dir", {{"path", "docs"}}},
      {"grep", {{"path", "docs"}, {"pattern", "."}}},
      {"grep", {{"pattern", "priv"}}},
      {"glob", {{"path", "docs"}, {"pattern", "*"}}},
  };
  std::size_t leaked = 0;
  for (int i = 0; i < 50; ++i)
    for (const auto& [tool, input] : calls) {
      ToolOutput out = run(tool, input);
      if (out.content.find("private") != std::string::npos) ++leaked;
    }
  done = true;
  swapper.join();
  EXPECT_EQ(leaked, 0u);
}

// A shell command whose text holds the mark that outputs show in place of a stored secret asks in every
// mode, however the shell's quotes spell it; a command without it runs as before.
TEST_F(ToolExecutor, CommandsThatHoldTheMarkAsk) {
  std::ofstream(workdir / "k.txt") << "key=sk-kept\n";
  approvals.answer = false;
  const char* marked[] = {
      "printf 'key=[redacted]\\n' > k.txt",
      "echo \"key=[REDACTED]\" > k.txt",
      "cat > k.txt <<'EOF'\nkey=[reda''cted]\nEOF",
      "sed -i 's/=.*/=\\[redacted\\]/' k.txt",
  };
  for (const char* mode : {"ask", "acceptEdits", "auto"})
    for (const char* command : marked) {
      approvals.asked.clear();
      ctx.permission_mode = mode;
      EXPECT_TRUE(run("shell", {{"command", command}}).is_error) << mode << " " << command;
      ASSERT_EQ(approvals.asked.size(), 1u) << mode << " " << command;
      EXPECT_TRUE(approvals.asked[0].second.starts_with("The command holds \"[redacted]\"")) << approvals.asked[0].second;
      EXPECT_EQ(*file_read_bytes((workdir / "k.txt").string()), "key=sk-kept\n");
    }
  approvals.asked.clear();
  ctx.permission_mode = "auto";
  EXPECT_EQ(run("shell", {{"command", "echo redacted text"}}).content, "redacted text");
  EXPECT_TRUE(approvals.asked.empty());
}
