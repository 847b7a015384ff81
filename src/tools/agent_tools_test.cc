#include "tools/agent_tools.h"

#include <gtest/gtest.h>

#include "agents/skills.h"
#include "storage/agents_store.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/sessions_store.h"
#include "support/test_core.h"

namespace {
class AgentTools : public testing::Test {
 protected:
  ToolOutput call(std::string_view name, const Json& input) { return agent_tool_execute(*t.core, name, input); }
  TestCore t;
};
}  // namespace

TEST_F(AgentTools, MemoryKeepsShortNonSecretNotes) {
  EXPECT_EQ(call("memory", Json::object()).content, "Memory is empty.");
  EXPECT_EQ(call("memory", {{"action", "add"}, {"content", "  likes tea  "}, {"target", "elsewhere"}}).content,
            "Remembered [1]");
  EXPECT_EQ(call("memory", {{"action", "add"}, {"content", std::string(600, 'e')}, {"target", "user"}}).content,
            "Remembered [2]");
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "é";
  EXPECT_FALSE(call("memory", {{"action", "add"}, {"content", wide}}).is_error);
  struct Case {
    Json input;
    const char* error;
  } refusals[] = {
      {{{"action", "add"}, {"content", std::string(601, 'x')}}, "Keep each memory under 600 characters"},
      {{{"action", "add"}, {"content", "my PassWord: hunter2"}}, "That looks like a secret. Memory must not hold passwords, keys or tokens."},
      {{{"action", "add"}, {"content", "key sk-ant-abc"}}, "That looks like a secret. Memory must not hold passwords, keys or tokens."},
      {{{"action", "replace"}}, "content is required"},
      {{{"action", "replace"}, {"content", "x"}, {"id", "1"}}, "id is required"},
      {{{"action", "replace"}, {"content", "x"}, {"id", 1.5}}, "id is required"},
      {{{"action", "replace"}, {"content", "x"}, {"id", 99}}, "No memory [99]"},
      {{{"action", "remove"}, {"id", 99}}, "No memory [99]"},
      {{{"action", "forget"}}, "Unknown memory action forget"},
  };
  for (const Case& c : refusals) {
    ToolOutput out = call("memory", c.input);
    EXPECT_EQ(out.content, c.error) << json_dump(c.input);
    EXPECT_TRUE(out.is_error);
  }
  EXPECT_FALSE(call("memory", {{"action", "add"}, {"content", "the deploy token lives in the vault"}}).is_error);
  EXPECT_EQ(call("memory", {{"action", "replace"}, {"id", 1}, {"content", "likes coffee"}, {"target", "user"}}).content,
            "Updated [1]");
  EXPECT_EQ(call("memory", {{"action", "remove"}, {"id", 2}}).content, "Removed [2]");
  std::string list = call("memory", {{"action", "list"}, {"target", "user"}}).content;
  EXPECT_NE(list.find("[1] (memory) likes coffee"), std::string::npos) << list;
  EXPECT_EQ(list.find("[2]"), std::string::npos);
  EXPECT_EQ(call("Memory", Json::object()).content, "Unknown tool Memory");
}

TEST_F(AgentTools, SchedulesAreCreatedListedAndDeleted) {
  EXPECT_EQ(call("schedule_list", Json::object()).content, "No scheduled tasks.");
  ToolOutput created = call("schedule_create", {{"name", " Digest "}, {"prompt", "sum up"}, {"kind", "weekly"},
                                                {"time", "08:30"}, {"weekdays", {"Monday", " FRI ", 3, "mo"}},
                                                {"deliver", "telegram"}, {"chat_id", "42"}});
  ASSERT_FALSE(created.is_error) << created.content;
  EXPECT_TRUE(created.content.starts_with("Scheduled \"Digest\" (id ")) << created.content;
  auto stored = db_schedules_list(*t.core->db);
  ASSERT_EQ(stored->size(), 1u);
  const Schedule& s = stored->front();
  EXPECT_EQ(s.weekdays, (1 << 1) | (1 << 5));
  EXPECT_EQ(s.deliver, (Json{{"chatId", "42"}, {"kind", "telegram"}}));
  EXPECT_FALSE(s.agent_id);

  EXPECT_EQ(call("schedule_create", {{"name", "x"}, {"prompt", "p"}, {"kind", "weekly"}, {"time", "08:30"}, {"weekdays", {"mo"}}}).content,
            "Pick at least one weekday");
  ToolOutput odd = call("schedule_create", {{"name", "y"}, {"prompt", "p"}, {"kind", "interval"}, {"interval_min", 30}, {"deliver", "pigeon"}});
  ASSERT_FALSE(odd.is_error) << odd.content;
  EXPECT_EQ(db_schedules_list(*t.core->db)->back().deliver, (Json{{"kind", "notify"}}));

  std::string list = call("schedule_list", Json::object()).content;
  EXPECT_NE(list.find(s.id + " | Digest | mon,fri 08:30 | next "), std::string::npos) << list;
  EXPECT_NE(list.find("\n"), std::string::npos);
  EXPECT_EQ(call("schedule_delete", {{"id", s.id}}).content, "Deleted.");
  EXPECT_EQ(call("schedule_delete", {{"id", s.id}}).content, "No scheduled task " + s.id);
  EXPECT_EQ(call("schedule_delete", Json::object()).content, "id is required");
}

