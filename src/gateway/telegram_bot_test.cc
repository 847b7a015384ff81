#include "gateway/telegram_bot.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "gateway/bot_message.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/secret_store.h"
#include "support/fake_telegram.h"
#include "support/peer_programs.h"
#include "support/test_core.h"

namespace {
// The update_id is the same for every wrapped message, since the mapping table compares only what
// comes out of the message itself.
Json update(Json message) { return Json{{"message", std::move(message)}, {"update_id", 1}}; }

// A null `text` leaves the member out altogether, which is how the photo case is built, while a
// value of another type, such as 5, is stored as it is. The fixed message_id 9 is what the mapping
// test expects back as the text "9".
Json message(Json chat, Json from, Json text = "hi") {
  Json m{{"chat", std::move(chat)}, {"from", std::move(from)}, {"message_id", 9}};
  if (!text.is_null()) m["text"] = std::move(text);
  return m;
}

// It has no title, so the expected chat title of a private chat falls back to the sender's name.
const Json kPrivate{{"id", 5}, {"type", "private"}};
// The negative id shows that the sign survives the change from number to text: the chat_id is
// expected as "-100".
const Json kGroup{{"id", -100}, {"title", "Team"}, {"type", "supergroup"}};
// Both names are present, so an expected "@ada" proves that the username is preferred to the first
// name.
const Json kAda{{"first_name", "Ada"}, {"id", 5}, {"username", "ada"}};

// Waits until the platform's published status satisfies the test.
bool status_wait(AppCore& core, const std::function<bool(const GatewayStatus&)>& done) {
  // 500 rounds of 10 ms give the bot about five seconds before the wait counts as failed.
  for (int i = 0; i < 500; ++i) {
    // Entry 0 is taken to be Telegram's; the tests below compare that same entry with a whole
    // "telegram" status.
    if (done(gateway_status_list(core)[0])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Asks the registry and not the published status. The two need not change at the same moment, so
// the test of fatal answers waits for each on its own.
bool registered(AppCore& core) { return (*core.gateway.lock())->bots.contains("telegram"); }
}  // namespace

TEST(TelegramUpdateMessage, MapsTextMessagesAndSkipsTheRest) {
  // An empty `text` means that the update must be skipped, and such rows leave out the names
  // because the loop never reads them. Rows with a text must give both names. `direct` is true
  // unless a row says otherwise, so only the group rows spell it out.
  struct Case {
    std::string name;
    Json update;
    std::optional<std::string> text, user_name, chat_title;
    bool direct = true;
  };
  // With neither username nor first name, the user name and the chat title are expected to be
  // empty texts, and the message is still accepted.
  const Json no_names{{"id", 5}};
  const Case cases[] = {
      {"private text", update(message(kPrivate, kAda)), "hi", "@ada", "@ada"},
      {"missing chat type counts as private", update(message({{"id", 5}}, kAda)), "hi", "@ada", "@ada"},
      {"first name without username", update(message(kPrivate, {{"first_name", "Ada"}, {"id", 5}})), "hi", "Ada", "Ada"},
      {"no names at all", update(message(kPrivate, no_names)), "hi", "", ""},
      {"group command", update(message(kGroup, kAda, "  /status")), "  /status", "@ada", "Team", false},
      {"group mention", update(message(kGroup, kAda, "@corvane_bot hello @corvane_bot")), "hello", "@ada", "Team", false},
      {"bare mention", update(message(kGroup, kAda, "@corvane_bot")), "", "@ada", "Team", false},
      {"another bot named", update(message(kGroup, kAda, "@other_bot hello")), std::nullopt},
      {"group chatter", update(message(kGroup, kAda, "hello")), std::nullopt},
      // Commands and mentions meant for another bot of the group are not ours.
      {"command for us by name", update(message(kGroup, kAda, "/stop@Corvane_Bot")), "/stop@Corvane_Bot", "@ada", "Team", false},
      {"command for another bot", update(message(kGroup, kAda, "/stop@weather_bot")), std::nullopt},
      {"unknown command for another bot", update(message(kGroup, kAda, "/forecast@weather_bot Paris")), std::nullopt},
      {"command for another bot in private", update(message(kPrivate, kAda, "/new@weather_bot")), std::nullopt},
      {"a longer name that starts with ours", update(message(kGroup, kAda, "@corvane_bot_helper hi")), std::nullopt},
      {"our name inside an address", update(message(kGroup, kAda, "mail ada@corvane_bot now")), std::nullopt},
      {"ours beside a longer one", update(message(kGroup, kAda, "@corvane_bot_helper @corvane_bot, hi")),
       "@corvane_bot_helper , hi", "@ada", "Team", false},
      {"no text (a photo)", update(message(kPrivate, kAda, nullptr)), std::nullopt},
      {"text not a string", update(message(kPrivate, kAda, 5)), std::nullopt},
      {"from a bot", update(message(kPrivate, {{"id", 6}, {"is_bot", true}})), std::nullopt},
      {"no sender", update(Json{{"chat", kPrivate}, {"text", "hi"}}), std::nullopt},
      {"no chat id", update(message({{"type", "private"}}, kAda)), std::nullopt},
      {"an edit, not a message", Json{{"edited_message", message(kPrivate, kAda)}, {"update_id", 2}}, std::nullopt},
      {"not an object", Json::array({1, 2}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = telegram_update_message(c.update, "corvane_bot");
    // This has to be an ASSERT: it guarantees that `got` and `c.text` are both set or both empty,
    // and the lines below read through both.
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.text) << c.name;
    EXPECT_EQ(got->user_name, *c.user_name) << c.name;
    EXPECT_EQ(got->chat_title, *c.chat_title) << c.name;
    EXPECT_EQ(got->is_direct, c.direct) << c.name;
    EXPECT_EQ(got->platform, "telegram");
    EXPECT_EQ(got->message_id, "9");
  }
  // Ids are checked on a group message because chat and sender differ there (-100 and 5). In the
  // private chat both are 5, so a mix-up of the two would go unnoticed.
  auto group = telegram_update_message(update(message(kGroup, kAda, "/new")), "corvane_bot");
  EXPECT_EQ(group->chat_id, "-100");
  EXPECT_EQ(group->user_id, "5");
}

TEST(TelegramBackoff, DoublesUpToAMinute) {
  // Five failures give 2^5 = 32 seconds; six would give 64, which the cap brings down to 60. The
  // loop counts failures from 1, hence the index failures - 1.
  const std::int64_t want[] = {2, 4, 8, 16, 32, 60};
  for (std::uint32_t failures = 1; failures <= 6; ++failures)
    EXPECT_EQ(telegram_backoff_seconds(failures), want[failures - 1]) << failures;
}

TEST(TelegramRedact, RemovesEveryCopyOfTheToken) {
  // One copy stands directly behind "/bot" with no separator and the other ends the text, so the
  // match may not depend on what surrounds the token.
  EXPECT_EQ(telegram_redact("GET /bot1:a/getMe and 1:a", "1:a"), "GET /bot[bot token]/getMe and [bot token]");
  // An empty token must leave the text alone. An empty search text is found at every position, so
  // a plain search-and-replace would put the marker everywhere or never finish.
  EXPECT_EQ(telegram_redact("nothing here", ""), "nothing here");
}

TEST(TelegramGetMe, AnswersTheUsernameOrTelegramsReason) {
  // Each scripted answer is set right before the call that is to receive it; calls without one get
  // the fake's ordinary answer for the given token.
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  EXPECT_EQ(telegram_get_me(fake.token()), "corvane_bot");
  // Telegram's verdict on the token, or no verdict at all: the code tells which.
  using Failure = std::pair<std::string, std::string>;  // the code and the message
  // Folds a result into one comparable pair. An unexpected success becomes two empty texts, which
  // match none of the failures expected below, so the check fails cleanly and error() is not read
  // on a success.
  const auto failure = [](const Result<std::string>& me) {
    return me ? Failure() : Failure{me.error().code.value_or(""), me.error().message};
  };
  // Nothing is scripted here: the fake refuses a token that is not its own, and its wording is
  // passed on as the message.
  EXPECT_EQ(failure(telegram_get_me("wrong")), Failure("INVALID_BOT_TOKEN", "Unauthorized"));
  // Status 200 with an unreadable body says nothing about the token, so the code is NETWORK_ERROR
  // and not INVALID_BOT_TOKEN.
  fake.script_error("getMe", {200, "not json"});
  EXPECT_EQ(failure(telegram_get_me(fake.token())),
            Failure("NETWORK_ERROR", "Telegram answered with something that is not JSON"));
  // The body has the same shape as in the 400 case below; only the status differs. That alone
  // turns a refused token into a server that is out of order.
  fake.script_error("getMe", {500, json_dump(Json{{"ok", false}})});
  EXPECT_EQ(failure(telegram_get_me(fake.token())),
            Failure("NETWORK_ERROR", "Telegram is not answering now (HTTP 500)"));
  // A refusal without a description still needs a sentence for the user, so the fixed "Invalid bot
  // token" is expected.
  fake.script_error("getMe", {400, json_dump(Json{{"ok", false}})});
  EXPECT_EQ(failure(telegram_get_me(fake.token())), Failure("INVALID_BOT_TOKEN", "Invalid bot token"));
  fake.script_error("getMe", {200, json_dump(Json{{"ok", true}, {"result", Json::object()}})});
  EXPECT_EQ(telegram_get_me(fake.token()), "") << "no username reads as the empty text";
}

// A token that could not be checked is not called a bad token: the user would throw a good one away.
TEST(TelegramGetMe, SettingATokenTellsARefusalFromTelegramNotReached) {
  TestCore t;
  FakeTelegram fake;
  struct Case {
    std::string name;
    // Runs after the endpoint has been set back to the fake, so a row may script an answer or
    // redirect the endpoint without undoing it.
    std::function<void()> arrange;
    std::string code;
  };
  // Picked once for the row without a connection: with nobody listening on the port, the request
  // cannot reach any server.
  const int closed = free_port();
  const Case cases[] = {
      {"no connection", [&] { endpoint_override("telegram", fmt::format("http://127.0.0.1:{}", closed)); },
       "NETWORK_ERROR"},
      {"Telegram out of order", [&] { fake.script_error("getMe", {502, json_dump(Json{{"ok", false}, {"description", "Bad Gateway"}})}); },
       "NETWORK_ERROR"},
      {"Telegram asking to wait", [&] { fake.script_error("getMe", {429, json_dump(Json{{"ok", false}, {"description", "Too Many Requests"}})}); },
       "NETWORK_ERROR"},
      {"a token Telegram refuses", [&] { fake.script_error("getMe", {401, json_dump(Json{{"ok", false}, {"description", "Unauthorized"}})}); },
       "INVALID_BOT_TOKEN"},
  };
  for (const Case& c : cases) {
    // The first row leaves the endpoint on the closed port, so each round has to start by pointing
    // it at the fake again.
    endpoint_override("telegram", fake.base_url());
    c.arrange();
    auto answer = t.call("bot_set_token", {{"platform", "telegram"}, {"token", fake.token()}});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error()["code"], c.code) << c.name;
    // The token is part of the request address, so a connection error that quotes the address
    // could carry it into the message.
    EXPECT_EQ(answer.error()["message"].get<std::string>().find(fake.token()), std::string::npos) << c.name;
    // A token that could not be checked is not stored either, so every row must leave the secret
    // store empty.
    EXPECT_FALSE(secret_store_has("telegram-bot-token")) << c.name;
  }
  endpoint_override("telegram", fake.base_url());
}

TEST(TelegramBot, PollsFromTheNextOffsetAndEndsOnAStop) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  fake.set_hold(std::chrono::minutes(2));  // an empty poll is held far longer than the test may wait
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  // By the time the status says running, the username from getMe is expected to be in it, so the
  // next line needs no wait of its own.
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.running; }));
  EXPECT_EQ(gateway_status_list(*t.core)[0].username, "corvane_bot");

  // A stranger's message and a bot's message are acknowledged; nothing is answered and nothing stored.
  fake.push_update(message(kPrivate, {{"id", 6}, {"is_bot", true}}));
  // This is the newest update id. An offset of last + 1 acknowledges it and everything before it,
  // the bot's message included.
  const std::int64_t last = fake.push_text(77, "hello");
  // Looks at the newest recorded poll for up to about three seconds, since earlier polls may have
  // gone out before the updates were pushed.
  for (int i = 0; i < 300; ++i) {
    auto polls = fake.requests_of("getUpdates");
    if (!polls.empty() && json_parse(polls.back().body).value_or(Json())["offset"] == last + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The whole body is compared, so a parameter that was added or dropped fails the test as well as
  // a wrong offset.
  const Json poll = *json_parse(fake.requests_of("getUpdates").back().body);
  EXPECT_EQ(poll, (Json{{"allowed_updates", {"message"}}, {"offset", last + 1}, {"timeout", 30}}));
  EXPECT_TRUE(fake.sent_to("77").empty()) << "a stranger gets nothing";

  // A stop ends the held poll at once: the task is gone long before the poll would have ended.
  gateway_stop(*t.core, "telegram");
  // The registry entry and the status are read without a wait: gateway_stop must have removed the
  // one and cleared the other, username included, by the time it returns.
  EXPECT_FALSE(registered(*t.core));
  EXPECT_EQ(gateway_status_list(*t.core)[0], (GatewayStatus{"telegram", false, {}, {}}));
  // 20 seconds is less than both the two-minute hold and the 30-second timeout the poll asked for,
  // so a task that is idle by then was ended by the cancel.
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(20))) << "the stop did not end the held poll";
  secret_store_delete("telegram-bot-token");
}

