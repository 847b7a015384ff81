#include "gateway/gateway_send.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "gateway/gateway_outbox.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/task.h"
#include "storage/gateway_store.h"
#include "storage/tasks_store.h"
#include "storage/secret_store.h"
#include "support/fake_telegram.h"
#include "support/test_core.h"
#include "support/wait_until.h"
#include "tools/tools.h"

namespace {
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}
}  // namespace

TEST(TextSplitChunks, CutsAtLineFeedsAndLongLinesAtTheLimit) {
  using V = std::vector<std::string>;
  const std::string line1500 = repeat("a", 1499) + "\n";
  struct Case {
    std::string name, text;
    std::size_t limit;
    V want;
  };
  const Case cases[] = {
      {"empty", "", 10, {"(empty)"}},
      {"blank lines", "\n \n\t\n", 10, {"(empty)"}},
      {"exactly the limit", repeat("x", 4000), 4000, {repeat("x", 4000)}},
      {"one over", repeat("x", 4001), 4000, {repeat("x", 4000), "x"}},
      {"two lines over the limit", line1500 + line1500, 1900, {line1500, line1500}},
      {"two lines within", line1500 + line1500, 3900, {line1500 + line1500}},
      {"short line then a long one", "hi\n" + repeat("y", 25) + "\n", 10,
       {"hi\n", repeat("y", 10), repeat("y", 10), "yyyyy\n"}},
      {"characters, not bytes", repeat("é", 5), 5, {repeat("é", 5)}},
      {"trailing blank lines are not sent alone", "ab\n\n\n", 3, {"ab\n"}},
      {"carriage return stays in the line", "a\r\nb", 10, {"a\r\nb"}},
      {"a blank line between two long lines", repeat("x", 12) + "\n\n" + repeat("y", 12), 10,
       {repeat("x", 10), "xx\n", repeat("y", 10), "yy"}},
      {"a line feed cut from its long line", repeat("x", 10) + "\r\n" + repeat("y", 3), 10, {repeat("x", 10), "yyy"}},
      {"a character beyond U+FFFF counts two", repeat("😀", 6), 10, {repeat("😀", 5), "😀"}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_split_chunks(c.text, c.limit), c.want) << c.name;
}

namespace {
std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : split_whitespace(text)) out += word;
  return out;
}
}  // namespace

// Texts built at random from the pieces replies are made of: no part is white space alone, each fits its
// limit as Telegram counts (UTF-16 code units), and every character that is not white space arrives, in order.
TEST(TextSplitChunks, NoPartIsBlankOrOverTheLimitAndNothingVisibleIsLost) {
  const std::string long_line = repeat("w", 45);
  const std::vector<std::string> pieces = {"a",  "word ", "é",    "漢字",  "😀",     "👩‍💻", "\n", "\r\n", "\n\n",
                                           " ",  "\t",    "\u3000", "\u00a0", long_line, repeat("😀", 30),
                                           repeat(" ", 50), repeat("\n", 12), repeat("\r\n", 7)};
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t count = random() % 40;
    for (std::size_t k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    const std::size_t limit = 2 + random() % 60;
    const std::vector<std::string> parts = text_split_chunks(text, limit);
    ASSERT_FALSE(parts.empty());
    std::string joined;
    for (const std::string& part : parts) {
      ASSERT_FALSE(trim(part).empty()) << "round " << round << ": a blank part of " << json_dump(Json(text));
      // A text with nothing visible is sent as the one word "(empty)", whatever the (test's tiny) limit.
      if (part != "(empty)") {
        ASSERT_LE(text_utf16_length(part), limit) << "round " << round;
      }
      joined += part;
    }
    const std::string visible = without_white_space(text);
    EXPECT_EQ(without_white_space(joined), visible.empty() ? "(empty)" : visible) << "round " << round;
  }
}

