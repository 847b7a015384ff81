#include "models/history_cache.h"

#include <gtest/gtest.h>

#include "models/history.h"
#include "storage/sessions_store.h"
#include "support/test_core.h"

namespace {
struct HistoryFixture : ::testing::Test {
  TestCore t;
  AppCore& core = *t.core;

  void SetUp() override { session_add("s"); }
  void session_add(const std::string& id) {
    ASSERT_TRUE(db_session_insert(*core.db, Session{.id = id, .title = id, .engine = "openai"}));
  }
  std::int64_t add(const std::string& session, const std::string& role, const std::vector<Block>& blocks) {
    return db_message_insert(*core.db, session, role, "", blocks_payload_encode(blocks))->id;
  }
  std::vector<ModelTurn> from_rows(const std::string& session) {
    return history_to_turns(*db_messages_list(*core.db, session));
  }
  // The request text a run would send from this state, and the one written from nothing.
  static std::pair<std::string, std::string> texts(HistoryState& state) {
    OpenAiWireCache fresh;
    return {openai_request_text("m", "sys", state.turns, {}, state.wire),
            openai_request_text("m", "sys", state.turns, {}, fresh)};
  }
};

TEST_F(HistoryFixture, EveryTakeMatchesTheStoredRowsAndReusesOnlyUnchangedTurns) {
  add("s", "user", {TextBlock{"hello"}});
  add("s", "assistant", {TextBlock{"Let me look."}, ToolUseBlock{"c1", "grep", Json{{"q", 1}}}});
  HistoryState state = *history_take(core, "s");
  EXPECT_EQ(state.turns, from_rows("s"));
  EXPECT_TRUE(state.wire.texts.empty());
  auto [cached, fresh] = texts(state);
  EXPECT_EQ(cached, fresh);
  ASSERT_EQ(state.wire.texts.size(), 3u);  // the unanswered call got a turn with an interrupted result
  history_give(core, "s", std::move(state));

  // A new user row joins that result turn: the text of that turn must be written again, not reused.
  add("s", "user", {TextBlock{"go on"}});
  state = *history_take(core, "s");
  EXPECT_EQ(state.turns, from_rows("s"));
  EXPECT_EQ(state.wire.texts.size(), 2u);
  std::tie(cached, fresh) = texts(state);
  EXPECT_EQ(cached, fresh);
  history_give(core, "s", std::move(state));

  // Nothing new: every turn's text is reused.
  state = *history_take(core, "s");
  EXPECT_EQ(state.wire.texts.size(), state.turns.size());
  history_give(core, "s", std::move(state));

  // Rows that went away are gone from the next take too.
  {
    auto conn = db_lock(*core.db);
    ASSERT_TRUE(conn);
    auto remove = Stmt::prepare(*conn, "DELETE FROM messages WHERE role = 'assistant'");
    ASSERT_TRUE(remove && remove->run());
  }
  state = *history_take(core, "s");
  EXPECT_EQ(state.turns, from_rows("s"));
  std::tie(cached, fresh) = texts(state);
  EXPECT_EQ(cached, fresh);
  history_give(core, "s", std::move(state));

  // The last rows removed and others written after them: neither a removed row nor a missed new one.
  add("s", "assistant", {TextBlock{"first try"}});
  state = *history_take(core, "s");
  history_give(core, "s", std::move(state));
  {
    auto conn = db_lock(*core.db);
    ASSERT_TRUE(conn);
    auto remove = Stmt::prepare(*conn, "DELETE FROM messages WHERE id = (SELECT MAX(id) FROM messages)");
    ASSERT_TRUE(remove && remove->run());
  }
  add("s", "assistant", {TextBlock{"second try"}});
  state = *history_take(core, "s");
  EXPECT_EQ(state.turns, from_rows("s"));
  std::tie(cached, fresh) = texts(state);
  EXPECT_EQ(cached, fresh);
  history_give(core, "s", std::move(state));

  // A row deleted by another connection to the same file (another program, a user's own tool) is noticed
  // as well, though this program's connection never saw the deletion.
  add("s", "user", {TextBlock{"third"}});
  state = *history_take(core, "s");
  history_give(core, "s", std::move(state));
  {
    auto other = sqlite_open((t.dir.path() / "agent.db").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(db_exec(other->raw, "DELETE FROM messages WHERE id = (SELECT MIN(id) FROM messages)"));
  }
  state = *history_take(core, "s");
  EXPECT_EQ(state.turns, from_rows("s"));
}

TEST_F(HistoryFixture, RunsThatAddToTheirTurnsAreFollowedExactly) {
  // Each round is a run: the user's row is stored, the run takes the conversation, answers (a tool call
  // and its result, a reply paused and then finished, or a reply) storing each row as it adds the turn,
  // and gives the conversation back. The next take must equal the stored rows and its text the one
  // written from nothing, however the run's own turns differ from the rows' (a paused reply is two turns
  // in the run and one in the rows).
  for (int round = 0; round < 6; ++round) {
    add("s", "user", {TextBlock{"question " + std::to_string(round)}});
    HistoryState state = *history_take(core, "s");
    ASSERT_EQ(state.turns, from_rows("s")) << round;
    auto [cached, fresh] = texts(state);
    ASSERT_EQ(cached, fresh) << round;
    const auto answer = [&](TurnRole role, const std::vector<Block>& blocks) {
      add("s", role == TurnRole::User ? "tool" : "assistant", blocks);
      state.turns.push_back(ModelTurn{role, blocks});
      (void)texts(state);
    };
    const std::string id = "c" + std::to_string(round);
    if (round % 3 == 0) {
      answer(TurnRole::Assistant, {ToolUseBlock{id, "grep", Json{{"q", round}}}});
      answer(TurnRole::User, {ToolResultBlock{id, "found", false}});
    } else if (round % 3 == 1) {
      answer(TurnRole::Assistant, {TextBlock{"thinking"}});
    }
    answer(TurnRole::Assistant, {TextBlock{"answer " + std::to_string(round)}});
    history_give(core, "s", std::move(state));
  }
  HistoryState state = *history_take(core, "s");
  EXPECT_EQ(state.turns, from_rows("s"));
  auto [cached, fresh] = texts(state);
  EXPECT_EQ(cached, fresh);
}

TEST_F(HistoryFixture, EachConnectionReportsItsOwnDeletions) {
  // A second program core in the same process with a session of the same id (the tests' cores, a session
  // moved between two data folders): a take there must not swallow a deletion made here.
  TestCore other;
  ASSERT_TRUE(db_session_insert(*other.core->db, Session{.id = "s", .title = "s", .engine = "openai"}));
  for (AppCore* each : {&core, other.core.get()}) {
    for (const char* role : {"user", "assistant", "user"})
      ASSERT_TRUE(db_message_insert(*each->db, "s", role, "", blocks_payload_encode({TextBlock{role}})));
    history_give(*each, "s", *history_take(*each, "s"));
  }
  {
    auto conn = db_lock(*core.db);
    ASSERT_TRUE(conn);
    auto remove = Stmt::prepare(*conn, "DELETE FROM messages WHERE id = (SELECT MIN(id) FROM messages)");
    ASSERT_TRUE(remove && remove->run());
  }
  history_give(*other.core, "s", *history_take(*other.core, "s"));
  EXPECT_EQ(history_take(core, "s")->turns, from_rows("s"));
}

TEST_F(HistoryFixture, KeepsOnlyTheLatestSessions) {
  for (std::size_t i = 0; i < kHistoriesKept + 3; ++i) {
    const std::string id = "k" + std::to_string(i);
    session_add(id);
    add(id, "user", {TextBlock{id}});
    HistoryState state = *history_take(core, id);
    ASSERT_EQ(state.turns, from_rows(id));
    history_give(core, id, std::move(state));
  }
  auto histories = core.histories.lock();
  ASSERT_TRUE(histories);
  EXPECT_EQ((*histories)->size(), kHistoriesKept);
  EXPECT_TRUE((*histories)->contains("k" + std::to_string(kHistoriesKept + 2)));
  EXPECT_FALSE((*histories)->contains("k0"));
}
}  // namespace
