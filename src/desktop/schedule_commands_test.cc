/*
 * Checks how the schedule commands refuse, normalise and keep what the user saves. The tests start
 * from one valid daily schedule and change a few keys, so each answer can be traced to that
 * change. They go through the commands for saving, listing and deleting, and use the store
 * directly where they need a recorded run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/agents.h"
#include "platform/clock.h"
#include "storage/schedules_store.h"
#include "support/test_core.h"

namespace {
struct ScheduleCommands : ::testing::Test {
  TestCore t;

  // Gives a complete daily schedule with `changes` laid over it. A null in `changes` sets the key
  // to null and does not remove it.
  static Json input(Json changes = Json::object()) {
    Json in = {{"name", "Digest"},  {"prompt", "Sum up"}, {"kind", "daily"},      {"timeHhmm", "09:00"},
               {"engine", "codex"}, {"enabled", true},    {"deliver", {{"kind", "notify"}}}};
    for (auto& [key, value] : changes.items()) in[key] = value;
    return in;
  }
  Outcome save(Json in) { return t.call("schedule_save", {{"input", in}}); }
  // Returns the new agent's id. The order of calls matters to a test that relies on which agent is
  // the first.
  std::string agent(const std::string& name) {
    return agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = name, .priority = {"codex"}})
        ->id;
  }
};
}  // namespace

TEST_F(ScheduleCommands, RefusalsNameTheFirstBrokenRule) {
  // An existing path that is a file, to show that workdir has to be a folder.
  const std::string file = (t.dir.path() / "file.txt").string();
  std::ofstream(file) << "x";
  struct Case {
    Json changes;
    std::string message;
  };
  // The values sit just outside their limits: 81 characters where 80 are allowed, and 4 and 10081
  // minutes where 5 to 10080 (7 times 1440) are. Weekdays 128 sets the eighth bit alone, which
  // stands for no day, so none is left. The last row breaks two rules and names the folder, since
  // workdir_check runs before schedule_validate.
  const Case cases[] = {
      {{{"name", "   "}}, "Give the task a name (max 80 characters)"},
      {{{"name", std::string(81, 'n')}}, "Give the task a name (max 80 characters)"},
      {{{"prompt", ""}}, "Describe what to do (max 8000 characters)"},
      {{{"engine", "gpt"}}, "Unknown engine"},
      {{{"kind", "interval"}, {"intervalMin", nullptr}}, "interval_min is required"},
      {{{"kind", "interval"}, {"intervalMin", 4}}, "Interval must be between 5 minutes and 7 days"},
      {{{"kind", "interval"}, {"intervalMin", 10081}}, "Interval must be between 5 minutes and 7 days"},
      {{{"kind", "interval"}, {"intervalMin", -1}}, "Interval must be between 5 minutes and 7 days"},
      {{{"timeHhmm", "25:00"}}, "time must be HH:MM"},
      {{{"timeHhmm", "nine"}}, "time must be HH:MM"},
      {{{"kind", "weekly"}, {"weekdays", 128}}, "Pick at least one weekday"},
      {{{"kind", "Daily"}}, "kind must be interval, daily or weekly"},
      {{{"workdir", file}, {"name", ""}}, "That folder does not exist"},
  };
  for (const Case& c : cases) {
    auto out = save(input(c.changes));
    ASSERT_FALSE(out) << c.changes.dump();
    EXPECT_EQ(out.error()["message"], c.message) << c.changes.dump();
    EXPECT_EQ(out.error()["code"], "VALIDATION_ERROR");
  }
  // Input that cannot be read as a record is refused with a plain text, unlike the rule errors
  // above, which carry a code and a message.
  EXPECT_EQ(save(Json{{"name", "x"}}).error(), "invalid args `input` for command `schedule_save`: missing field `prompt`");
  // A fraction already fails when the field is read as a whole number.
  EXPECT_FALSE(save(input({{"kind", "interval"}, {"intervalMin", 7.5}})));
  EXPECT_EQ(*t.call("schedules_list"), OrderedJson::array()) << "a refused save stores nothing";
}

TEST_F(ScheduleCommands, SaveNormalisesWhatItStores) {
  struct Case {
    Json changes;
    const char* key;
    Json stored;
  };
  // Each row names one key and the value it should have after saving. Fields that do not belong to
  // the kind are dropped: a daily schedule loses its weekdays, an interval its time. Weekdays 255
  // becomes 127 because the seven low bits are kept. A delivery that is not understood falls back
  // to notify, and a schedule that is off has no next run.
  const Case cases[] = {
      {{{"name", "  Digest  "}}, "name", "Digest"},
      {{{"name", std::string(80, 'n')}}, "name", std::string(80, 'n')},
      {{{"timeHhmm", "9:05"}, {"weekdays", 3}}, "timeHhmm", "09:05"},
      {{{"timeHhmm", "9:05"}, {"weekdays", 3}}, "weekdays", nullptr},
      {{{"kind", "interval"}, {"intervalMin", 5}, {"timeHhmm", "10:00"}}, "timeHhmm", nullptr},
      {{{"kind", "interval"}, {"intervalMin", 10080}}, "intervalMin", 10080},
      {{{"kind", "weekly"}, {"weekdays", 255}}, "weekdays", 127},
      {{{"deliver", {{"kind", "fax"}}}}, "deliver", {{"kind", "notify"}}},
      {{{"deliver", "notify"}}, "deliver", {{"kind", "notify"}}},
      {{{"deliver", Json::object()}}, "deliver", {{"kind", "notify"}}},
      {{{"deliver", {{"kind", "telegram"}, {"chatId", "42"}}}}, "deliver", {{"kind", "telegram"}, {"chatId", "42"}}},
      {{{"enabled", false}}, "nextRunAt", nullptr},
      {{{"workdir", "   "}}, "workdir", nullptr},
      {{{"agentId", nullptr}}, "agentId", nullptr},
  };
  for (const Case& c : cases) {
    auto out = save(input(c.changes));
    ASSERT_TRUE(out) << c.changes.dump() << json_dump(out.error());
    // Converted to Json first, because the answer is an OrderedJson and the expected value is not.
    EXPECT_EQ(Json((*out)[c.key]), c.stored) << c.changes.dump();
  }
}

TEST_F(ScheduleCommands, SaveKeepsTheStoredHistoryAndAgent) {
  // Ada is made first, so she is the agent that an unknown id falls back to further down.
  const std::string ada = agent("Ada"), bo = agent("Bo");
  const std::int64_t before = now_ms();
  const OrderedJson made = *save(input({{"agentId", bo}}));
  // 36 characters is the length of a UUID written as text.
  EXPECT_EQ(made["id"].get<std::string>().size(), 36u);
  EXPECT_GE(made["createdAt"].get<std::int64_t>(), before);
  EXPECT_GT(made["nextRunAt"].get<std::int64_t>(), before);
  EXPECT_EQ(made["agentId"], bo);
  const std::string id = made["id"];
  // Writes a run's result straight to the store, so that there is a history to keep without
  // running anything.
  ASSERT_TRUE(db_schedule_run_record(*t.core->db, id, 1234, "error"));

  // createdAt and lastStatus are sent with other values on purpose: the save has to ignore them
  // and keep the stored ones.
  const OrderedJson again = *save(input({{"id", id}, {"prompt", "Other"}, {"createdAt", 1}, {"lastStatus", "ok"}}));
  EXPECT_EQ(again["createdAt"], made["createdAt"]);
  EXPECT_EQ(again["lastRunAt"], 1234);
  EXPECT_EQ(again["lastStatus"], "error");
  EXPECT_EQ(again["prompt"], "Other");
  EXPECT_EQ(again["agentId"], bo) << "without agentId the stored agent stays";

  EXPECT_EQ((*save(input({{"id", id}, {"agentId", "ghost"}})))["agentId"], ada) << "an unknown agent is the first";
  // An id that is not stored yet is taken as it is for a new schedule, which makes two in the
  // list.
  EXPECT_EQ((*save(input({{"id", "chosen-id"}})))["id"], "chosen-id");
  EXPECT_EQ(t.call("schedules_list")->size(), 2u);

  EXPECT_EQ(*t.call("schedule_delete", {{"id", id}}), nullptr);
  EXPECT_EQ(*t.call("schedule_delete", {{"id", id}}), nullptr) << "an unknown id is no error";
  // Starting an unknown schedule answers null as well, and the count below shows that it adds no
  // record.
  EXPECT_EQ(*t.call("schedule_run_now", {{"id", "ghost"}}), nullptr);
  EXPECT_EQ(t.call("schedules_list")->size(), 1u);
}

// The fallback to the first agent needs one to exist; with none the save is refused.
TEST_F(ScheduleCommands, AgentIdWithoutAnyAgent) {
  auto out = save(input({{"agentId", "ghost"}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error()["code"], "NO_AGENT");
  EXPECT_EQ(out.error()["message"], "Create an agent first");
}