// Telegram refuses a text of white space alone for good: a reply whose long lines are parted by blank lines
// arrives whole, every part of it.
TEST(GatewaySend, ALongReplyWithBlankLinesArrivesWhole) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  endpoint_override("discord", fake.discord_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  ASSERT_TRUE(secret_store_set("discord-bot-token", "discord-token"));
  struct Case {
    std::string platform, chat, key;
    std::size_t limit;
  };
  const Case cases[] = {{"telegram", "5", "5", 4000}, {"discord", "99", "discord:99", 1900}};
  for (const Case& c : cases) {
    const std::string a = repeat("a", c.limit + 10), b = repeat("b", c.limit + 20), e = repeat("😀", c.limit);
    ASSERT_TRUE(gateway_send(*t.core, c.platform, c.chat, a + "\n\n" + b + "\r\n \n\n" + e)) << c.platform;
    std::string visible;
    for (const std::string& part : fake.sent_to(c.key)) {
      EXPECT_FALSE(trim(part).empty()) << c.platform;
      visible += part;
    }
    EXPECT_EQ(without_white_space(visible), a + b + e) << c.platform;
  }
  secret_store_delete("telegram-bot-token");
  secret_store_delete("discord-bot-token");
}

TEST(GatewaySend, RefusesBadPlatformsAndChatsBeforeSending) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  endpoint_override("discord", fake.discord_url());
  secret_store_delete("telegram-bot-token");
  secret_store_delete("discord-bot-token");
  secret_store_delete("slack-bot-token");
  struct Case {
    std::string platform, chat, message;
  };
  const Case before_tokens[] = {
      {"Telegram", "1", "Unknown platform Telegram"},
      {"telegram", "1", "Telegram bot token is not set"},
      {"discord", "1", "Discord bot token is not set"},
      {"slack", "C1", "Slack bot token is not set"},
  };
  for (const Case& c : before_tokens) EXPECT_EQ(gateway_send(*t.core, c.platform, c.chat, "hi").error().message, c.message);
  ASSERT_TRUE(secret_store_set("discord-bot-token", "discord-token"));
  EXPECT_EQ(gateway_send(*t.core, "discord", "12a", "hi").error().message, "Invalid Discord channel id");
  EXPECT_TRUE(fake.requests().empty()) << "nothing is sent for a refused send";

  ASSERT_TRUE(gateway_send(*t.core, "discord", "99", repeat("z", 2000)));
  EXPECT_EQ(fake.sent_to("discord:99"), (std::vector<std::string>{repeat("z", 1900), repeat("z", 100)}));
  const Json body = *json_parse(fake.requests().back().body);
  EXPECT_EQ(body["allowed_mentions"], (Json{{"parse", Json::array()}})) << "mentions notify nobody";
  secret_store_delete("discord-bot-token");
}

TEST(GatewaySend, TelegramStopsAtTheFirstFailedChunkAndHidesTheToken) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  fake.script_error("sendMessage", {200, "{}"});  // the first chunk goes through
  fake.script_error("sendMessage",
                    {400, json_dump(Json{{"description", "Bad Request: chat not found for bot" + fake.token()}})});
  auto sent = gateway_send(*t.core, "telegram", "5", repeat("q", 4000) + repeat("r", 4000) + repeat("s", 10));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Bad Request: chat not found for bot[bot token]");
  EXPECT_EQ(fake.requests_of("sendMessage").size(), 2u) << "the third chunk is not sent";
  const Json body = *json_parse(fake.requests_of("sendMessage")[0].body);
  EXPECT_EQ(body["chat_id"], "5");
  EXPECT_EQ(body["disable_web_page_preview"], true);

  secret_store_delete("telegram-bot-token");
}

namespace {
// Retries without real waits: a unit of the outbox's waits lasts a millisecond in these tests.
struct QuickRetries {
  QuickRetries() { gateway_outbox_timings().unit = std::chrono::milliseconds(1); }
  ~QuickRetries() { gateway_outbox_timings() = OutboxTimings{}; }
};

FakeTelegramError telegram_429(int retry_after) {
  return {429, json_dump(Json{{"description", "Too Many Requests: retry after " + std::to_string(retry_after)},
                              {"error_code", 429},
                              {"ok", false},
                              {"parameters", {{"retry_after", retry_after}}}})};
}
}  // namespace

