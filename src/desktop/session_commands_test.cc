/*
 * Checks the session commands: the rules for creating and updating, deletion down to the bytes in
 * the database files, the limit of the list, and rereading messages by tag. The fixture stores one
 * agent, because a session cannot be created without any. Tests call the commands as the page
 * would and use the store directly to set up states or look behind an answer. Deletion leaves part
 * of its work to a background task, which the test on file contents waits for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/agents.h"
#include "runs/run_registry.h"
#include "platform/json.h"
#include "storage/db.h"
#include "storage/sessions_store.h"
#include "platform/task.h"
#include "support/damaged_db.h"
#include "support/test_core.h"

namespace {
struct SessionsFixture : ::testing::Test {
  TestCore t;
  Agent agent;
  // The engine order and the mode are chosen so that tests can tell the agent's values from those
  // in the input and the settings. A failed assertion here keeps the test body from running.
  void SetUp() override {
    auto made = agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt,
                             AgentInput{.name = "Ada", .priority = {"codex", "claude-code"}, .permission_mode = "ask"});
    ASSERT_TRUE(made);
    agent = *made;
  }
  // A refused call is recorded as a failure and gives a null value, so the test goes on from
  // there.
  OrderedJson create(Json input = Json::object()) {
    auto out = t.call("session_create", {{"input", input}});
    EXPECT_TRUE(out) << (out ? "" : json_dump(out.error()));
    return out ? *out : OrderedJson();
  }
};
}  // namespace

// Uses a bare TestCore, since the fixture would have made an agent.
TEST(SessionCommands, CreateRefusedWithoutAnyAgent) {
  TestCore t;
  auto out = t.call("session_create", {{"input", Json::object()}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error()["code"], "NO_AGENT");
  EXPECT_EQ(out.error()["status"], 409);
}

TEST_F(SessionsFixture, CreateTakesEngineAndModeFromTheAgent) {
  // The engine and mode asked for here are not used: session_create_new takes codex, the first of
  // the agent's priority list, and the agent's ask. The folder that does not exist becomes null
  // instead of an error, the unknown agent id resolves to the one agent there is, and the title
  // keeps its spaces while the model is trimmed.
  OrderedJson s = create({{"title", "  Trip  "}, {"engine", "openai"}, {"permissionMode", "auto"},
                          {"workdir", "/no/such/folder"}, {"model", " gpt-x "}, {"agentId", "unknown"}});
  EXPECT_EQ(s["title"], "  Trip  ");
  EXPECT_EQ(s["engine"], "codex");
  EXPECT_EQ(s["permissionMode"], "ask");
  EXPECT_EQ(s["workdir"], nullptr);
  EXPECT_EQ(s["model"], "gpt-x");
  EXPECT_EQ(s["agentId"], agent.id);
  EXPECT_EQ(s["origin"], "desktop");
  EXPECT_EQ(create()["title"], "New session");
}

TEST_F(SessionsFixture, UpdateAppliesEachFieldByItsRule) {
  const std::string id = create()["id"];
  // The input of session_update has no field for the external id, so it is set through the store.
  auto set_external = db_session_get(*t.core->db, id);
  Session s = **set_external;
  s.external_id = "resume-1";
  ASSERT_TRUE(db_session_update(*t.core->db, s));

  auto same_engine = t.call("session_update", {{"id", id}, {"input", {{"engine", "codex"}}}});
  EXPECT_EQ((*same_engine)["externalId"], "resume-1") << "the same engine keeps the resume id";

  // Changes several fields at once. The title is trimmed, then cut from 200 to 120 characters; the
  // new engine clears the external id, which belonged to the old one; the model "-x" is not
  // accepted and gives null; "Auto" with a capital is no known mode; and the folder loses its
  // trailing spaces.
  auto out = t.call("session_update", {{"id", id},
                                       {"input",
                                        {{"title", "  " + std::string(200, 'x') + "  "},
                                         {"engine", "claude-code"},
                                         {"model", "-x"},
                                         {"permissionMode", "Auto"},
                                         {"workdir", t.dir.path().string() + "  "}}}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["title"], std::string(120, 'x'));
  EXPECT_EQ((*out)["engine"], "claude-code");
  EXPECT_EQ((*out)["externalId"], nullptr);
  EXPECT_EQ((*out)["model"], nullptr);
  EXPECT_EQ((*out)["permissionMode"], "acceptEdits") << "falls back to the settings' mode";
  EXPECT_EQ((*out)["workdir"], t.dir.path().string());

  // Blank means something different for each field: a blank title is ignored and the old one
  // stays, while a blank folder clears the stored one.
  auto blank = t.call("session_update", {{"id", id}, {"input", {{"title", "   "}, {"workdir", " "}}}});
  EXPECT_EQ((*blank)["title"], std::string(120, 'x'));
  EXPECT_EQ((*blank)["workdir"], nullptr);
}

TEST_F(SessionsFixture, UpdateRefusalsChangeNothing) {
  const std::string id = create({{"title", "Keep"}})["id"];
  struct Case {
    Json input;
    const char* id;
    const char* message;
  };
  // Every row also sets a valid title. It is changed in a copy of the session that reaches the
  // store only after the last check, so the refusals must leave "Keep" in place. A null id stands
  // for the session made above.
  const Case cases[] = {
      {{{"title", "New"}, {"engine", "Codex"}}, nullptr, "Unknown engine"},
      {{{"title", "New"}, {"workdir", "/no/such/folder"}}, nullptr, "That folder does not exist"},
      {{{"title", "New"}}, "missing", "Session not found"},
  };
  for (const Case& c : cases) {
    auto out = t.call("session_update", {{"id", c.id ? c.id : id}, {"input", c.input}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error()["message"], c.message);
  }
  EXPECT_EQ((*db_session_get(*t.core->db, id))->title, "Keep");
}

TEST_F(SessionsFixture, RunningSessionIsBusyForUpdateButDeleteCancelsIt) {
  const std::string id = create()["id"];
  // The guard lives until the test ends, so the session counts as running throughout.
  auto run = run_register(t.core, id);
  ASSERT_TRUE(run);
  // Even an input that changes nothing is refused, because the running check comes before the
  // fields are looked at.
  auto busy = t.call("session_update", {{"id", id}, {"input", Json::object()}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error()["message"], "Stop the running task first");
  EXPECT_EQ(busy.error()["code"], "BUSY");

  ASSERT_TRUE(db_message_insert(*t.core->db, id, "user", "hello there", std::nullopt));
  EXPECT_EQ(*t.call("session_delete", {{"id", id}}), OrderedJson(nullptr));
  // Deleting asks the run to stop but does not wait for it; the guard held here still shows the
  // cancelled state.
  EXPECT_TRUE(run->cancel().cancelled());
  EXPECT_EQ(*db_session_get(*t.core->db, id), std::nullopt);
  // Checked without waiting for the background purge: the search has to miss the message as soon
  // as the delete has answered.
  EXPECT_TRUE(t.call("session_search", {{"query", "hello"}})->empty());
  // For an unknown id the two DELETE statements match no rows, which is no error.
  EXPECT_EQ(*t.call("session_delete", {{"id", "never-was"}}), OrderedJson(nullptr));
}

// A deleted conversation's text leaves the data folder's database files: the rows, the search index's
// words, the freed pages and the write-ahead log hold none of it; the other conversation
// stays whole and searchable.
TEST_F(SessionsFixture, ADeletedConversationLeavesNoTraceInTheFiles) {
  const std::string gone = create()["id"], kept = create()["id"];
  // The two conversations are written in turn, so what must go and what must stay lie mixed in the
  // tables. The long tail makes the deleted one more than 120,000 characters, enough to fill many
  // pages.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(db_message_insert(*t.core->db, gone, "user", fmt::format("zebrasecret{} {}", i, std::string(300, 'q')), std::nullopt));
    ASSERT_TRUE(db_message_insert(*t.core->db, kept, "user", fmt::format("plainword{}", i), std::nullopt));
  }
  // Counts a word in the raw bytes of the database file and its write-ahead log, so it also finds
  // text that no query would return.
  auto traces = [&](std::string_view word) {
    std::size_t found = 0;
    for (const char* name : {"agent.db", "agent.db-wal"}) {
      const std::string bytes = file_bytes(t.dir.path() / name);
      for (std::size_t at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1)) ++found;
    }
    return found;
  };
  const std::size_t before = traces("zebrasecret");
  // Without this the later checks could pass merely because the word was never readable in the
  // files.
  ASSERT_GT(before, 0u);
  EXPECT_EQ(*t.call("session_delete", {{"id", gone}}), OrderedJson(nullptr));
  // The rewrite of the index and the log runs as a background task after the delete has answered,
  // so the files are read once tasks are idle, within 20 seconds.
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(20)));
  // The rows, the search index's words, the freed pages and the log hold nothing of it. SQLite may leave a
  // few stale bytes in the unused room of pages that stay in use (a moved cell's old place), not rows.
  EXPECT_LT(traces("zebrasecret"), 10u) << "of " << before;
  EXPECT_EQ(file_bytes(t.dir.path() / "agent.db-wal").find("zebrasecret"), std::string::npos);
  EXPECT_TRUE(t.call("session_search", {{"query", "zebrasecret7"}})->empty());
  // The other conversation must still be in the files and in the index; a purge that wiped
  // everything would pass the checks above.
  EXPECT_GT(traces("plainword"), 0u);
  EXPECT_EQ(t.call("session_search", {{"query", "plainword7"}})->size(), 1u);
}

TEST_F(SessionsFixture, ListAnswersTheNewestThreeHundred) {
  // The loop number serves as the time, so s300 is the newest and s0, the oldest of 301, falls off
  // the list.
  for (int i = 0; i < 301; ++i) {
    Session s{.id = "s" + std::to_string(i), .title = "t", .engine = "codex", .created_at = i, .updated_at = i};
    ASSERT_TRUE(db_session_insert(*t.core->db, s));
  }
  auto list = t.call("sessions_list");
  ASSERT_EQ(list->size(), 300u);
  EXPECT_EQ((*list)[0]["id"], "s300");
  EXPECT_EQ((*list)[299]["id"], "s1");
}

// A conversation read again with the tag of the answer the page holds comes without its messages only
// while every message is as it was: an edit in place that keeps the count, or a new message, sends the
// whole list again.
TEST_F(SessionsFixture, MessagesReadAgainComeOnlyWhenChanged) {
  const std::string id = create()["id"];
  ASSERT_TRUE(db_message_insert(*t.core->db, id, "user", "first", std::nullopt));
  ASSERT_TRUE(db_message_insert(*t.core->db, id, "assistant", "second", std::nullopt));
  // Sends `known` only when one is given. The answer goes through its text and back, so the test
  // compares what a reader of the sent JSON would get.
  auto read = [&](std::optional<std::string> known) {
    Json args{{"id", id}};
    if (known) args["known"] = *known;
    auto out = t.call("session_messages", args);
    EXPECT_TRUE(out);
    return out ? *json_parse(json_dump(*out)) : Json();
  };
  const Json list = read(std::nullopt);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);

  // Giving any `known` changes the answer from a bare list to an object with a tag. This one
  // equals no tag, so the messages come along.
  const Json first = read("");
  EXPECT_EQ(first["messages"], list);
  const std::string tag = first["tag"];
  // The tag matches the stored list, so null takes the place of the messages while the tag is
  // still sent.
  EXPECT_EQ(read(tag)["messages"], nullptr);
  EXPECT_EQ(read(tag)["tag"], tag);

  auto exec = [&](const std::string& sql) {
    auto conn = db_lock(*t.core->db).value();
    ASSERT_TRUE(Stmt::prepare(conn, sql).value().run());
  };
  // The new word is as long as the old one, so the length part of the tag stays the same and the
  // digest alone has to show the change.
  exec("UPDATE messages SET content = 'secomd' WHERE content = 'second'");
  const Json edited = read(tag);
  EXPECT_NE(edited["tag"], tag);
  ASSERT_TRUE(edited["messages"].is_array());
  EXPECT_EQ(edited["messages"][1]["content"], "secomd");

  ASSERT_TRUE(db_message_insert(*t.core->db, id, "user", "third", std::nullopt));
  // Asks with the tag from after the edit, so it is the added message that makes the list come
  // again.
  const Json grown = read(edited["tag"].get<std::string>());
  EXPECT_EQ(grown["messages"].size(), 3u);
  EXPECT_EQ(read(grown["tag"].get<std::string>())["messages"], nullptr);

  // A `known` that is not a text is refused, not treated as absent.
  auto refused = t.call("session_messages", {{"id", id}, {"known", 7}});
  ASSERT_FALSE(refused);
}
