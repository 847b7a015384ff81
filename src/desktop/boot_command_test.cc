/*
 * Calls app_boot and then each single command on the same unchanged state, and compares the
 * answers as JSON text. A part that drifts from its own command, or changes its place, fails here.
 */
#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/test_core.h"

// The first screen's one answer holds what each of the six commands answers alone, under its own name.
TEST(AppBoot, AnswersTheSixFirstAnswersInOne) {
  TestCore t;
  // An agent and a session are saved first so that these two lists have rows to compare.
  ASSERT_TRUE(t.call("agent_save", {{"input", {{"name", "Ada"}, {"priority", {"openai"}}}}}));
  ASSERT_TRUE(t.call("session_create", {{"input", Json::object()}}));
  const auto boot = t.call("app_boot");
  ASSERT_TRUE(boot) << json_dump(boot.error());
  const std::pair<const char*, const char*> parts[] = {{"info", "app_info"},       {"config", "config_get"},
                                                       {"sessions", "sessions_list"}, {"running", "run_list"},
                                                       {"secrets", "secret_status"},  {"agents", "agents_list"}};
  std::vector<std::string> names;
  for (const auto& [name, _] : boot->items()) names.push_back(name);
  // The object keeps insertion order, so this also fixes the order of the parts.
  EXPECT_EQ(names, (std::vector<std::string>{"info", "config", "sessions", "running", "secrets", "agents"}));
  for (const auto& [name, command] : parts) {
    const auto alone = t.call(command);
    ASSERT_TRUE(alone) << command;
    EXPECT_EQ(json_dump((*boot)[name]), json_dump(*alone)) << name;
  }
  // Two empty lists would match as well; these checks rule that out.
  EXPECT_FALSE((*boot)["agents"].empty());
  EXPECT_FALSE((*boot)["sessions"].empty());
}
