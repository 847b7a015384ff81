#include "storage/gateway_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/sessions_store.h"
#include "storage/store_test_db.h"

namespace {
using GatewayStoreTest = StoreTestDb;

std::vector<std::string> open_ids(Db& db, std::string_view platform) {
  std::vector<std::string> ids;
  const std::vector<InboxEntry> open = db_gateway_inbox_open(db, platform).value();
  for (const InboxEntry& e : open) ids.push_back(e.event_id);
  return ids;
}
}  // namespace

TEST_F(GatewayStoreTest, AllowedUsersKeepTheirFirstTimeAndStayPerPlatform) {
  ASSERT_TRUE(db_gateway_allow_upsert(*db, "telegram", "u1", "Ann"));
  ASSERT_TRUE(db_gateway_allow_upsert(*db, "slack", "u2", "Bob"));
  exec("UPDATE gateway_allow SET added_at = CASE platform WHEN 'telegram' THEN 20 ELSE 10 END");
  ASSERT_TRUE(db_gateway_allow_upsert(*db, "telegram", "u1", "Annie"));

  auto all = db_gateway_allow_list(*db, std::nullopt).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(json_dump(allowed_user_json(all[0])),
            R"({"platform":"slack","userId":"u2","display":"Bob","addedAt":10})");
  EXPECT_EQ(json_dump(allowed_user_json(all[1])),
            R"({"platform":"telegram","userId":"u1","display":"Annie","addedAt":20})");
  auto slack = db_gateway_allow_list(*db, "slack").value();
  ASSERT_EQ(slack.size(), 1u);
  EXPECT_EQ(slack[0].user_id, "u2");

  EXPECT_TRUE(db_gateway_allow_count(*db, "telegram", "u1").value());
  EXPECT_FALSE(db_gateway_allow_count(*db, "discord", "u1").value());
  EXPECT_FALSE(db_gateway_allow_count(*db, "telegram", "u9").value());
}

TEST_F(GatewayStoreTest, SeeingAChatAgainMovesItToTheFront) {
  ASSERT_TRUE(db_gateway_chat_upsert(*db, "telegram", "c1", "Family"));
  ASSERT_TRUE(db_gateway_chat_upsert(*db, "discord", "c2", "Work"));
  exec("UPDATE gateway_chats SET last_seen = CASE chat_id WHEN 'c1' THEN 1 ELSE 2 END");
  EXPECT_EQ(db_gateway_chats_list(*db).value().at(0).chat_id, "c2");

  ASSERT_TRUE(db_gateway_chat_upsert(*db, "telegram", "c1", "Family & friends"));
  auto chats = db_gateway_chats_list(*db).value();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].chat_id, "c1");
  EXPECT_EQ(chats[0].title, "Family & friends");
  EXPECT_GT(chats[0].last_seen, 2);
  EXPECT_EQ(json_dump(bot_chat_json(chats[1])),
            R"({"platform":"discord","chatId":"c2","title":"Work","lastSeen":2})");

  EXPECT_TRUE(db_gateway_chat_count(*db, "telegram", "c1").value());
  EXPECT_FALSE(db_gateway_chat_count(*db, "slack", "c1").value());

  exec("UPDATE gateway_chats SET title = X'00'");
  EXPECT_EQ(db_gateway_chats_list(*db).error().code, "INTERNAL");
}

// The inbox keeps each platform message once: a second delivery of the same id is refused whether the
// first is still open or answered, until answered ones are pruned.
TEST_F(GatewayStoreTest, InboxKeepsEachMessageOnceUntilPruned) {
  ASSERT_TRUE(db_gateway_inbox_add(*db, "discord:c:1", "discord", "{}", 10).value());
  ASSERT_TRUE(db_gateway_inbox_add(*db, "discord:c:2", "discord", "{}", 20).value());
  ASSERT_TRUE(db_gateway_inbox_add(*db, "slack:c:1", "slack", "{}", 15).value());
  EXPECT_FALSE(db_gateway_inbox_add(*db, "discord:c:1", "discord", "{\"again\":1}", 30).value());
  EXPECT_EQ(open_ids(*db, "discord"), (std::vector<std::string>{"discord:c:1", "discord:c:2"}));

  ASSERT_TRUE(db_gateway_inbox_done(*db, "discord:c:1"));
  EXPECT_EQ(open_ids(*db, "discord"), (std::vector<std::string>{"discord:c:2"}));
  EXPECT_FALSE(db_gateway_inbox_add(*db, "discord:c:1", "discord", "{}", 30).value());

  // Pruning forgets answered messages only.
  ASSERT_TRUE(db_gateway_inbox_done(*db, "slack:c:1"));
  ASSERT_TRUE(db_gateway_prune(*db, 100));
  EXPECT_TRUE(db_gateway_inbox_add(*db, "discord:c:1", "discord", "{}", 200).value());
  EXPECT_FALSE(db_gateway_inbox_add(*db, "discord:c:2", "discord", "{}", 200).value());
}