TEST(TelegramBot, UpdatesThatCannotBeReadAreSkippedAndTheBotGoesOn) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  // The answers are assembled as raw text because a Json value could not express a broken escape
  // or a body that stops halfway.
  const std::string from = R"("chat":{"id":77,"type":"private"},"from":{"id":77,"is_bot":false,"first_name":"Eve"})";
  // A lone surrogate in one text: the answer is read with the text mended, and both updates pass.
  fake.script_error("getUpdates", {200, R"({"ok":true,"result":[{"update_id":500,"message":{"message_id":1,)" + from +
                                            R"(,"text":"\ud800 broken"}},{"update_id":501,"message":{"message_id":2,)" +
                                            from + R"(,"text":"fine"}}]})"});
  // Ids that are no number, below the offset, or the largest there is (one past it does not exist).
  fake.script_error("getUpdates", {200, R"({"ok":true,"result":[{"update_id":"x"},{"update_id":-4},)"
                                        R"({"update_id":9223372036854775807},{"update_id":600}]})"});
  // An answer no reader can take: its first update is passed over.
  fake.script_error("getUpdates", {200, R"({"ok":true,"result":[{"update_id":700,"message":{"text":"cut)"});
  // Starts only after all three answers are scripted, so the first three polls take them in that
  // order.
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  std::vector<Json> offsets;
  // Four polls are needed for three answers, since what the bot made of an answer shows only in
  // the offset of the next poll. The list is rebuilt in every round, for about ten seconds at
  // most.
  for (int i = 0; i < 1000; ++i) {
    offsets.clear();
    for (const RecordedRequest& poll : fake.requests_of("getUpdates"))
      offsets.push_back(json_parse(poll.body).value_or(Json())["offset"]);
    if (offsets.size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first poll starts at 0. Updates 500 and 501 lead to 502. In the second answer only 600
  // counts, giving 601: taking the largest 64-bit id would overflow when one is added. The cut-off
  // answer still shows the id 700, so the bot moves on to 701 and does not fetch the same text
  // forever.
  EXPECT_EQ(offsets, (std::vector<Json>{0, 502, 601, 701}));
  // None of the three answers may count as fatal or end the task.
  EXPECT_TRUE(gateway_status_list(*t.core)[0].running);
  gateway_stop(*t.core, "telegram");
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(20)));
  secret_store_delete("telegram-bot-token");
}

