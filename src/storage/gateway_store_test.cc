#include "storage/gateway_store.h"

#include <gtest/gtest.h>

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
