/*
 * Checks the agent, memory and engine state functions against a test database supplied by the
 * StoreTestDb fixture. Most checks write through the store functions and read back through them.
 * Raw SQL, run by exec or scalar, sets up values the store would not write itself and looks at
 * columns it does not return.
 */
#include "storage/agents_store.h"

#include <gtest/gtest.h>

#include "storage/sessions_store.h"
#include "storage/store_test_db.h"

namespace {
// Both times are set to created_at, and description, instructions, permission_mode and workdir
// stay at the struct's defaults, so tests can rely on an absent workdir.
Agent agent_of(std::string id, std::int64_t sort, std::int64_t created_at) {
  Agent a;
  a.id = std::move(id);
  a.name = "Agent " + a.id;
  a.color = "indigo";
  a.priority = {"claude-code", "codex"};
  a.sort = sort;
  a.created_at = created_at;
  a.updated_at = created_at;
  return a;
}

class AgentsStoreTest : public StoreTestDb {
 protected:
  // Reads the first column of the first row as an integer. A query without a row fails the test
  // and shows its SQL.
  std::int64_t scalar(const std::string& sql) {
    auto conn = db_lock(*db).value();
    auto stmt = Stmt::prepare(conn, sql).value();
    EXPECT_TRUE(stmt.step().value()) << sql;
    return stmt.integer(0).value();
  }

};
}  // namespace

// The second write differs from the first in every column but id, so a column forgotten in the
// update list would show up in the comparison.
TEST_F(AgentsStoreTest, UpsertKeepsCreationTimeAndTakesEverythingElse) {
  ASSERT_TRUE(db_agent_upsert(*db, agent_of("a", 0, 100)));
  const Agent changed{.id = "a",
                      .name = "Renamed",
                      .description = "desc",
                      .instructions = "be brief",
                      .color = "teal",
                      .priority = {"native"},
                      .permission_mode = "plan",
                      .workdir = "/w",
                      .sort = 4,
                      .created_at = 999,
                      .updated_at = 500};
  ASSERT_TRUE(db_agent_upsert(*db, changed));

  Agent expected = changed;
  // The stored 100 has to survive the 999 sent with the change.
  expected.created_at = 100;
  EXPECT_EQ(db_agent_get(*db, "a").value(), expected);
  EXPECT_EQ(db_agent_get(*db, "missing").value(), std::nullopt);
  EXPECT_EQ(json_dump(agent_json(expected)),
            R"({"id":"a","name":"Renamed","description":"desc","instructions":"be brief","color":"teal",)"
            R"("priority":["native"],"permissionMode":"plan","workdir":"/w","sort":4,"createdAt":100,)"
            R"("updatedAt":500})");
}

TEST_F(AgentsStoreTest, ListsBySortThenCreationTime) {
  // The insertion order x, y, z differs from the expected one. x was created before y but has the
  // higher sort, so it comes last; z and y share sort 0 and are ordered by their times, 3 before
  // 9.
  for (const Agent& a : {agent_of("x", 1, 5), agent_of("y", 0, 9), agent_of("z", 0, 3)})
    ASSERT_TRUE(db_agent_upsert(*db, a));
  std::vector<std::string> ids;
  const auto agents = db_agents_list(*db).value();
  for (const Agent& a : agents) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "y", "x"}));
}

// A list with one wrong element, such as ["codex",1], reads as empty as a whole; the good element
// is not kept.
TEST_F(AgentsStoreTest, PriorityThatIsNotAListOfTextsReadsEmpty) {
  struct Case {
    const char* stored;
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {R"(["codex","native"])", {"codex", "native"}},
      {"[]", {}},
      {"not json", {}},
      {R"({"a":"b"})", {}},
      {R"(["codex",1])", {}},
      {R"("codex")", {}},
  };
  Agent a = agent_of("a", 0, 1);
  ASSERT_TRUE(db_agent_upsert(*db, a));
  for (const Case& c : cases) {
    // There is no WHERE because the table holds one agent. The stored texts go between single
    // quotes, so a new case must not contain one.
    exec(std::string("UPDATE agents SET priority = '") + c.stored + "'");
    EXPECT_EQ(db_agent_get(*db, "a").value()->priority, c.read) << c.stored;
  }
  // The last case left a plain JSON string in the column, so priority is empty here and has to be
  // written as [] rather than null.
  const Agent bare = db_agent_get(*db, "a").value().value();
  EXPECT_EQ(agent_json(bare)["priority"], OrderedJson::array());
  EXPECT_EQ(agent_json(bare)["workdir"], nullptr);
}

