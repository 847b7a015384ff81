// A whole Telegram conversation through the bot task, the common handler and the chat commands, against
// the fake Bot API and a scripted model on 127.0.0.1.
#include "gateway/bot_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agents/agents.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/gateway_inbox.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/wait_until.h"
#include "support/fake_model_server.h"
#include "support/fake_telegram.h"
#include "support/telegram_bot_fixture.h"
#include "support/test_core.h"
#include "tools/agent_tools.h"

TEST(BotEventId, HashesIdsOverTwoHundredBytes) {
  BotMessage m{.platform = "telegram", .chat_id = "5"};
  m.message_id = std::string(200 - std::string("telegram:5:").size(), 'x');
  EXPECT_EQ(bot_event_id(m), "telegram:5:" + m.message_id) << "exactly 200 bytes stays plain";
  m.message_id += "x";
  const std::string id = bot_event_id(m);
  EXPECT_TRUE(id.starts_with("telegram:sha256:")) << id;
  EXPECT_EQ(id.size(), std::string("telegram:sha256:").size() + 64);
  EXPECT_EQ(origin_key_format("telegram", true, "5"), "agent:main:telegram:dm:5");
  EXPECT_EQ(origin_key_format("discord", false, "9"), "agent:main:discord:group:9");
}

// Two replies that travel on different tasks (a command's answer and the run it released) arrive in
// either order.
std::multiset<std::string> both(const std::vector<std::string>& sent, std::size_t at) {
  if (sent.size() < at + 2) return {};
  return {sent[at], sent[at + 1]};
}
std::multiset<std::string> both(std::string a, std::string b) { return {std::move(a), std::move(b)}; }

struct BotConversation : TelegramBotFixture {
  void SetUp() override {
    // "ask" is copied into the chat's session: file writes are asked in the chat. The token is set as
    // pasted, with white space around it.
    ASSERT_NO_FATAL_FAILURE(telegram_bot_start("ask", "  " + telegram.token() + "\n"));
  }

  // Sends a text from the paired user and waits for the chat to hold `replies` texts in all.
  std::vector<std::string> say(std::string text, std::size_t replies) {
    telegram.push_text(5, std::move(text));
    EXPECT_TRUE(telegram.wait_sent(chat, replies, std::chrono::seconds(20))) << "waiting for reply " << replies;
    return telegram.sent_to(chat);
  }
  void pair() {
    const std::string code = (*t.call("bot_pairing_code", {{"platform", "telegram"}}))["code"];
    ASSERT_EQ(say("/pair " + code, 1).back(), std::string(kPairedReply));
  }
};

TEST_F(BotConversation, PairingLetsOnlyTheRightSenderIn) {
  // A stranger's message: no answer, no row.
  telegram.push_text(77, "hello");
  telegram.push_text(77, "/pair 000000");  // wrong code, direct chat: told so
  ASSERT_TRUE(telegram.wait_sent("77", 1, std::chrono::seconds(10)));
  EXPECT_EQ(telegram.sent_to("77"), std::vector<std::string>{std::string(kPairingRefusedReply)});
  EXPECT_TRUE(db_gateway_chats_list(*t.core->db)->empty()) << "a stranger leaves no trace";
  EXPECT_EQ(model.call_count(), 0u);

  pair();
  const OrderedJson allowed = *t.call("bot_allowed");
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0]["userId"], "5");
  EXPECT_EQ(allowed[0]["display"], "@ada");
  bool paired_event = false;
  for (const auto& [name, payload] : t.events)
    if (name == "gateway-paired") paired_event = payload == Json{{"platform", "telegram"}, {"user", "@ada"}};
  EXPECT_TRUE(paired_event);

  const std::int64_t seen_at_pairing = db_gateway_chats_list(*t.core->db)->at(0).last_seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  model.push(FakeReply::say("Hello from Ada"));
  auto sent = say("hi there", 2);
  EXPECT_EQ(sent.back(), "Hello from Ada");
  EXPECT_GT(db_gateway_chats_list(*t.core->db)->at(0).last_seen, seen_at_pairing) << "the chat is refreshed by a turn";
  ASSERT_EQ(telegram.requests_of("sendChatAction").size(), 1u) << "typing is shown first";
  const auto session = db_session_by_origin_key(*t.core->db, "agent:main:telegram:dm:5");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->title, "Telegram · @ada");
  EXPECT_EQ((*session)->origin, "telegram");
  EXPECT_EQ(say("/status", 3).back(), "Engine: openai\nFolder: -\nRunning: no");

  ASSERT_TRUE(t.call("bot_remove_user", {{"platform", "telegram"}, {"userId", "5"}}));
  telegram.push_text(5, "still there?");
  telegram.push_text(77, "/pair 1");
  ASSERT_TRUE(telegram.wait_sent("77", 2, std::chrono::seconds(10)));
  EXPECT_EQ(telegram.sent_to(chat).size(), 3u) << "a removed user is a stranger again";
}