// Good, good, bad, good in one answer: the three readable updates are taken (each stranger is told that the
// pairing code was wrong) and only the bad one is passed over.
TEST(TelegramBot, OneUnreadableUpdateCostsOnlyItself) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  // Once the scripted answer is used up, the following poll finds nothing new and is held, so the
  // bot does not race through empty polls during the checks.
  fake.set_hold(std::chrono::minutes(2));
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  // One number serves as update, message, chat and sender id, so a reply to chat 72 can only come
  // from update 72. Doubled braces are fmt's way of writing a literal brace. `text` goes in
  // unescaped, which lets the \q of update 73 arrive as an escape that JSON does not have.
  const auto pair_try = [](int id, std::string_view text) {
    return fmt::format(R"({{"update_id":{0},"message":{{"message_id":{0},"chat":{{"id":{0},"type":"private"}},)"
                       R"("from":{{"id":{0},"is_bot":false,"first_name":"Eve"}},"text":"{1}"}}}})",
                       id, text);
  };
  fake.script_error("getUpdates", {200, R"({"ok":true,"result":[)" + pair_try(71, "/pair 000000") + "," +
                                            pair_try(72, "/pair 000000") + "," + pair_try(73, R"(/pair \q)") + "," +
                                            pair_try(74, "/pair 000000") + "]}"});
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  // Chat 73 is missing from the list because its update is the unreadable one; it is checked
  // further down.
  for (const std::string chat : {"71", "72", "74"}) {
    ASSERT_TRUE(fake.wait_sent(chat, 1, std::chrono::seconds(20))) << chat;
    // Comparing the full list also catches an update that was handled twice, which would show as a
    // second reply.
    EXPECT_EQ(fake.sent_to(chat), std::vector<std::string>{std::string(kPairingRefusedReply)}) << chat;
  }
  // Waits for the second poll, because only its offset tells how far the first answer was
  // acknowledged.
  for (int i = 0; i < 1000 && fake.requests_of("getUpdates").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An ASSERT, as the next line reads element 1 of the list.
  ASSERT_GE(fake.requests_of("getUpdates").size(), 2u);
  // One past the last update, 74 + 1. The unreadable 73 is acknowledged along with its neighbours
  // and does not come back.
  EXPECT_EQ(json_parse(fake.requests_of("getUpdates")[1].body).value_or(Json())["offset"], 75);
  EXPECT_TRUE(fake.sent_to("73").empty());
  gateway_stop(*t.core, "telegram");
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(20)));
  secret_store_delete("telegram-bot-token");
}