// A message answered again after a restart stores its text anew: the text its interrupted run stored is
// taken away when nothing followed it (the conversation holds it once), and kept when the run had written
// more after it.
TEST_F(GatewayStoreTest, AnsweringAgainKeepsTheTextOnceUnlessTheRunWroteAfterIt) {
  ASSERT_TRUE(db_session_insert(*db, Session{.id = "s1", .title = "t", .engine = "openai", .created_at = 1, .updated_at = 1}));
  auto store = [&](std::string_view event_id, std::string_view role, std::optional<std::int64_t> previous) {
    auto conn = db_lock(*db).value();
    const std::int64_t row = db_message_insert(conn, "s1", role, "hello", std::nullopt).value().id;
    if (role == "user") {
      EXPECT_TRUE(db_gateway_inbox_stored(conn, event_id, "s1", previous));
    }
    return row;
  };
  auto contents = [&] {
    auto conn = db_lock(*db).value();
    auto stmt = Stmt::prepare(conn, "SELECT role FROM messages WHERE session_id = 's1' ORDER BY id").value();
    std::vector<std::string> roles;
    while (stmt.step().value()) roles.push_back(stmt.text(0).value());
    return roles;
  };
  ASSERT_TRUE(db_gateway_inbox_add(*db, "telegram:5:9", "telegram", R"({"text":"hi"})", 10).value());
  const std::int64_t first = store("telegram:5:9", "user", std::nullopt);
  auto open = db_gateway_inbox_open(*db, "telegram").value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0], (InboxEntry{"telegram:5:9", "telegram", R"({"text":"hi"})", first, 10}));

  const std::int64_t second = store("telegram:5:9", "user", first);
  EXPECT_EQ(contents(), (std::vector<std::string>{"user"}));
  EXPECT_EQ(db_gateway_inbox_open(*db, "telegram").value().at(0).user_row, second);

  store("", "tool", std::nullopt);
  store("telegram:5:9", "user", second);
  EXPECT_EQ(contents(), (std::vector<std::string>{"user", "tool", "user"}));
}

// A reply is kept with its parts; queuing it closes the message it answers in the same write; progress
// survives in the row, a sent reply is forgotten and a failed one leaves the pending list.
TEST_F(GatewayStoreTest, OutboxKeepsARepliesPartsUntilSentOrFailed) {
  ASSERT_TRUE(db_gateway_inbox_add(*db, "telegram:5:9", "telegram", "{}", 10).value());
  OutboxEntry reply{.platform = "telegram", .chat_id = "5", .parts = {"one", "two", "three"},
                    .session_id = "s1", .event_id = "telegram:5:9", .created_at = 11, .task_id = "task1"};
  const std::int64_t first = db_gateway_outbox_add(*db, reply).value();
  EXPECT_TRUE(open_ids(*db, "telegram").empty());
  const std::int64_t second = db_gateway_outbox_add(
      *db, OutboxEntry{.platform = "telegram", .chat_id = "6", .parts = {"x"}, .created_at = 12}).value();
  ASSERT_TRUE(db_gateway_outbox_progress(*db, first, 2));

  auto pending = db_gateway_outbox_pending(*db, "telegram").value();
  ASSERT_EQ(pending.size(), 2u);
  reply.id = first;
  reply.next_part = 2;
  EXPECT_EQ(pending[0], reply);
  EXPECT_EQ(pending[1].id, second);
  EXPECT_EQ(db_gateway_outbox_get(*db, first).value(), reply) << "one reply, read at its turn";
  EXPECT_TRUE(db_gateway_outbox_pending(*db, "slack").value().empty());

  ASSERT_TRUE(db_gateway_outbox_sent(*db, first));
  ASSERT_TRUE(db_gateway_outbox_failed(*db, second, "Forbidden"));
  EXPECT_TRUE(db_gateway_outbox_pending(*db, "telegram").value().empty());
  for (std::int64_t over : {first, second}) EXPECT_FALSE(db_gateway_outbox_get(*db, over).value()) << over;
}

namespace {
// The chat rows that still hold the word anywhere (texts of received messages, parts of replies).
int rows_holding(Db& db, std::string_view word) {
  auto conn = db_lock(db).value();
  auto stmt = Stmt::prepare(conn,
                            "SELECT (SELECT count(*) FROM gateway_inbox WHERE instr(message, ?1) > 0)"
                            " + (SELECT count(*) FROM gateway_outbox WHERE instr(parts, ?1) > 0)")
                  .value();
  stmt.bind(1, word);
  EXPECT_TRUE(stmt.step().value());
  return static_cast<int>(stmt.integer(0).value());
}
}  // namespace