// A command longer than any message reaches the chat whole, over as many messages as it takes, before
// the user is asked to answer.
TEST_F(BotConversation, AnApprovalShowsTheWholeCommandInTheChat) {
  pair();
  const std::string command = "echo " + std::string(6000, 'a') + " ; rm -rf ~/Documents";
  model.push(FakeReply::call("c1", "shell", {{"command", command}}));
  model.push(FakeReply::say("Skipped."));
  telegram.push_text(5, "clean up");
  std::vector<std::string> sent;
  for (std::size_t n = 2; n < 10; ++n) {
    ASSERT_TRUE(telegram.wait_sent(chat, n, std::chrono::seconds(20)));
    sent = telegram.sent_to(chat);
    if (sent.back().ends_with("Reply /approve or /deny")) break;
  }
  ASSERT_TRUE(sent.back().ends_with("Reply /approve or /deny"));
  ASSERT_GT(sent.size(), 2u) << "the prompt takes more than one message";
  std::string shown;
  for (std::size_t i = 1; i < sent.size(); ++i)
    for (char c : sent[i])
      if (c != '\n') shown += c;
  EXPECT_NE(shown.find(command), std::string::npos);
  EXPECT_EQ(both(say("/deny", sent.size() + 2), sent.size()), both("Denied.", "Skipped."));
}

TEST_F(BotConversation, ApprovalsStopAndNewConversations) {
  pair();
  // An approval asked in the chat and answered with /approve, then one answered with /deny.
  const std::string note = (t.core->workspace_dir / "note.txt").string();
  model.push(FakeReply::call("c1", "write_file", {{"path", note}, {"content", "approved"}}));
  model.push(FakeReply::say("Ran it."));
  telegram.push_text(5, "run it");
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(20)));
  const std::string prompt = telegram.sent_to(chat)[1];
  EXPECT_TRUE(prompt.starts_with("Approval needed (write_file):\n") && prompt.ends_with("\n\nReply /approve or /deny")) << prompt;
  auto sent = say("/approve", 4);
  EXPECT_EQ(both(sent, 2), both("Approved.", "Ran it."));
  EXPECT_EQ(say("/approve", 5).back(), "Nothing is waiting for approval.");

  model.push(FakeReply::call("c2", "write_file", {{"path", note}, {"content", "denied"}}));
  model.push(FakeReply::say("   "));
  telegram.push_text(5, "again");
  ASSERT_TRUE(telegram.wait_sent(chat, 6, std::chrono::seconds(20)));
  sent = say("/deny", 8);
  EXPECT_EQ(both(sent, 6), both("Denied.", "Done.")) << "a blank answer is reported as done";

  // /stop during a slow reply; a message meanwhile is told to wait.
  FakeReply slow = FakeReply::say("too late");
  slow.delay = std::chrono::seconds(3);
  model.push(slow);
  telegram.push_text(5, "take your time");
  ASSERT_TRUE(model.wait_for_calls(5, std::chrono::seconds(10)));
  EXPECT_EQ(say("/status", 9).back(), "Engine: openai\nFolder: -\nRunning: yes");
  EXPECT_EQ(say("more", 10).back(), std::string(kBusyReply));
  sent = say("/stop", 12);
  EXPECT_EQ(both(sent, 10), both("Stopping.", "Stopped."));
  EXPECT_EQ(say("/stop", 13).back(), "Nothing is running.");

  const std::string old_session = (*db_session_by_origin_key(*t.core->db, "agent:main:telegram:dm:5"))->id;
  // The stopped text stays in the conversation, with the mark that it was stopped right after it.
  const std::vector<StoredMessage> rows = *db_messages_list(*t.core->db, old_session);
  const auto stopped_text = std::ranges::find(rows, std::string("take your time"), &StoredMessage::content);
  ASSERT_NE(stopped_text, rows.end());
  ASSERT_NE(stopped_text + 1, rows.end());
  EXPECT_EQ((stopped_text + 1)->role, "stopped");
  EXPECT_EQ((stopped_text + 1)->payload, (Json{{"userRowId", stopped_text->id}}));
  EXPECT_EQ(say("/new", 14).back(), "Started a new conversation.");
  EXPECT_NE((*db_session_by_origin_key(*t.core->db, "agent:main:telegram:dm:5"))->id, old_session);
  EXPECT_TRUE(say("/help", 15).back().starts_with("Corvane\n/new - start a new conversation"));

  // The agent's send_message reaches the paired chat through the same road.
  EXPECT_EQ(agent_tool_execute(*t.core, "send_message", {{"platform", "telegram"}, {"text", "ping"}}).content, "Sent.");
  EXPECT_EQ(telegram.sent_to(chat).back(), "ping");
  const ToolOutput refused = agent_tool_execute(*t.core, "send_message", {{"platform", "telegram"}, {"text", "x"}, {"chat_id", "6"}});
  EXPECT_EQ(refused.content, "That chat is not paired with this bot");
}

