/*
 * Checks the output cleaning, the address finder and the install line, then whole sign-ins called
 * as application commands. The fixture saves a small shell script as the configured Claude Code
 * path, so a login runs a real child with real pipes and events. Where a test must act during a
 * sign-in, cli_setup runs on a second thread and the test repeats its call until the registry
 * knows the run. The collected events are read only after that thread has finished.
 */
#include "cli_engines/cli_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/process.h"
#include "storage/settings_store.h"
#include "support/test_core.h"

namespace {
struct SetupFixture : testing::Test {
  TestCore t;
  TempDir dir;

  // Points the Claude Code path at a fake sign-in program with this body.
  void fake_claude(std::string_view body) {
    auto path = dir.path() / "claude";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    // cli_setup loads the settings from this same database at each call, so a test can call
    // fake_claude again to swap the program.
    AppConfig settings = *config_load(*t.core->db);
    settings.claude_path = path.string();
    ASSERT_TRUE(config_save(*t.core->db, settings));
  }
  std::vector<std::string> setup_events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : t.events)
      if (name == "cli-setup") out.push_back(payload.at("kind").get<std::string>() + ":" + payload.at("text").get<std::string>());
    return out;
  }
};
}  // namespace

TEST(CliSetupText, CleaningAndAddresses) {
  struct Clean {
    // The literal is split after \x1b because the "b" that follows is a hex digit and would be
    // read as part of the escape.
    std::string in, out;
  } cleans[] = {{"\x1b[32m\x1b[1m  \x1b[0m  ", ""}, {"a\x1b[31mred\x1b[0m\r", "ared"}, {"\x1b" "bx\x1b", "bx"},
                {"  lead\ttab \x07", "  lead\ttab"}, {"\x1b[12", ""}, {"c1:\xc2\x85!", "c1:!"}};
  for (const Clean& c : cleans) EXPECT_EQ(cli_line_clean(c.in), c.out) << c.in;
  // The addresses end in different ways here: at a closing bracket, at a space with a full stop
  // before it, or at a no-break space. Accented letters stay inside.
  struct Url {
    std::string line;
    std::optional<std::string> url;
  } urls[] = {{"Open https://example.test/oauth?x=1. then", "https://example.test/oauth?x=1"},
              {"see (https://a.test/p),", "https://a.test/p"},
              {"http://a.test only", std::nullopt},
              {"https:// blank", std::nullopt},
              {"first https://one.test/a then https://two.test/b", "https://one.test/a"},
              {"go https://a.test/caf\u00e9 now", "https://a.test/caf\u00e9"},
              {"go https://a.test/\u00e9", "https://a.test/\u00e9"},
              {"go https://a.test/x\u00a0then", "https://a.test/x"}};
  for (const Url& u : urls) EXPECT_EQ(login_url_find(u.line), u.url) << u.line;
}

TEST(CliSetupText, InstallLineFailsWhenTheDownloadFails) {
  // A download from a closed loopback port must fail the pipeline, not hand an empty script to the shell.
  ProcessSpec spec{"/bin/bash", {"-c", cli_install_line("http://127.0.0.1:9/install.sh", "sh")}};
  auto child = process_spawn(spec);
  ASSERT_TRUE(child);
  PumpResult ended = process_pump(*child, PumpOptions{});
  ASSERT_TRUE(ended.exit);
  EXPECT_FALSE(ended.exit->success());
}