TEST(GatewayOutbox, WaitsGrowAndFollowThePlatformsRetryAfter) {
  struct Case {
    std::string name;
    SendFailure failure;
    int tries;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"first retry", send_transient("x"), 1, std::chrono::milliseconds(1000)},
      {"doubles", send_transient("x"), 4, std::chrono::milliseconds(8000)},
      {"retry_after in seconds", send_transient("x", 3.0), 1, std::chrono::milliseconds(3000)},
      {"a fraction of a second", send_transient("x", 0.25), 5, std::chrono::milliseconds(250)},
      {"capped", send_transient("x", 86400.0), 1, std::chrono::milliseconds(300'000)},
      {"nonsense falls back to doubling", send_transient("x", -4.0), 2, std::chrono::milliseconds(2000)},
  };
  for (const Case& c : cases) EXPECT_EQ(gateway_outbox_retry_wait(c.failure, c.tries), c.want) << c.name;
}

// A 3-part reply whose second part meets a rate limit and then a server error is delivered whole, in order,
// each part once; Discord's 429 body is honoured the same way.
TEST(GatewayOutbox, APartRefusedForAWhileIsSentAgainAndTheRestFollows) {
  TestCore t;
  QuickRetries quick;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  endpoint_override("discord", fake.discord_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  ASSERT_TRUE(secret_store_set("discord-bot-token", "discord-token"));
  fake.script_error("sendMessage", {200, R"({"ok":true})"});  // part 1 (not recorded as a text)
  fake.script_error("sendMessage", telegram_429(1));
  fake.script_error("sendMessage", {502, "Bad Gateway"});
  ASSERT_TRUE(gateway_send(*t.core, "telegram", "5", repeat("q", 4000) + repeat("r", 4000) + repeat("s", 10)));
  EXPECT_EQ(fake.sent_to("5"), (std::vector<std::string>{repeat("r", 4000), repeat("s", 10)}));
  EXPECT_EQ(fake.requests_of("sendMessage").size(), 5u) << "part 1 once, part 2 three times, part 3 once";

  fake.script_error("discord", {429, R"({"message":"You are being rate limited.","retry_after":0.5,"global":false})"});
  ASSERT_TRUE(gateway_send(*t.core, "discord", "99", "x"));
  EXPECT_EQ(fake.sent_to("discord:99"), std::vector<std::string>{"x"});
  EXPECT_TRUE(db_gateway_outbox_pending(*t.core->db, "telegram")->empty()) << "a sent reply is not kept";
  secret_store_delete("telegram-bot-token");
  secret_store_delete("discord-bot-token");
}

namespace {
// A conversation with two ended tasks, the older one first; the newer one is the session's last.
void two_tasks(Db& db) {
  ASSERT_TRUE(db_session_insert(db, Session{.id = "s1", .title = "t", .engine = "openai", .created_at = 1, .updated_at = 1}));
  for (const auto& [id, at] : {std::pair{"taskA", 1}, std::pair{"taskB", 3}})
    ASSERT_TRUE(agent_task_upsert(db, AgentTask{.id = id, .agent_id = "a", .session_id = "s1", .title = "t",
                                                .origin = "telegram", .status = "done", .started_at = at,
                                                .ended_at = at + 1, .updated_at = at + 1, .note = "Hello"}));
}

AgentTask task_of(Db& db, std::string_view id) { return db_agent_task_get(db, id).value().value(); }
}  // namespace

// A reply that keeps failing past the time the outbox tries ends with the platform's sentence; it is kept
// as failed, and the task of the run it answers shows it in the task monitor, not the conversation's newer
// task. A refusal that no retry mends ends at once.
TEST(GatewayOutbox, AReplyThatFinallyFailsIsShownOnTheTaskItAnswers) {
  TestCore t;
  QuickRetries quick;
  gateway_outbox_timings().give_up_after = std::chrono::milliseconds(0);
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  two_tasks(*t.core->db);
  fake.script_error("sendMessage", {502, json_dump(Json{{"description", "Bad Gateway for bot" + fake.token()}})});
  const BotMessage message{.platform = "telegram", .chat_id = "5"};
  auto sent = gateway_reply(*t.core, message, "the answer", std::string("s1"), std::string("taskA"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Bad Gateway for bot[bot token]");
  EXPECT_TRUE(db_gateway_outbox_pending(*t.core->db, "telegram")->empty());
  const AgentTask failed = task_of(*t.core->db, "taskA");
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.note, "The reply could not be sent to telegram: Bad Gateway for bot[bot token]");
  EXPECT_EQ(failed.error_count, 1);
  const AgentTask other = task_of(*t.core->db, "taskB");
  EXPECT_EQ(other.status, "done") << "the conversation's newer task answered nothing that failed";
  EXPECT_EQ(other.note, "Hello");

  gateway_outbox_timings().give_up_after = OutboxTimings{}.give_up_after;
  fake.script_error("sendMessage", {403, R"({"description":"Forbidden: bot was blocked by the user"})"});
  EXPECT_EQ(gateway_send(*t.core, "telegram", "5", "x").error().message, "Forbidden: bot was blocked by the user");
  EXPECT_EQ(fake.requests_of("sendMessage").size(), 2u);
  secret_store_delete("telegram-bot-token");
}

// An outage longer than a sender waits: the sender hears that the reply is kept, the reply's task says
// that it waits, and the reply is sent once the platform takes it again; the task's note comes back.
// Another platform's chat is not held up meanwhile.
TEST(GatewayOutbox, AReplyOutlastsAnOutageAndItsTaskSaysThatItWaits) {
  TestCore t;
  QuickRetries quick;
  gateway_outbox_timings().tries = 3;
  gateway_outbox_timings().longest_wait_units = 20;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  endpoint_override("discord", fake.discord_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  ASSERT_TRUE(secret_store_set("discord-bot-token", "discord-token"));
  two_tasks(*t.core->db);
  for (int i = 0; i < 12; ++i) fake.script_error("sendMessage", {502, R"({"description":"Bad Gateway"})"});
  const BotMessage message{.platform = "telegram", .chat_id = "5"};
  auto sent = gateway_reply(*t.core, message, "the answer", std::string("s1"), std::string("taskA"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Bad Gateway (the reply is kept and sent as soon as telegram takes it)");
  const AgentTask waiting = task_of(*t.core->db, "taskA");
  EXPECT_EQ(waiting.status, "done");
  EXPECT_EQ(waiting.note, "The reply waits to be sent to telegram: Bad Gateway");
  EXPECT_TRUE(gateway_send(*t.core, "discord", "99", "meanwhile")) << "another chat's reply goes out";

  ASSERT_TRUE(fake.wait_sent("5", 1, std::chrono::seconds(20)));
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.sent_to("5"), std::vector<std::string>{"the answer"});
  EXPECT_EQ(fake.requests_of("sendMessage").size(), 13u) << "tried until the platform took it, and sent once";
  EXPECT_TRUE(db_gateway_outbox_pending(*t.core->db, "telegram")->empty());
  EXPECT_EQ(task_of(*t.core->db, "taskA").note, "Hello");
  secret_store_delete("telegram-bot-token");
  secret_store_delete("discord-bot-token");
}

// A kept reply is tried again after a restart while the program has tried it for less than the outbox's
// bound, and fails once it has tried longer. The bound counts only the time the program saw: the wall clock
// moving on (a clock set forward, the program closed for a night) does not use it up.
TEST(GatewayOutbox, AKeptReplyIsTriedAcrossARestartUntilItsBound) {
  TestCore t;
  QuickRetries quick;
  gateway_outbox_timings().give_up_after = std::chrono::hours(1);
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  struct Case {
    std::string chat;
    std::int64_t age_ms;     // by the wall clock
    std::int64_t waited_ms;  // tried by the program
    std::vector<std::string> want;
  };
  const Case cases[] = {{"5", 60'000, 0, {"kept"}},
                        {"6", 2 * 3600'000, 2 * 3600'000, {}},
                        {"7", 13 * 3600'000, 60'000, {"kept"}}};
  for (const Case& c : cases) {
    fake.script_error("sendMessage", {502, R"({"description":"Bad Gateway"})"});
    ASSERT_TRUE(db_gateway_outbox_add(*t.core->db, OutboxEntry{.platform = "telegram", .chat_id = c.chat,
                                                               .parts = {"kept"}, .created_at = now_ms() - c.age_ms,
                                                               .waited_ms = c.waited_ms}));
    gateway_outbox_resume(t.core, "telegram");
    ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(fake.sent_to(c.chat), c.want) << c.chat;
    EXPECT_TRUE(db_gateway_outbox_pending(*t.core->db, "telegram")->empty()) << c.chat;
  }
  secret_store_delete("telegram-bot-token");
}

// The bot's token is removed and saved again while a reply waits through an outage: the reply waits for the
// token and goes out once, as soon as the token is back. A fresh send with no token fails at once.
TEST(GatewayOutbox, AReplyWaitsForATokenRemovedAndSavedAgain) {
  TestCore t;
  QuickRetries quick;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  gateway_outbox_timings().unit = std::chrono::milliseconds(50);
  fake.script_error("sendMessage", {502, R"({"description":"Bad Gateway"})"});
  auto sent = std::async(std::launch::async, [&] { return gateway_send(*t.core, "telegram", "5", "the waiting reply"); });
  ASSERT_TRUE(wait_until([&] { return !fake.requests_of("sendMessage").empty(); }));
  ASSERT_TRUE(t.call("bot_clear_token", {{"platform", "telegram"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // tried several times without a token
  EXPECT_TRUE(fake.sent_to("5").empty());
  ASSERT_TRUE(t.call("bot_set_token", {{"platform", "telegram"}, {"token", fake.token()}}));
  ASSERT_TRUE(fake.wait_sent("5", 1, std::chrono::seconds(10)));
  EXPECT_TRUE(sent.get());
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.sent_to("5"), std::vector<std::string>{"the waiting reply"});
  EXPECT_TRUE(db_gateway_outbox_pending(*t.core->db, "telegram")->empty());

  secret_store_delete("telegram-bot-token");
  auto refused = gateway_send(*t.core, "telegram", "5", "no token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Telegram bot token is not set");
}

// While a reply waits on a rate limit, the next reply to the same chat waits behind it: the parts of the
// first leave whole and before the second.
TEST(GatewayOutbox, RepliesOfOneChatLeaveInTheOrderTheyWereKept) {
  TestCore t;
  QuickRetries quick;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  fake.script_error("sendMessage", telegram_429(300));
  std::thread first([&] { EXPECT_TRUE(gateway_send(*t.core, "telegram", "5", repeat("q", 4000) + repeat("r", 4000) + "s")); });
  for (int i = 0; i < 500 && fake.requests_of("sendMessage").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gateway_send(*t.core, "telegram", "5", "second"));
  first.join();
  EXPECT_EQ(fake.sent_to("5"), (std::vector<std::string>{repeat("q", 4000), repeat("r", 4000), "s", "second"}));
  secret_store_delete("telegram-bot-token");
}

// A reply a restart interrupted goes on at its first part not yet sent.
TEST(GatewayOutbox, AKeptReplyResumesAtItsFirstUnsentPart) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  const auto id = db_gateway_outbox_add(*t.core->db, OutboxEntry{.platform = "telegram", .chat_id = "5",
                                                                 .parts = {"one", "two", "three"}, .created_at = 1});
  ASSERT_TRUE(id);
  ASSERT_TRUE(db_gateway_outbox_progress(*t.core->db, *id, 1));
  gateway_outbox_resume(t.core, "telegram");
  gateway_outbox_resume(t.core, "telegram");  // a second resume meanwhile sends nothing twice
  ASSERT_TRUE(fake.wait_sent("5", 2, std::chrono::seconds(10)));
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.sent_to("5"), (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(db_gateway_outbox_pending(*t.core->db, "telegram")->empty());
  secret_store_delete("telegram-bot-token");
}

namespace {
// How a send on behalf of a run is made: straight through the send road, or as the run's send_message
// tool through the executor.
enum class SendRoad { Direct, Tool };

struct StoppedSend {
  const char* name;
  SendRoad road;
  std::vector<FakeTelegramError> replies;  // the platform's answers, in order, before it would take the text
  std::size_t tries_before_stop;           // the Stop comes once the platform has seen this many tries
};
}  // namespace

// A Stop of the run ends a send that waits through a rate limit or an outage at once, and the parts not
// sent yet are dropped: they go out neither later nor after a restart. The platform's own waits stay at
// their real length here, so a send that did not stop would outlast the bound below.
TEST(GatewayOutbox, AStopEndsTheSendAndDropsWhatWasNotSent) {
  TestCore t;
  ASSERT_TRUE(db_gateway_chat_upsert(*t.core->db, "telegram", "5", "me"));
  const std::string two_parts = repeat("q", 4000) + repeat("r", 10);
  const std::vector<StoppedSend> cases = {
      {"a long rate limit", SendRoad::Direct, {telegram_429(60)}, 1},
      {"the tool under a long rate limit", SendRoad::Tool, {telegram_429(60)}, 1},
      {"the tool during an outage", SendRoad::Tool, {{502, "Bad Gateway"}, {502, "Bad Gateway"}, {502, "Bad Gateway"}}, 2},
      {"the second part under a rate limit", SendRoad::Tool, {{200, R"({"ok":true})"}, telegram_429(60)}, 2},
      {"a stop that came first", SendRoad::Tool, {}, 0},
  };
  for (const StoppedSend& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTelegram fake;
    endpoint_override("telegram", fake.base_url());
    ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
    for (const FakeTelegramError& reply : c.replies) fake.script_error("sendMessage", reply);
    RunContext ctx{.session_id = "s", .cancel = Cancel()};
    if (c.tries_before_stop == 0) ctx.cancel.cancel();
    const std::string text = c.replies.size() > 1 && c.replies[0].status == 200 ? two_parts : "DELETE-ALL-MY-NOTES";
    auto done = std::async(std::launch::async, [&]() -> std::string {
      if (c.road == SendRoad::Direct) {
        auto sent = gateway_send(*t.core, "telegram", "5", text, &ctx.cancel);
        return sent ? "sent" : *sent.error().code + " " + sent.error().message;
      }
      const ToolOutput out = tool_execute(*t.core, ctx, ToolCall{"c1", "send_message", {{"platform", "telegram"}, {"text", text}}});
      return (out.is_error ? "error " : "") + out.content;
    });
    if (c.tries_before_stop > 0) {
      ASSERT_TRUE(wait_until([&] { return fake.requests_of("sendMessage").size() >= c.tries_before_stop; }));
      ctx.cancel.cancel();
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the send did not end at the Stop";
    const std::string answer = done.get();
    EXPECT_EQ(answer.find("Sent"), std::string::npos) << answer;
    EXPECT_EQ(fake.requests_of("sendMessage").size(), c.tries_before_stop) << "nothing is tried after the Stop";
    EXPECT_TRUE(fake.sent_to("5").empty()) << "the stopped text never reached the chat";
    EXPECT_TRUE(db_gateway_outbox_pending(*t.core->db, "telegram")->empty()) << "no restart sends it";
  }
  secret_store_delete("telegram-bot-token");
}