// The window's Stop on a chat's run closes its message at that moment, not when the run has wound down: a
// restart in between must not answer what the user stopped.
TEST_F(BotConversation, AStopFromTheWindowClosesTheMessageAtOnce) {
  pair();
  FakeReply slow = FakeReply::say("too late");
  slow.delay = std::chrono::seconds(3);
  model.push(slow);
  telegram.push_text(5, "take your time");
  ASSERT_TRUE(model.wait_for_calls(1, std::chrono::seconds(10)));
  ASSERT_EQ(db_gateway_inbox_open(*t.core->db, "telegram")->size(), 1u);
  const std::string session = (*db_session_by_origin_key(*t.core->db, "agent:main:telegram:dm:5"))->id;
  ASSERT_EQ(*t.call("run_cancel", {{"sessionId", session}}), OrderedJson(true));
  EXPECT_TRUE(db_gateway_inbox_open(*t.core->db, "telegram")->empty());
  EXPECT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(20)));
}

namespace {
// One getUpdates answer holding the given texts of the paired user, with the given update ids.
FakeTelegramError updates_answer(const std::vector<std::pair<std::int64_t, std::string>>& texts) {
  Json result = Json::array();
  for (const auto& [id, text] : texts)
    result.push_back(Json{{"update_id", id},
                          {"message", {{"chat", {{"id", 5}, {"type", "private"}}},
                                       {"from", {{"first_name", "Ada"}, {"id", 5}, {"is_bot", false}, {"username", "ada"}}},
                                       {"message_id", id},
                                       {"text", text}}}});
  return {200, json_dump(Json{{"ok", true}, {"result", result}})};
}

// The texts of one user turn as the model reads them: one after the other, a blank line between.
std::string one_turn(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : "\n\n") + text;
  return out;
}

std::string last_user_text(const ModelCall& call) {
  std::string text;
  for (const Json& m : call.body["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"].get<std::string>();
  return text;
}
}  // namespace

// Messages that were waiting when the bot started (written while the program was closed) are one turn with
// one answer: none of them is told that the chat is busy, and the agent reads them all, in order.
TEST_F(BotConversation, ABacklogIsAnsweredInOneTurn) {
  pair();
  std::int64_t next_id = 900;
  std::size_t replies = 1;
  for (std::size_t count : {3u, 6u}) {
    SCOPED_TRACE(count);
    const std::size_t calls = model.call_count();
    model.push(FakeReply::say("Answer to all"));
    std::vector<std::pair<std::int64_t, std::string>> backlog;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
      texts.push_back(fmt::format("message {} of {}", i + 1, count));
      backlog.emplace_back(next_id++, texts.back());
    }
    telegram.script_error("getUpdates", updates_answer(backlog));
    ASSERT_TRUE(telegram.wait_sent(chat, ++replies, std::chrono::seconds(20)));
    // The bot keeps polling: the turn is over once every message of the backlog is closed.
    ASSERT_TRUE(wait_until([&] { return db_gateway_inbox_open(*t.core->db, "telegram")->empty(); }));
    EXPECT_EQ(telegram.sent_to(chat).size(), replies) << "one answer";
    EXPECT_EQ(telegram.sent_to(chat).back(), "Answer to all");
    ASSERT_EQ(model.call_count(), calls + 1);
    EXPECT_EQ(last_user_text(model.calls().back()), one_turn(texts));
    EXPECT_TRUE(db_gateway_inbox_open(*t.core->db, "telegram")->empty()) << "every message is answered";
  }
}