TEST_F(SetupFixture, SignInStreamsLinesTakesACodeAndEnds) {
  // The address is wrapped in bold codes and followed by a full stop, and "read" holds the script
  // until the code arrives.
  fake_claude(R"(printf '\033[1mVisit https://login.test/device?c=9.\033[0m\n'; read code; echo "got $code"; exit 0)");
  auto pending = std::async(std::launch::async, [&] { return t.call("cli_setup", {{"cli", "claude"}, {"step", "login"}}); });
  Outcome typed;
  // The input is refused until the child has started and its pipe is registered, so this tries for
  // about five seconds, 500 times 10 ms.
  for (int i = 0; i < 500; ++i) {
    typed = t.call("cli_setup_input", {{"cli", "claude"}, {"text", "  ABC-123 \n"}});
    if (typed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(typed) << typed.error().dump();
  auto done = pending.get();
  ASSERT_TRUE(done) << done.error().dump();
  // The full stop is gone from the address but kept in the line, and the code reached the script
  // without its blanks and line break.
  EXPECT_EQ(setup_events(), (std::vector<std::string>{"url:https://login.test/device?c=9",
                                                      "line:Visit https://login.test/device?c=9.", "line:got ABC-123",
                                                      "done:"}));
  // Compared as raw text, because comparing parsed values might not show the order of the keys.
  EXPECT_EQ(t.event_texts.back(), R"({"cli":"claude","step":"login","kind":"done","text":""})")
      << "the payload keeps its declaration order";
}

TEST_F(SetupFixture, FailuresAndRefusals) {
  // Eight lines against a tail of six: line1 and line2 fall out of the message.
  fake_claude("for i in 1 2 3 4 5 6 7 8; do echo line$i; done; exit 3");
  auto failed = t.call("cli_setup", {{"cli", "claude"}, {"step", "login"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["code"], "SETUP_FAILED");
  EXPECT_EQ(failed.error()["message"], "line3\nline4\nline5\nline6\nline7\nline8");

  // A silent program leaves the tail empty, so the message falls back to the exit status.
  fake_claude("exit 1");
  EXPECT_EQ(t.call("cli_setup", {{"cli", "claude"}, {"step", "login"}}).error()["message"], "Exited with exit status: 1");

  // Each row is refused before any child starts. The 4097 byte code is one over the limit, and the
  // last row has a valid code but no running setup to receive it.
  struct Case {
    std::string command;
    Json args;
    std::string code, message;
  } cases[] = {
      {"cli_setup", {{"cli", "Claude"}, {"step", "login"}}, "VALIDATION_ERROR", "Unknown CLI"},
      {"cli_setup", {{"cli", "codex"}, {"step", "logout"}}, "VALIDATION_ERROR", "Unknown step"},
      {"cli_setup_input", {{"cli", "claude"}, {"text", "   "}}, "VALIDATION_ERROR", "Invalid code"},
      {"cli_setup_input", {{"cli", "claude"}, {"text", "a\nb"}}, "VALIDATION_ERROR", "Invalid code"},
      {"cli_setup_input", {{"cli", "claude"}, {"text", std::string(4097, 'x')}}, "VALIDATION_ERROR", "Invalid code"},
      {"cli_setup_input", {{"cli", "codex"}, {"text", "code"}}, "SETUP_NOT_RUNNING", "Sign-in is not running."},
  };
  for (const Case& c : cases) {
    auto answer = t.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error()["code"], c.code) << json_dump(c.args);
    EXPECT_EQ(answer.error()["message"], c.message) << json_dump(c.args);
  }
  // Having nothing to cancel is an answer, not an error.
  EXPECT_EQ(*t.call("cli_setup_cancel", {{"cli", "codex"}}), false);

  AppConfig settings = *config_load(*t.core->db);
  // A configured path that is missing ends the lookup, so the result does not depend on whether
  // the machine running the test has the real program.
  settings.codex_path = (dir.path() / "missing").string();
  ASSERT_TRUE(config_save(*t.core->db, settings));
  EXPECT_EQ(t.call("cli_setup", {{"cli", "codex"}, {"step", "login"}}).error()["code"], "CODEX_NOT_INSTALLED");
}

TEST_F(SetupFixture, CancelEndsARunningSignIn) {
  // The sleep far outlasts the test, so only the cancel can end this sign-in in time.
  fake_claude("echo waiting; sleep 1000");
  auto pending = std::async(std::launch::async, [&] { return t.call("cli_setup", {{"cli", "claude"}, {"step", "login"}}); });
  bool told = false;
  // The cancel answers false until the entry is registered. It may land before the child has
  // printed anything, so only the last event is compared below.
  for (int i = 0; i < 500 && !told; ++i) {
    told = t.call("cli_setup_cancel", {{"cli", "claude"}}).value_or(OrderedJson(false)) == true;
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(told);
  auto ended = pending.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error()["code"], "SETUP_CANCELLED");
  EXPECT_EQ(ended.error()["status"], 499);
  EXPECT_EQ(setup_events().back(), "failed:Cancelled.");
  EXPECT_EQ(*t.call("cli_setup_cancel", {{"cli", "claude"}}), false);  // the entry is gone
}