// Each damaged column is one whose reader demands a type: sort must be an integer and content must
// be text.
TEST_F(AgentsStoreTest, WrongStorageClassFailsAsInternal) {
  ASSERT_TRUE(db_agent_upsert(*db, agent_of("a", 0, 1)));
  ASSERT_TRUE(db_memory_insert(*db, "user", "likes tea"));
  exec("UPDATE agents SET sort = 'first'");
  // X'00' is a blob literal, which the text reader has to refuse.
  exec("UPDATE memories SET content = X'00'");
  EXPECT_EQ(db_agents_list(*db).error().code, "INTERNAL");
  EXPECT_EQ(db_agent_get(*db, "a").error().code, "INTERNAL");
  EXPECT_EQ(db_memories_list(*db).error().code, "INTERNAL");
}

TEST_F(AgentsStoreTest, MemoriesInsertUpdateAndDelete) {
  const MemoryRecord tea = db_memory_insert(*db, "user", "likes tea").value();
  const MemoryRecord repo = db_memory_insert(*db, "memory", "repo uses cmake").value();
  EXPECT_GT(repo.id, tea.id);
  // The returned record has no created_at, so the equality of the two stamps is checked in the
  // table.
  EXPECT_EQ(scalar("SELECT created_at - updated_at FROM memories WHERE id = " + std::to_string(tea.id)), 0);
  EXPECT_EQ(scalar("SELECT updated_at FROM memories WHERE id = " + std::to_string(tea.id)), tea.updated_at);
  // Without this, both inserts could fall in the same millisecond and the order of the list would
  // be left open.
  exec("UPDATE memories SET updated_at = id");  // older than any clock reading, tea oldest

  EXPECT_EQ(db_memories_list(*db).value().front().id, repo.id);
  // The update stamps the current time, far above the small ids set as times before, so tea moves
  // ahead of repo.
  EXPECT_TRUE(db_memory_update(*db, tea.id, "likes green tea").value());
  const auto listed = db_memories_list(*db).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, tea.id);
  EXPECT_EQ(listed[0].target, "user");
  EXPECT_EQ(listed[0].content, "likes green tea");
  // The time of repo is now its id, not the value its insert returned, so the expected text takes
  // it from the listed record.
  EXPECT_EQ(json_dump(memory_record_json(listed[1])),
            R"({"id":)" + std::to_string(repo.id) +
                R"(,"target":"memory","content":"repo uses cmake","updatedAt":)" +
                std::to_string(listed[1].updated_at) + "}");

  EXPECT_FALSE(db_memory_update(*db, 12345, "x").value());
  EXPECT_TRUE(db_memory_delete(*db, tea.id).value());
  // The row went with the first delete, so the same call now reports that nothing changed.
  EXPECT_FALSE(db_memory_delete(*db, tea.id).value());
  EXPECT_EQ(db_memories_list(*db).value().size(), 1u);
}

TEST_F(AgentsStoreTest, EngineStateKeepsOneIdPerSessionAgentAndEngine) {
  // The session has to be stored first, since engine state for an unknown session is refused, as
  // the end of this test shows. No agent "a" is stored, and the writes still succeed.
  Session s;
  s.id = "s";
  s.title = s.engine = "t";
  ASSERT_TRUE(db_session_insert(*db, s));
  ASSERT_TRUE(db_engine_state_upsert(*db, "s", "a", "codex", "first"));
  ASSERT_TRUE(db_engine_state_upsert(*db, "s", "a", "codex", "second"));
  // Another engine under the same session and agent gets its own row, while "second" replaced
  // "first": three writes leave two rows.
  ASSERT_TRUE(db_engine_state_upsert(*db, "s", "a", "claude-code", "other"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_engine_state"), 2);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM agent_engine_state WHERE engine = 'codex' AND external_id = 'second'"), 1);

  auto orphan = db_engine_state_upsert(*db, "no-session", "a", "codex", "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, "INTERNAL");
  // The count is still 2, so the refused write left no row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_engine_state"), 2);
}
