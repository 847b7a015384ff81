/*
 * Runs the setup step on temporary data folders and checks what it leaves behind: folders,
 * database rows, agents and text on standard error. Several tests first fill the folder as an
 * earlier run would have and then set up on it. The background loops stay off except in the test
 * about stopping them, so elsewhere a successful setup has no loop working beside the checks. The
 * last test only reads the environment variable and needs no folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app_core.h"
#include "desktop/app_setup.h"
#include "storage/agents_store.h"
#include "storage/schedules_store.h"
#include "storage/schema.h"
#include "storage/sessions_store.h"
#include "support/temp_dir.h"

namespace {
AppCoreRef setup(const TempDir& dir) {
  SetupOptions options;
  // An address given in the options keeps setup_app from reading KESTROVA_API_URL, so the result
  // does not depend on the machine's environment.
  options.service_base_url = "";
  options.loops = BackgroundLoops::Off;
  auto core = setup_app(dir.path(), std::move(options));
  EXPECT_TRUE(core) << (core ? "" : core.error().message);
  return core ? *core : nullptr;
}

// Runs f with standard error captured into the returned text.
template <class F>
std::string captured_stderr(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(Setup, FreshFolderGetsWorkspaceAndSkillsButNoAgent) {
  TempDir dir;
  // Stands for scratch files of an earlier run; setup must remove the folder with all it holds.
  std::filesystem::create_directories(dir.path() / "run" / "old");
  std::ofstream(dir.path() / "run" / "old" / "prompt.txt") << "x";
  AppCoreRef core;
  const std::string err = captured_stderr([&] { core = setup(dir); });
  ASSERT_TRUE(core);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "workspace" / ".claude" / "skills"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "run"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "agent.db"));
  // With no session and no schedule there is nothing for an agent to own, so none is created.
  EXPECT_TRUE(db_agents_list(*core->db)->empty());
  EXPECT_EQ(core->workspace_dir, dir.path() / "workspace");
}

TEST(Setup, EarlierConversationsGetADefaultAgent) {
  // One session or one schedule alone must be enough to bring the default agent into being, so
  // each is tried in a folder of its own.
  for (bool via_schedule : {false, true}) {
    TempDir dir;
    {
      // This handle is released at the end of the block, before setup opens the same database.
      auto db = db_open(dir.path());
      ASSERT_TRUE(db);
      if (via_schedule) {
        // No agent has the id "gone", so the schedule must end up pointing to the new agent.
        Schedule s{.id = "sch", .name = "n", .prompt = "p", .kind = "interval", .engine = "codex",
                   .deliver = Json::object(), .agent_id = "gone"};
        ASSERT_TRUE(db_schedule_upsert(**db, s));
      } else {
        ASSERT_TRUE(db_session_insert(**db, Session{.id = "s1", .title = "t", .engine = "codex"}));
      }
    }
    AppCoreRef core = setup(dir);
    auto agents = db_agents_list(*core->db);
    ASSERT_EQ(agents->size(), 1u) << via_schedule;
    const Agent& a = agents->front();
    EXPECT_EQ(a.name, "Assistant");
    EXPECT_EQ(a.color, "indigo");
    // The engine comes from the default settings, not from the "codex" of the stored row.
    EXPECT_EQ(a.priority, std::vector<std::string>{"claude-code"});
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "workspace" / "agents" / a.id / "knowledge"));
    if (via_schedule) {
      EXPECT_EQ(db_schedules_list(*core->db)->front().agent_id, a.id);
    } else {
      EXPECT_EQ((*db_session_get(*core->db, "s1"))->agent_id, a.id);
    }
  }
}

TEST(Setup, UnreadableSettingsSkipTheAgentMigrationSilently) {
  TempDir dir;
  {
    auto db = db_open(dir.path());
    // This session would normally call for a default agent, so an empty agent list at the end
    // proves that the step was skipped.
    ASSERT_TRUE(db_session_insert(**db, Session{.id = "s1", .title = "t", .engine = "codex"}));
    auto conn = db_lock(**db);
    // The byte 0x80 cannot start a UTF-8 character, so the stored settings cannot be read as text.
    ASSERT_TRUE(db_exec(*conn, "INSERT INTO settings(key, value) VALUES ('config', x'80ff')"));
  }
  AppCoreRef core;
  const std::string err = captured_stderr([&] { core = setup(dir); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(db_agents_list(*core->db)->empty());
}

TEST(Setup, BackgroundLoopsStopWhenTheApplicationExits) {
  TempDir dir;
  SetupOptions options;
  options.service_base_url = "";
  // Watches the state without keeping it alive. The test's own reference ends with the block
  // below, after which only the loops can still hold the state.
  std::weak_ptr<AppCore> weak;
  {
    auto core = setup_app(dir.path(), std::move(options));
    ASSERT_TRUE(core);
    weak = *core;
    (*core)->background.cancel();
  }
  // Each loop holds the state while it runs; once both have returned nothing holds it any more. Their
  // waits last 15 and 30 seconds, so this bounded wait passes only if the cancel wakes them.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 500 sleeps of 10 ms, about five seconds, well short of the 15
  // seconds a loop would sleep undisturbed.
  EXPECT_TRUE(weak.expired()) << "a background loop is still running after the exit";
}

TEST(Setup, ADatabaseThatIsNotOursEndsSetupWithAMessage) {
  TempDir dir;
  // An SQLite file begins with a fixed header text, which a page full of "z" lacks.
  std::ofstream(dir.path() / "agent.db") << std::string(4096, 'z');
  auto core = setup_app(dir.path(), SetupOptions{});
  ASSERT_FALSE(core);
  EXPECT_NE(core.error().message.find("is damaged (file is not a database)"), std::string::npos) << core.error().message;
}

TEST(Setup, ServiceAddressComesFromTheEnvironmentWithoutTrailingSlashes) {
  struct Case {
    const char* value;  // null: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "https://api.kestrova.com"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
      {"///", ""},
      {"", ""},
  };
  const char* saved = std::getenv("KESTROVA_API_URL");
  // Copied at once, because setenv and unsetenv below may invalidate the pointer that getenv
  // returned.
  const std::string saved_value = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.value) {
      setenv("KESTROVA_API_URL", c.value, 1);
    } else {
      unsetenv("KESTROVA_API_URL");
    }
    EXPECT_EQ(service_base_url_from_env(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // An unset variable and an empty one give different addresses, so the variable is put back as
  // unset if it was unset.
  if (saved) {
    setenv("KESTROVA_API_URL", saved_value.c_str(), 1);
  } else {
    unsetenv("KESTROVA_API_URL");
  }
}