// What the user deleted, or what no longer needs its text, leaves the chat tables at once: an answered
// message keeps only its id (still a guard against a second delivery), a reply that finally failed only its
// error; deleting a conversation (by its rows or by the cascade from the session) or removing a paired user
// takes their rows along, and leaves everyone else's.
TEST_F(GatewayStoreTest, WhatTheUserDeletedLeavesTheChatTables) {
  auto message = [](std::string_view user, std::string_view text) {
    return json_dump(Json{{"platform", "telegram"}, {"chatId", "5"}, {"userId", user}, {"text", text}});
  };
  // Two conversations of one chat: the first with an answered message, a reply that failed and a message
  // stored by a run still open; the second with an open message of another user.
  auto fill = [&] {
    for (const char* id : {"s1", "s2"})
      ASSERT_TRUE(db_session_insert(*db, Session{.id = id, .title = "t", .engine = "openai", .created_at = 1, .updated_at = 1}));
    ASSERT_TRUE(db_gateway_allow_upsert(*db, "telegram", "u1", "Ann"));
    ASSERT_TRUE(db_gateway_allow_upsert(*db, "telegram", "u2", "Bob"));
    auto stored = [&](std::string_view event, std::string_view session, std::string_view user, std::string_view text) {
      ASSERT_TRUE(db_gateway_inbox_add(*db, event, "telegram", message(user, text), 10).value());
      auto conn = db_lock(*db).value();
      ASSERT_TRUE(db_message_insert(conn, session, "user", text, std::nullopt));
      ASSERT_TRUE(db_gateway_inbox_stored(conn, event, session, std::nullopt));
    };
    stored("telegram:5:1", "s1", "u1", "answered-alpha");
    ASSERT_TRUE(db_gateway_outbox_add(*db, OutboxEntry{.platform = "telegram", .chat_id = "5", .parts = {"reply-alpha"},
                                                       .session_id = "s1", .event_id = "telegram:5:1", .created_at = 11}));
    const std::int64_t failed = db_gateway_outbox_add(
        *db, OutboxEntry{.platform = "telegram", .chat_id = "5", .parts = {"failed-beta"}, .session_id = "s1", .created_at = 12}).value();
    ASSERT_TRUE(db_gateway_outbox_failed(*db, failed, "Forbidden"));
    stored("telegram:5:2", "s1", "u1", "open-gamma");
    stored("telegram:5:3", "s2", "u2", "other-delta");
    ASSERT_TRUE(db_gateway_inbox_add(*db, "telegram:5:4", "telegram", message("u1", "waiting-eps"), 20).value());
    ASSERT_TRUE(db_gateway_outbox_add(*db, OutboxEntry{.platform = "telegram", .chat_id = "5", .parts = {"pending-zeta"},
                                                       .session_id = "s2", .created_at = 13}));
  };
  struct Case {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> gone, kept;
    bool first_kept;  // the first conversation stays, with the id of its answered message
  };
  const Case cases[] = {
      {"nothing deleted", [] {}, {"answered-alpha", "failed-beta"},
       {"reply-alpha", "open-gamma", "other-delta", "waiting-eps", "pending-zeta"}, true},
      {"the conversation deleted row by row",
       [&] { exec("DELETE FROM messages WHERE session_id = 's1'; DELETE FROM sessions WHERE id = 's1'"); },
       {"reply-alpha", "open-gamma"}, {"other-delta", "waiting-eps", "pending-zeta"}, false},
      {"the conversation deleted by its session alone", [&] { exec("DELETE FROM sessions WHERE id = 's1'"); },
       {"reply-alpha", "open-gamma"}, {"other-delta", "waiting-eps", "pending-zeta"}, false},
      {"the other conversation deleted", [&] { exec("DELETE FROM sessions WHERE id = 's2'"); },
       {"other-delta", "pending-zeta"}, {"reply-alpha", "open-gamma", "waiting-eps"}, true},
      {"the paired user removed", [&] { ASSERT_TRUE(db_gateway_allow_delete(*db, "telegram", "u1")); },
       {"open-gamma", "waiting-eps"}, {"reply-alpha", "other-delta", "pending-zeta"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM gateway_inbox; DELETE FROM gateway_outbox; DELETE FROM gateway_allow; DELETE FROM sessions");
    fill();
    c.act();
    for (const std::string& word : c.gone) EXPECT_EQ(rows_holding(*db, word), 0) << word;
    for (const std::string& word : c.kept) EXPECT_EQ(rows_holding(*db, word), 1) << word;
    if (c.first_kept) {
      EXPECT_FALSE(db_gateway_inbox_add(*db, "telegram:5:1", "telegram", "{}", 30).value())
          << "an answered message's id still guards against a second delivery";
    }
  }
}