TEST(TelegramBot, FatalAnswersStopTheBotWithTheirSentence) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  struct Case {
    int status;
    std::string error;
  };
  // The token is part of the request path, so 404 is expected to end with the same sentence as
  // 401.
  const Case cases[] = {{409, std::string(kTelegramConflict)},
                        {401, std::string(kTelegramRejectedToken)},
                        {404, std::string(kTelegramRejectedToken)}};
  // The stored token is the fake's own, so getMe succeeds in each round and only getUpdates fails.
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  for (const Case& c : cases) {
    // The body holds no description, so the expected sentence can only come from the status code.
    fake.script_error("getUpdates", {c.status, "{}"});
    ASSERT_TRUE(gateway_start(t.core, "telegram"));
    ASSERT_TRUE(status_wait(*t.core, [&](const GatewayStatus& s) { return s.error == c.error; })) << c.status;
    // Unlike after gateway_stop, the username stays in the status beside the error, so the user
    // can see which bot has ended.
    EXPECT_EQ(gateway_status_list(*t.core)[0], (GatewayStatus{"telegram", false, "corvane_bot", c.error}));
    // The error may be published a little before the task takes its entry out of the registry,
    // hence a second wait of up to about three seconds.
    for (int i = 0; i < 300 && registered(*t.core); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(registered(*t.core)) << "an ended task leaves the registry";
  }

  // A token Telegram refuses at start: getMe's sentence, with the token removed.
  ASSERT_TRUE(secret_store_set("telegram-bot-token", "999:planted"));
  // The description quotes the token, as an error text with the request address in it would.
  fake.script_error("getMe", {401, json_dump(Json{{"description", "Unauthorized for bot999:planted"}})});
  // The start itself succeeds even with a refused token: it needs only a stored one. getMe's
  // refusal arrives later, through the status.
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.error && s.error->starts_with("Unauthorized"); }));
  // Only the token is replaced; the "bot" in front of it belongs to the address and stays.
  EXPECT_EQ(gateway_status_list(*t.core)[0].error, "Unauthorized for bot[bot token]");
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(5)));
  secret_store_delete("telegram-bot-token");
}