TEST_F(AgentTools, SessionSearchAndChatPairing) {
  EXPECT_EQ(call("session_search", {{"query", "  "}}).content, "No matches.");
  Session session;
  session.id = "s1";
  session.title = "Trip";
  session.engine = "claude-code";
  ASSERT_TRUE(db_session_insert(*t.core->db, session));
  ASSERT_TRUE(db_message_insert(*t.core->db, "s1", "user", "book a flight to Lisbon", std::nullopt));
  EXPECT_EQ(call("session_search", {{"query", "lisbon"}}).content, "[Trip] (s1) user: book a flight to [Lisbon]");

  EXPECT_EQ(call("send_message", {{"text", "hi"}}).content, "platform is required");
  EXPECT_EQ(call("send_message", {{"platform", "telegram"}}).content, "text is required");
  EXPECT_EQ(call("send_message", {{"platform", "telegram"}, {"text", "hi"}}).content, "No paired telegram chat yet");
  ASSERT_TRUE(db_gateway_chat_upsert(*t.core->db, "telegram", "7", "me"));
  EXPECT_EQ(call("send_message", {{"platform", "telegram"}, {"text", "hi"}, {"chat_id", "8"}}).content,
            "That chat is not paired with this bot");
}

TEST_F(AgentTools, SkillsAreSavedAndViewedInTheWorkspace) {
  ToolOutput saved = call("skill_save", {{"name", " deploy-site "}, {"description", "when shipping\nthe site"},
                                         {"body", "1. build\n2. upload"}});
  ASSERT_FALSE(saved.is_error) << saved.content;
  EXPECT_EQ(saved.content, "Saved skill deploy-site");
  const std::string text = "---\nname: deploy-site\ndescription: when shipping the site\n---\n\n1. build\n2. upload\n";
  EXPECT_EQ(call("skill_view", {{"name", "deploy-site"}}).content, text);
  ASSERT_EQ(skills_scan(t.core->workspace_dir).size(), 1u);

  // A body of another type is read as empty; the skill is still saved.
  EXPECT_EQ(call("skill_save", {{"name", "empty"}, {"description", "d"}, {"body", 7}}).content, "Saved skill empty");
  EXPECT_EQ(call("skill_view", {{"name", "empty"}}).content, "---\nname: empty\ndescription: d\n---\n\n\n");

  struct Case {
    const char* tool;
    Json input;
    const char* error;
  } refusals[] = {
      {"skill_view", Json::object(), "Invalid skill name"},
      {"skill_view", {{"name", "../etc"}}, "Invalid skill name"},
      {"skill_view", {{"name", "missing"}}, "No skill named missing"},
      {"skill_save", {{"name", "Bad Name"}, {"description", "d"}, {"body", "b"}},
       "Skill names use lowercase letters, digits and hyphens (max 64)"},
      {"skill_save", {{"name", "ok"}, {"body", "b"}}, "A skill needs a one-line description (max 1024 characters)"},
      {"skill_save", {{"name", "big"}, {"description", "d"}, {"body", std::string(70000, 'x')}},
       "Skill is too large (max 64 KB)"},
  };
  for (const Case& c : refusals) {
    ToolOutput out = call(c.tool, c.input);
    EXPECT_EQ(out.content, c.error) << c.tool << " " << json_dump(c.input);
    EXPECT_TRUE(out.is_error);
  }
  EXPECT_EQ(skills_scan(t.core->workspace_dir).size(), 2u);
}
