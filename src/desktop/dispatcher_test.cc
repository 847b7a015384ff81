/*
 * Checks the command boundary from the caller's side: the shape of the command table, the exact
 * wording of refusals, the form of a command's own failure, and the reading of a call's JSON text.
 * Tests that run commands make a TestCore of their own and look at the Outcome its call returns,
 * while the test for a host without state builds the DispatchHost by hand. Refusals are compared
 * as whole texts, so a changed wording fails here.
 */
#include "desktop/dispatcher.h"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "support/test_core.h"

TEST(CommandTable, HasEveryCommandOnceWithItsThread) {
  std::set<std::string_view> names;
  int main_commands = 0, task_commands = 0;
  for (const CommandSpec& spec : command_table()) {
    // The second member is false when the set already held the name, so a repeated entry is
    // reported by name.
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate " << spec.name;
    (spec.runs == RunsOn::Main ? main_commands : task_commands)++;
  }
  // 54 main and 36 task commands make 90. Adding or removing a command, or moving it to the other
  // thread, means changing these numbers too.
  EXPECT_EQ(names.size(), 90u);
  EXPECT_EQ(main_commands, 54);
  EXPECT_EQ(task_commands, 36);
}

TEST(Dispatcher, RefusesUnknownAndUnbuiltNamesAsNotFound) {
  TestCore t;
  // Near misses of sessions_list (a lost s, upper case, a trailing space) and the empty name: the
  // lookup must not trim, fold case or guess.
  for (std::string_view name : {"session_list", "SESSIONS_LIST", "sessions_list ", ""}) {
    auto out = t.call(name);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), OrderedJson("Command " + std::string(name) + " not found"));
  }
  for (const CommandSpec& spec : command_table()) {
    // Entries with a body are skipped, so once every command is built this loop checks nothing.
    if (spec.body) continue;
    auto out = t.call(spec.name);
    ASSERT_FALSE(out) << spec.name;
    EXPECT_EQ(out.error(), OrderedJson("Command " + std::string(spec.name) + " not found"));
  }
}

TEST(Dispatcher, RefusesCommandsThatNeedTheStateBeforeSetup) {
  // The promise takes one value only: a second answer would throw, and a call never answered would
  // block the get below.
  std::promise<Outcome> answer;
  // Both the core and post_main are empty, so the refusal has to be given without the state and
  // without a trip through the main loop.
  ipc_handle(DispatchHost{nullptr, nullptr},
             Call{"sessions_list", Json::object(), [&](Outcome o) { answer.set_value(std::move(o)); }});
  auto out = answer.get_future().get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), OrderedJson("state not managed for field `core` on command `sessions_list`. You must "
                                     "call `.manage()` before using this command"));
}

TEST(Dispatcher, RefusesMissingOrMalformedArgumentsAndRunsNothing) {
  TestCore t;
  struct Case {
    const char* command;
    Json args;
    const char* refusal;
  };
  // Among the cases, null arguments count as an object without keys, and the number
  // 9223372036854775808 is 2^63, one more than an i64 can hold.
  const Case cases[] = {
      {"session_delete", Json::object(),
       "invalid args `id` for command `session_delete`: command session_delete missing required key id"},
      {"session_delete", Json(nullptr),
       "invalid args `id` for command `session_delete`: command session_delete missing required key id"},
      {"session_messages", {{"id", 42}},
       "invalid args `id` for command `session_messages`: invalid type: integer `42`, expected a string"},
      {"session_update", {{"id", "x"}, {"input", nullptr}},
       "invalid args `input` for command `session_update`: invalid type: null, expected struct SessionInput"},
      {"session_update", {{"id", "x"}, {"input", {1, 2, 3, 4, 5, 6, 7}}},
       "invalid args `input` for command `session_update`: invalid length 7, expected fewer elements in array"},
      {"session_create", {{"input", {{"title", 5}}}},
       "invalid args `input` for command `session_create`: invalid type: integer `5`, expected a string"},
      {"secret_set", {{"name", "anthropic-api-key"}, {"value", true}},
       "invalid args `value` for command `secret_set`: invalid type: boolean `true`, expected a string"},
      {"secret_set", {{"value", "x"}},
       "invalid args `name` for command `secret_set`: command secret_set missing required key name"},
      {"config_set", {{"config", nullptr}},
       "invalid args `config` for command `config_set`: invalid type: null, expected struct AppConfig"},
      {"session_search", {{"query", {"a"}}},
       "invalid args `query` for command `session_search`: invalid type: sequence, expected a string"},
      {"memory_delete", {{"id", 9223372036854775808ull}},
       "invalid args `id` for command `memory_delete`: invalid value: integer `9223372036854775808`, expected i64"},
      {"monitor_timeline", {{"windowMin", 18446744073709551615ull}},
       "invalid args `windowMin` for command `monitor_timeline`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"schedule_save",
       {{"input",
         {{"name", "n"}, {"prompt", "p"}, {"kind", "weekly"}, {"weekdays", 18446744073709551615ull},
          {"engine", "claude-code"}, {"deliver", {{"kind", "notify"}}}, {"enabled", true}}}},
       "invalid args `input` for command `schedule_save`: invalid value: integer `18446744073709551615`, expected i64"},
  };
  for (const Case& c : cases) {
    auto out = t.call(c.command, c.args);
    ASSERT_FALSE(out) << c.command;
    EXPECT_EQ(out.error(), OrderedJson(c.refusal)) << c.command;
  }
  // All the cases share one core, so a single look at the end covers them, the refused
  // session_create included.
  EXPECT_TRUE(t.call("sessions_list")->empty()) << "no refused call may create anything";
}

// Once its arguments are read, a command that fails answers an object, not the plain text of a
// refusal. Comparing the dumped text also fixes the key order and the null details.
TEST(Dispatcher, FailuresAnswerTheWholeErrorObject) {
  TestCore t;
  auto out = t.call("secret_set", {{"name", "nope"}, {"value", "x"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(json_dump(out.error()),
            R"({"code":"VALIDATION_ERROR","details":null,"message":"Unknown secret","status":400})");
}

TEST(Dispatcher, CallRequestsAreReadOrRefusedWhole) {
  // 10,000 opening and 10,000 closing brackets are well-formed JSON, so only the depth bound can
  // refuse them. They are tried under args and under id, since the bound must hold for the whole
  // call.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string refused[] = {
      "", "not json", "[]", R"({"id":1})", R"({"cmd":5})",
      R"({"id":1,"cmd":"sessions_list","args":)" + deep + "}",  // a 20 KB line nested ten thousand deep
      R"({"id":)" + deep + R"(,"cmd":"sessions_list"})",
  };
  // The message shows only the first 60 characters, or a failure would print 20 KB of brackets.
  for (const std::string& text : refused) EXPECT_FALSE(call_request_parse(text)) << text.substr(0, 60);
  auto read = call_request_parse(R"({"cmd":"sessions_list"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, nullptr);
  EXPECT_EQ(read->args, Json::object());
  read = call_request_parse(R"({"id":"a","cmd":"x","args":{"k":[1]}})");
  EXPECT_EQ(read->id, "a");
  EXPECT_EQ(read->cmd, "x");
  // The inner braces build the array [1], so this compares with {"k":[1]}.
  EXPECT_EQ(read->args, (Json{{"k", {1}}}));
}