TEST(GatewayStart, ReplacesARunningBotAndChecksPreconditions) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  // Secrets left over from elsewhere would satisfy the very preconditions whose refusal the table
  // expects.
  for (const char* name : {"telegram-bot-token", "discord-bot-token", "slack-bot-token", "slack-app-token", "email-password"})
    secret_store_delete(name);
  struct Case {
    std::string platform, error;
  };
  // Platform names are matched exactly, so "Telegram" with a capital is unknown. Each of the other
  // rows lacks what its platform needs and expects its own sentence.
  const Case cases[] = {
      {"Telegram", "Unknown platform Telegram"},
      {"telegram", "Add the bot token first"},
      {"discord", "Add the bot token first"},
      {"slack", "Add both Slack tokens first"},
      {"email", "Sign in to your mailbox first"},
      {"signal", "Install Signal support first"},
  };
  for (const Case& c : cases) {
    auto started = gateway_start(t.core, c.platform);
    ASSERT_FALSE(started) << c.platform;
    EXPECT_EQ(started.error().message, c.error);
    EXPECT_EQ(started.error().code, "BOT_START_FAILED");
  }
  // One of the two Slack tokens is not enough; the sentence must stay the one that asks for both.
  ASSERT_TRUE(secret_store_set("slack-bot-token", "xoxb-1"));
  EXPECT_EQ(gateway_start(t.core, "slack").error().message, "Add both Slack tokens first") << "only the bot token";
  EXPECT_TRUE((*t.core->gateway.lock())->bots.empty()) << "a failed start registers nothing";

  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  // The handle is copied out before the second start replaces the entry. The copy must still see
  // the cancel, which shows that it shares its state with the one the first task holds.
  Cancel first = (*t.core->gateway.lock())->bots["telegram"].cancel;
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  EXPECT_TRUE(first.cancelled()) << "the first task's token fired";
  const std::uint64_t second = (*t.core->gateway.lock())->bots["telegram"].generation;
  // Plays the late clean-up of the replaced task by passing a generation that is not the current
  // one. Without that comparison, the first task would remove the entry of its successor when it
  // ends, and the running bot could no longer be stopped through the registry.
  bot_registry_remove_if_current(*t.core, "telegram", second - 1);
  EXPECT_TRUE(registered(*t.core)) << "the old task's clean-up leaves the new entry";
  gateway_stop(*t.core, "telegram");
  // Both tasks have to end here: the first through its replacement, the second through the stop.
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(5)));
  for (const char* name : {"telegram-bot-token", "slack-bot-token", "discord-bot-token"}) secret_store_delete(name);
}