TEST_F(BotConversation, AnUpdateSentAgainAfterItWasStoredIsNotAnsweredTwice) {
  pair();
  model.push(FakeReply::say("Noted."));
  telegram.script_error("getUpdates", updates_answer({{900, "remember this"}}));
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(20)));
  // The bot starts afresh, and Telegram sends the update again (its acknowledgement was lost with a
  // crash), with a new one behind it.
  ASSERT_TRUE(t.call("bot_stop", {{"platform", "telegram"}}));
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  ASSERT_TRUE(t.call("bot_start", {{"platform", "telegram"}}));
  model.push(FakeReply::say("And that."));
  telegram.script_error("getUpdates", updates_answer({{900, "remember this"}, {901, "and that"}}));
  ASSERT_TRUE(telegram.wait_sent(chat, 3, std::chrono::seconds(20)));
  ASSERT_TRUE(t.call("bot_stop", {{"platform", "telegram"}}));
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(telegram.sent_to(chat), (std::vector<std::string>{std::string(kPairedReply), "Noted.", "And that."}));
  ASSERT_EQ(model.call_count(), 2u);
  EXPECT_EQ(last_user_text(model.calls()[1]), "and that");
  const auto session = *db_session_by_origin_key(*t.core->db, "agent:main:telegram:dm:5");
  auto conn = *db_lock(*t.core->db);
  auto stmt = *Stmt::prepare(conn, "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'user'");
  stmt.bind(1, session->id);
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.integer(0).value_or(-1), 2) << "one row for each message";
}

TEST_F(BotConversation, MessagesOfOneChatAreTakenInTheOrderTheyCame) {
  pair();
  FakeReply slow = FakeReply::say("Answer to both");
  slow.delay = std::chrono::seconds(2);
  model.push(slow);
  auto from_ada = [](std::string text, std::string id) {
    return BotMessage{.platform = "telegram", .chat_id = "5", .chat_title = "@ada", .user_id = "5",
                      .user_name = "@ada", .text = std::move(text), .message_id = std::move(id), .is_direct = true};
  };
  // The first message is slow to get ready (a platform looking its sender up, say); the second must
  // still wait for it: it is ready long before, and is let through only if nothing holds it back. Both
  // came before the run began: they are one turn, the first read first.
  auto second_settled = std::make_shared<std::atomic<bool>>(false);
  gateway_message_spawn(t.core, from_ada("first", "m1"), [second_settled](BotMessage&) {
    for (int i = 0; i < 150 && !*second_settled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  gateway_message_spawn(t.core, from_ada("second", "m2"), nullptr,
                        BotMessageHooks{.settled = [second_settled] { *second_settled = true; }});
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(20)));
  ASSERT_TRUE(wait_until([&] { return db_gateway_inbox_open(*t.core->db, "telegram")->empty(); }));
  EXPECT_EQ(telegram.sent_to(chat).back(), "Answer to both");
  EXPECT_EQ(telegram.sent_to(chat).size(), 2u);
  ASSERT_EQ(model.call_count(), 1u);
  EXPECT_EQ(last_user_text(model.calls()[0]), one_turn({"first", "second"}));
}

namespace {
BotMessage from_ada(std::string text, std::string id) {
  return BotMessage{.platform = "telegram", .chat_id = "5", .chat_title = "@ada", .user_id = "5",
                    .user_name = "@ada", .text = std::move(text), .message_id = std::move(id), .is_direct = true};
}

std::int64_t user_rows(Db& db, std::string_view session_id, std::string_view text) {
  auto conn = *db_lock(db);
  auto stmt = *Stmt::prepare(conn, "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'user' AND content = ?2");
  stmt.bind(1, session_id).bind(2, text);
  return row_integer(stmt).value_or(-1);
}
}  // namespace

// Platforms deliver at least once: a message whose id came before is answered by its first handling only,
// whether the copy comes while the first still runs (no "Still working" for it) or after a restart.
TEST_F(BotConversation, AMessageDeliveredTwiceIsAnsweredOnce) {
  pair();
  FakeReply slow = FakeReply::say("Answer once");
  slow.delay = std::chrono::seconds(1);
  model.push(slow);
  gateway_message_spawn(t.core, from_ada("hello", "m1"));
  ASSERT_TRUE(model.wait_for_calls(1, std::chrono::seconds(10)));
  gateway_message_spawn(t.core, from_ada("hello", "m1"));  // while the first runs
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(20)));

  ASSERT_TRUE(t.call("bot_stop", {{"platform", "telegram"}}));
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  ASSERT_TRUE(t.call("bot_start", {{"platform", "telegram"}}));
  gateway_message_spawn(t.core, from_ada("hello", "m1"));  // after a restart of the bot
  model.push(FakeReply::say("Next"));
  gateway_message_spawn(t.core, from_ada("next", "m2"));
  ASSERT_TRUE(telegram.wait_sent(chat, 3, std::chrono::seconds(20)));
  EXPECT_EQ(telegram.sent_to(chat), (std::vector<std::string>{std::string(kPairedReply), "Answer once", "Next"}));
  EXPECT_EQ(model.call_count(), 2u);
}

// What a crash left: a message kept in the inbox whose text an interrupted run had stored, and one (in
// another chat) that never reached its run. Taking up the backlog, as a start of the bot does, answers
// each once without the user writing again, and the conversation holds each text once; taking it up again
// answers nothing more.
TEST_F(BotConversation, MessagesACrashLeftOpenAreAnsweredOnceWhenTheBacklogIsTakenUp) {
  pair();
  auto config = config_load(*t.core->db);
  ASSERT_TRUE(config);
  const auto session = bot_session_resolve(*t.core, from_ada("", ""), *config, false);
  ASSERT_TRUE(session);
  const BotMessage stored = from_ada("what was interrupted", "m7");
  BotMessage waiting = from_ada("what waited", "m8");
  waiting.chat_id = "-100";
  waiting.is_direct = false;
  ASSERT_TRUE(*db_gateway_inbox_add(*t.core->db, bot_event_id(stored), "telegram", bot_message_record(stored), 1));
  ASSERT_TRUE(*db_gateway_inbox_add(*t.core->db, bot_event_id(waiting), "telegram", bot_message_record(waiting), 2));
  {
    auto conn = *db_lock(*t.core->db);
    ASSERT_TRUE(db_message_insert(conn, session->id, "user", stored.text, std::nullopt));
    ASSERT_TRUE(db_gateway_inbox_stored(conn, bot_event_id(stored), session->id, std::nullopt));
  }
  model.set_fallback(FakeReply::say("Answered"));
  gateway_backlog_resume(t.core, "telegram");
  gateway_backlog_resume(t.core, "telegram");  // a second look meanwhile takes nothing twice
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(20)));
  ASSERT_TRUE(telegram.wait_sent("-100", 1, std::chrono::seconds(20)));
  EXPECT_EQ(telegram.sent_to(chat), (std::vector<std::string>{std::string(kPairedReply), "Answered"}));
  EXPECT_EQ(telegram.sent_to("-100"), std::vector<std::string>{"Answered"});
  EXPECT_EQ(model.call_count(), 2u);
  EXPECT_EQ(user_rows(*t.core->db, session->id, "what was interrupted"), 1);
  EXPECT_TRUE(db_gateway_inbox_open(*t.core->db, "telegram")->empty());

  gateway_backlog_resume(t.core, "telegram");
  model.push(FakeReply::say("Fresh"));
  gateway_message_spawn(t.core, from_ada("fresh", "m9"));
  ASSERT_TRUE(telegram.wait_sent(chat, 3, std::chrono::seconds(20)));
  EXPECT_EQ(telegram.sent_to(chat).back(), "Fresh");
  EXPECT_EQ(model.call_count(), 3u);
}

// Telegram delivers a /pair again when a crash came before its update was acknowledged. The chat its first
// delivery paired is not told afterwards that the code is wrong; a new /pair with a wrong code still is.
TEST_F(BotConversation, APairDeliveredAgainAfterACrashIsNotRefused) {
  const std::string code = (*t.call("bot_pairing_code", {{"platform", "telegram"}}))["code"];
  gateway_message_spawn(t.core, from_ada("/pair " + code, "p1"));
  ASSERT_TRUE(telegram.wait_sent(chat, 1, std::chrono::seconds(10)));
  gateway_message_spawn(t.core, from_ada("/pair " + code, "p1"));  // the same update again
  ASSERT_TRUE(wait_until([] { return gateway_messages_pending() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(telegram.sent_to(chat), std::vector<std::string>{std::string(kPairedReply)});
  EXPECT_EQ(db_gateway_allow_list(*t.core->db, "telegram")->size(), 1u);

  gateway_message_spawn(t.core, from_ada("/pair 000000", "p2"));
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(10)));
  EXPECT_EQ(telegram.sent_to(chat).back(), std::string(kPairingRefusedReply));
}
