// The Slack bot and Web API: texts and events as the bot reads them, Slack's answers turned into
// sentences, the tokens' checks and storing, the Socket Mode session against a fake over TLS
// (acknowledgements, repeated events, disconnects), and a whole conversation with pairing and an approval
// through the common handler and a scripted model.
#include "gateway/slack_bot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agents/agents.h"
#include "gateway/arrival_journal.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/gateway_inbox.h"
#include "gateway/bot_reconnect.h"
#include "gateway/gateway_outbox.h"
#include "gateway/gateway_send.h"
#include "gateway/slack_api.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "platform/task.h"
#include "storage/db.h"
#include "storage/gateway_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_chat_sockets.h"
#include "support/damaged_db.h"
#include "support/fake_model_server.h"
#include "support/peer_programs.h"
#include "support/test_core.h"
#include "support/wait_until.h"

namespace {
// Polls Slack's status entry up to 1000 times with 10 ms between tries, so it gives up after
// roughly ten seconds. A timeout is told by the false it returns and not by a failed check, so
// callers wrap it in ASSERT_TRUE to stop there.
bool status_wait(AppCore& core, const std::function<bool(const GatewayStatus&)>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done(gateway_status_list(core)[2])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Slack is found by its position, index 2, and not by its name. The tests that compare the result
// with GatewayStatus{"slack", ...} are what notices a change in the order of the list; status_wait
// relies on the same index.
GatewayStatus slack_status(AppCore& core) { return gateway_status_list(core)[2]; }

// Looks at the running bots under the gateway's lock. This is a different fact from the status: a
// bot that failed can show its error a little before its entry goes, so the two are waited for
// separately.
bool registered(AppCore& core) { return (*core.gateway.lock())->bots.contains("slack"); }

// The message of an envelope with this payload, read from its text as the bot reads it.
std::optional<BotMessage> slack_event_message(const Json& payload, std::string_view bot_user_id,
                                              std::string_view bot_user_name, SlackSeenEvents& seen) {
  // The payload goes through text and slack_envelope_read instead of being turned into a
  // SlackEvent by hand, so the event tests cover the reader as well. The envelope has no "type"
  // here; the message does not depend on it.
  auto envelope = slack_envelope_read(json_dump(Json{{"payload", payload}}));
  if (!envelope) return std::nullopt;
  // The event is moved out while event_id is passed by reference. They are separate members of the
  // envelope, so the move leaves the id intact.
  return slack_event_message(envelope->event_id, std::move(envelope->event), bot_user_id, bot_user_name, seen);
}

// A direct message as Slack sends it, with an id made from its text: dm("hi") has client_msg_id
// "c-hi". Tests count on that form when they compare message ids.
Json dm(std::string text, std::string user = "U1") {
  // The order of the members matters: braced initializers are evaluated from left to right, so
  // "c-" + text must come before the member that moves text away. Swapped, the id would be built
  // from a moved-from string.
  return Json{{"channel", "D1"}, {"channel_type", "im"}, {"client_msg_id", "c-" + text}, {"text", std::move(text)},
              {"ts", "1.1"}, {"type", "message"}, {"user", std::move(user)}};
}

// Unlike dm, this event has neither channel_type nor client_msg_id. Whether the chat is direct has
// to come from the channel id ("C1" is taken, "D9" is skipped), and the message id has to come
// from ts.
Json mention(std::string text, std::string channel = "C1") {
  return Json{{"channel", std::move(channel)}, {"text", std::move(text)}, {"ts", "2.2"}, {"type", "app_mention"},
              {"user", "U1"}};
}

Json payload(Json event, std::string event_id = "") {
  Json p{{"event", std::move(event)}};
  // An empty id leaves the key out altogether. Events without an id are not checked for repeats,
  // which lets tests send the same payload twice to one SlackSeenEvents and get a message both
  // times.
  if (!event_id.empty()) p["event_id"] = std::move(event_id);
  return p;
}

// Works on its own copy of the event, so calls can be nested. Passing nullptr as the value stores
// a JSON null: the key is then present without being a string, which is what the "another bot"
// case needs.
Json with(Json event, const std::string& key, Json value) {
  event[key] = std::move(value);
  return event;
}

Json without(Json event, const std::string& key) {
  // Erasing a key the object does not have changes nothing, so a misspelt key would leave the
  // event whole and the test would check something else.
  event.erase(key);
  return event;
}

// The entries of the data folder's arrivals journal (what stands before its first NUL byte).
std::string journal_text(const std::filesystem::path& data_dir) {
  const std::string all = file_bytes(data_dir / "chat-arrivals");
  // With no NUL byte find gives npos, and substr then returns the whole content. A journal whose
  // first byte is NUL reads as empty, which is how the tests recognise that its entries were
  // cleared.
  return all.substr(0, all.find('\0'));
}
}  // namespace

TEST(SlackText, UnescapesTrimsAndTurnsBangCommandsIntoSlashes) {
  // The trimming has to come before the look at the first character, or "  !new  " would keep its
  // "!". One level of escaping is undone: "&amp;amp;" becomes "&amp;", not "&". "!!new", "! new"
  // and "!1" stay as they are because no ASCII letter follows the first "!".
  const std::pair<std::string, std::string> cases[] = {
      {"a &lt;b&gt; &amp;amp; c", "a <b> &amp; c"},
      {"  !new  ", "/new"},
      {"!Approve", "/Approve"},
      {"!!new", "!!new"},
      {"! new", "! new"},
      {"!1", "!1"},
      {"!", "!"},
      {"say !new", "say !new"},
      {"&lt;@U1&gt;", "<@U1>"},
      {" \n ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slack_text_unescape(in), out) << in;
}

TEST(SlackEvents, KeepsDirectMessagesAndMentionsOnly) {
  // A case without text expects the event to be skipped, and its direct flag is then not looked
  // at. The flag defaults to true because most messages that come through here are direct ones;
  // the channel cases set it to false.
  struct Case {
    std::string name;
    Json payload;
    std::optional<std::string> text;
    bool direct = true;
  };
  // The odd values matter as much as the plain ones. A bot_id of null still marks a bot, since
  // presence counts, while a text of 5 reads as no text at all. "!stop@Corvane" is accepted for
  // the name "corvane", so letter case is ignored there, and the name stays in the resulting
  // "/stop@Corvane".
  const Case cases[] = {
      {"direct message", payload(dm("hi &amp; bye")), "hi & bye"},
      {"mention in a channel", payload(mention("<@UBOT> hello <@UBOT>")), "hello", false},
      {"mention that is only the mention", payload(mention("<@UBOT>")), std::nullopt},
      {"mention in a direct chat", payload(mention("<@UBOT> hi", "D9")), std::nullopt},
      {"channel message without mention", payload(with(dm("hi"), "channel_type", "channel")), std::nullopt},
      {"message without channel type", payload(without(dm("hi"), "channel_type")), std::nullopt},
      {"the bot itself", payload(dm("hi", "UBOT")), std::nullopt},
      {"another bot", payload(with(dm("hi"), "bot_id", nullptr)), std::nullopt},
      {"an edit", payload(with(dm("hi"), "subtype", "message_changed")), std::nullopt},
      {"no user", payload(without(dm("hi"), "user")), std::nullopt},
      {"text not a string", payload(with(dm("hi"), "text", 5)), std::nullopt},
      {"another event type", payload(with(dm("hi"), "type", "reaction_added")), std::nullopt},
      {"no event", Json::object(), std::nullopt},
      {"blank text", payload(dm("   ")), std::nullopt},
      // Only the bot's whole id is its mention, in either form Slack writes it.
      {"older mention form", payload(mention("<@UBOT|corvane> hello")), "hello", false},
      {"mention of a longer id stays", payload(mention("<@UBOT> hi <@UBOT2>")), "hi <@UBOT2>", false},
      {"unclosed mention stays", payload(mention("<@UBOT> hi <@UBOT|x")), "hi <@UBOT|x", false},
      // A command that names another bot is that bot's; one naming this bot, or none, is this bot's.
      {"command for another bot", payload(dm("!stop@weather_bot")), std::nullopt},
      {"unknown command for another bot", payload(mention("<@UBOT> !forecast@weather_bot Paris")), std::nullopt},
      {"command naming this bot", payload(dm("!stop@Corvane")), "/stop@Corvane"},
      {"command naming nobody", payload(dm("!stop")), "/stop"},
  };
  for (const Case& c : cases) {
    // A fresh memory for each case keeps the cases independent of their order in the table.
    SlackSeenEvents seen;
    auto got = slack_event_message(c.payload, "UBOT", "corvane", seen);
    // Both sides must agree on whether there is a message before either optional is read. After
    // the next line got holds a value, and by this check so does c.text.
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.text) << c.name;
    EXPECT_EQ(got->is_direct, c.direct) << c.name;
    EXPECT_EQ(got->user_name, "U1") << c.name;
  }
  SlackSeenEvents seen;
  // The three "U1" values are the chat's title, the user's id and the user's name: a direct chat
  // is titled by its user until the real name is known. A channel is titled by its id with "#" in
  // front, as the next check shows.
  EXPECT_EQ(*slack_event_message(payload(dm("hi")), "UBOT", "corvane", seen),
            (BotMessage{"slack", "D1", "U1", "U1", "U1", "hi", "c-hi", true}));
  EXPECT_EQ(slack_event_message(payload(mention("<@UBOT> x")), "UBOT", "corvane", seen)->chat_title, "#C1");
  EXPECT_EQ(slack_event_message(payload(mention("<@UBOT> x")), "UBOT", "corvane", seen)->message_id, "2.2") << "ts without client_msg_id";
  // ts stands in when client_msg_id is absent, not when it is merely unusable. Here the member is
  // present as a number, so the message id is empty although ts is "1.1"; this is why SlackEvent
  // keeps has_client_msg_id beside the string.
  EXPECT_EQ(slack_event_message(payload(with(dm("hi"), "client_msg_id", 5)), "UBOT", "corvane", seen)->message_id, "");
  EXPECT_EQ(slack_event_message(payload(without(without(dm("hi"), "client_msg_id"), "ts")), "UBOT", "corvane", seen)->message_id, "");
}

// The envelope is read in one pass without building its document; what it gives must be what the
// document says, for Slack's real envelopes and for texts that are not quite what Slack writes.
TEST(SlackEvents, AnEnvelopeReadsAsItsDocument) {
  // The same key names appear at several depths: "type" in the envelope, the payload, the event
  // and the blocks, and "text" in the event and the blocks. A reader that forgot its depth would
  // take the wrong one. The escapes cover a two-byte character, a surrogate pair, quotes and a
  // line break.
  const std::string real =
      R"({"envelope_id":"dbdd0ef3","payload":{"token":"X","team_id":"T1","context_enterprise_id":null,)"
      R"("event":{"client_msg_id":"5a3c","type":"message","text":"Caf\u00e9 \ud83d\ude00 \"notes\"\n&amp; more",)"
      R"("user":"U1","ts":"17.1","blocks":[{"type":"rich_text","elements":[{"type":"rich_text_section",)"
      R"("elements":[{"type":"text","text":"Caf\u00e9"}]}]}],"team":"T1","channel":"D1","event_ts":"17.1",)"
      R"("channel_type":"im"},"type":"event_callback","event_id":"Ev1","event_time":1700000000,)"
      R"("authorizations":[{"enterprise_id":null,"is_bot":true,"score":-1.5e3}]},"type":"events_api",)"
      R"("accepts_response_payload":false,"retry_attempt":0,"retry_reason":""})";
  // No expected values are listed, because json_parse on the same text is the judge; a new text
  // can be added without saying what it should give. The malformed ones make the one-pass reader
  // agree with the parser on lone surrogates, raw control bytes, numbers such as 01 and "1.",
  // trailing text and deep nesting.
  const std::string texts[] = {
      real,
      // A repeated key counts as its last: a second event without a user, an id that turns into a number.
      R"({"type":"events_api","payload":{"event":{"user":"U1","type":"message"},"event":{"type":"message"}}})",
      R"({"type":"events_api","payload":{"event":{"client_msg_id":"c1","client_msg_id":7,"ts":"1.1"}}})",
      R"({"type":"events_api","payload":{"event_id":"Ev1","event_id":null,"event":"text"}})",
      R"({"type":7,"envelope_id":["x"],"payload":[{"event":{}}]})",
      R"({"type":"disconnect","reason":"link_disabled"})",
      R"({"type":"events_api","payload":{"event":{"bot_id":null,"subtype":{"a":[1,2]}}}})",
      R"(  {"type":"hello"}  )",
      // Not a JSON object: none.
      R"(["type","events_api"])", R"({"type":"hello"} x)", R"({"type":"hello")", R"({"type":"hel)",
      R"({"type":"\ud83d"})", "{\"type\":\"\xff\"}", "{\"type\":\"a\x01\"}", R"({"type":"hello",})",
      R"({"type":"hello","n":01})", R"({"type":"hello","n":1.})", R"({"type":"hello","b":tru})", "",
      R"({"payload":{"event":{"blocks":)" + std::string(200, '[') + std::string(200, ']') + "}}}",
  };
  // A null parent counts as a missing member, so the lookups below can be chained without checking
  // each level.
  auto str = [](const Json* of, std::string_view key) -> std::optional<std::string> {
    return of ? json_raw_str_arg(*of, key) : std::nullopt;
  };
  // Returns a pointer into the document, valid while the document lives, or null when the parent
  // is null, is not an object or lacks the key. The key is checked first because the const
  // operator[] cannot add a missing one.
  auto find = [](const Json* of, std::string_view key) -> const Json* {
    if (!of || !of->is_object() || !of->contains(key)) return nullptr;
    return &(*of)[std::string(key)];
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    const std::optional<Json> document = json_parse(text);
    const std::optional<SlackEnvelope> read = slack_envelope_read(text);
    // An array such as ["type","events_api"] is valid JSON, yet the reader must give none for it,
    // hence the is_object on the parser's side.
    ASSERT_EQ(read.has_value(), document && document->is_object());
    if (!read) continue;
    // In one of the texts payload is an array. The pointer is then not null, but find refuses to
    // look inside something that is no object, so event becomes null and the event fields are
    // expected to be empty.
    const Json* payload = find(&*document, "payload");
    const Json* event = find(payload, "event");
    EXPECT_EQ(read->type, str(&*document, "type").value_or(""));
    EXPECT_EQ(read->envelope_id, str(&*document, "envelope_id"));
    EXPECT_EQ(read->reason, str(&*document, "reason").value_or(""));
    EXPECT_EQ(read->event_id, str(payload, "event_id"));
    // An "event" that is a string, as in one of the texts, has a key but does not count as
    // present.
    EXPECT_EQ(read->event.present, event && event->is_object());
    // Compares the string members in one loop, each paired with its key. The first element spells
    // out std::pair so that the type of the list can be deduced; the others may then be plain
    // braces.
    for (auto [field, key] : {std::pair{&read->event.user, "user"}, {&read->event.channel, "channel"},
                              {&read->event.text, "text"}, {&read->event.type, "type"},
                              {&read->event.channel_type, "channel_type"}, {&read->event.ts, "ts"},
                              {&read->event.client_msg_id, "client_msg_id"}})
      EXPECT_EQ(*field, str(event, key)) << key;
    // The three flags are compared with the presence of the key and not with its type. For
    // client_msg_id "c1" followed by 7 the string is gone but the flag stays true.
    EXPECT_EQ(read->event.has_client_msg_id, find(event, "client_msg_id") != nullptr);
    EXPECT_EQ(read->event.has_bot_id, find(event, "bot_id") != nullptr);
    EXPECT_EQ(read->event.has_subtype, find(event, "subtype") != nullptr);
  }
  SlackSeenEvents seen;
  std::optional<SlackEnvelope> envelope = slack_envelope_read(real);
  ASSERT_TRUE(envelope);
  // Takes the real envelope one step further, to the chat message. The escaped ampersand is undone
  // only here, not by the reader, and client_msg_id "5a3c" is chosen over ts "17.1".
  auto message = slack_event_message(envelope->event_id, std::move(envelope->event), "UBOT", "corvane", seen);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "Café 😀 \"notes\"\n& more");
  EXPECT_EQ(message->message_id, "5a3c");
}

TEST(SlackEvents, RemembersTheLastFiveHundredEventIds) {
  SlackSeenEvents seen;
  EXPECT_TRUE(slack_event_message(payload(dm("hi"), "Ev0"), "UBOT", "corvane", seen));
  EXPECT_FALSE(slack_event_message(payload(dm("hi"), "Ev0"), "UBOT", "corvane", seen)) << "a repeat is skipped";
  // An event that gives no message still uses up its id: the id is remembered before the event is
  // judged. This id also counts among the 500 below.
  EXPECT_FALSE(slack_event_message(payload(Json::object(), "Ev-skipped"), "UBOT", "corvane", seen));
  EXPECT_FALSE(seen.first_time("Ev-skipped")) << "an event that was skipped is remembered too";
  // Adds 498 ids, Ev1 to Ev498. With Ev0 and Ev-skipped that makes exactly 500, so nothing has
  // been dropped yet.
  for (int i = 1; i < 499; ++i) ASSERT_TRUE(seen.first_time("Ev" + std::to_string(i)));
  // Asking about a known id does not move it to the young end. Ev0 stays the oldest despite this
  // repeat, and so it is the one that Ev-new pushes out next.
  EXPECT_FALSE(seen.first_time("Ev0")) << "500 ids are held";
  EXPECT_TRUE(seen.first_time("Ev-new"));
  EXPECT_TRUE(seen.first_time("Ev0")) << "the oldest was dropped for the 501st";
}

TEST(SlackApi, TurnsSlacksErrorCodesIntoSentences) {
  // Several codes share one sentence. A code without a sentence of its own, such as "ratelimited",
  // falls through to "Slack error: " followed by the code, so the user still sees what Slack said.
  const std::pair<std::string, std::string> cases[] = {
      {"not_authed", "Slack rejected the token"},
      {"invalid_auth", "Slack rejected the token"},
      {"token_revoked", "Slack rejected the token"},
      {"account_inactive", "Slack rejected the token"},
      {"missing_scope", "The app is missing a permission. Create it again from the button in step 1"},
      {"not_allowed_token_type",
       "That is not the right kind of token (bot tokens start with xoxb-, app-level tokens with xapp-)"},
      {"channel_not_found", "The app is not in that channel. Invite it with /invite @Corvane"},
      {"not_in_channel", "The app is not in that channel. Invite it with /invite @Corvane"},
      {"ratelimited", "Slack error: ratelimited"},
      {"unknown_error", "Slack error: unknown_error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(slack_error_text(code), text) << code;
}

// The order of the members is part of the setup: trust and slack are built from pki, so pki comes
// first and is destroyed last. TearDown runs before any member is destroyed, which lets the bot be
// stopped while the core and the fake still exist.
struct SlackFixture : ::testing::Test {
  TestPki pki;
  TrustOnly trust{pki.ca_file};
  TestCore t;
  FakeSlack slack{pki};

  // The endpoint, the reconnect unit, the user names and the stored tokens outlive a single test
  // in the process, so they are set or cleared here. The unit of 20 ms keeps reconnect waits
  // short.
  void SetUp() override {
    endpoint_override("slack", slack.api_url());
    bot_reconnect_unit_set(std::chrono::milliseconds(20));
    slack_user_names_clear();
    secret_store_delete("slack-bot-token");
    secret_store_delete("slack-app-token");
  }
  void TearDown() override {
    // The bot is stopped before the wait for idle tasks; a bot still running would hold that wait
    // until its ten seconds were over. The timings are put back afterwards, when no task uses them
    // any more.
    gateway_stop(*t.core, "slack");
    EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
    bot_reconnect_unit_set(std::chrono::seconds(1));
    slack_ping_period_set(std::chrono::seconds(10));
    secret_store_delete("slack-bot-token");
    secret_store_delete("slack-app-token");
  }
  void store_tokens() {
    // Stores the tokens through the command, which asks Slack about both first. Tests that count
    // requests to the fake have to reckon with the ones made here.
    ASSERT_TRUE(t.call("slack_set_tokens", {{"botToken", FakeSlack::kBotToken}, {"appToken", FakeSlack::kAppToken}}));
  }
  // An agent "Ada" that answers Slack through the model, and U1 paired with her.
  void agent_answering_paired(const FakeModelServer& model) {
    // The pointer to member picks the Slack part of the configuration for the helper to fill. The
    // entry written next to the allow list takes the place of the "!pair" exchange, and U1 is the
    // sender that dm uses by default.
    ASSERT_TRUE(agent_answering_bot(*t.core, model.openai_base_url(), &AppConfig::slack));
    ASSERT_TRUE(db_gateway_allow_upsert(*t.core->db, "slack", "U1", "Ada"));
  }
};

TEST_F(SlackFixture, WebApiCallReadsTheBodyWhateverTheStatus) {
  const Json empty = Json::object();
  // A scripted answer is used for one call and then the fake answers normally again, which is why
  // the last call of this test succeeds without a script. An "ok" of false without an "error"
  // member is reported as unknown_error.
  slack.script("auth.test", R"({"ok":false})");
  EXPECT_EQ(slack_api_call(FakeSlack::kBotToken, "auth.test", empty), std::unexpected(std::string("Slack error: unknown_error")));
  slack.script("auth.test", "<html>busy</html>");
  auto not_json = slack_api_call(FakeSlack::kBotToken, "auth.test", empty);
  ASSERT_FALSE(not_json);
  EXPECT_FALSE(not_json.error().empty());
  slack.script("auth.test", R"({"ok":false,"error":"missing_scope"})");
  EXPECT_EQ(slack_api_call(FakeSlack::kBotToken, "auth.test", empty).error(),
            "The app is missing a permission. Create it again from the button in step 1");
  auto ok = slack_api_call(FakeSlack::kBotToken, "auth.test", empty);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["user_id"], "UBOT");
  // The token travels in the Authorization header, and a call without arguments still sends an
  // empty JSON object as its body.
  const RecordedRequest last = slack.api_requests().back();
  EXPECT_EQ(last.header("authorization"), std::string("Bearer ") + FakeSlack::kBotToken);
  EXPECT_EQ(json_parse(last.body), Json::object());
}

TEST_F(SlackFixture, AnErrorStatusWithOkTrueIsSuccess) {
  FakeHttpServer api(pki.files);
  api.route("POST", "/auth\\.test", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"ok":true,"user":"x"})", "application/json");
  });
  endpoint_override("slack", api.base_url());
  EXPECT_TRUE(slack_api_call(FakeSlack::kBotToken, "auth.test", Json::object()));
  // Points the endpoint back at the fixture's fake, because the local server is gone once this
  // test returns.
  endpoint_override("slack", slack.api_url());
}

TEST_F(SlackFixture, SetTokensChecksBothWithSlackThenStoresThem) {
  struct Case {
    std::string name, bot, app, code, message;
  };
  // 5 bytes of prefix and 508 of filler make 513. The prefix is right, so the refusal with the
  // same sentence as for a blank token comes from the length alone.
  const std::string long_token = "xoxb-" + std::string(508, 'a');
  const Case cases[] = {
      {"blank bot token", "  ", FakeSlack::kAppToken, "VALIDATION_ERROR", "Paste both tokens"},
      {"513 bytes", long_token, FakeSlack::kAppToken, "VALIDATION_ERROR", "Paste both tokens"},
      {"app token as bot token", FakeSlack::kAppToken, FakeSlack::kAppToken, "INVALID_BOT_TOKEN",
       "The bot token starts with xoxb- (OAuth & Permissions > Bot User OAuth Token)"},
      {"bot token as app token", FakeSlack::kBotToken, FakeSlack::kBotToken, "INVALID_BOT_TOKEN",
       "The app-level token starts with xapp- (Basic Information > App-Level Tokens)"},
      {"bot token Slack refuses", "xoxb-wrong", FakeSlack::kAppToken, "INVALID_BOT_TOKEN", "Slack rejected the token"},
      {"app token Slack refuses", FakeSlack::kBotToken, "xapp-wrong", "INVALID_BOT_TOKEN", "Slack rejected the token"},
  };
  for (const Case& c : cases) {
    // The number of requests before the call shows whether Slack was asked at all: a blank,
    // overlong or wrongly prefixed bot token must be refused without sending anything.
    const std::size_t before = slack.api_requests().size();
    auto answer = t.call("slack_set_tokens", {{"botToken", c.bot}, {"appToken", c.app}});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error()["code"], c.code) << c.name;
    EXPECT_EQ(answer.error()["message"], c.message) << c.name;
    if (c.code == "VALIDATION_ERROR" || c.name == "app token as bot token") {
      EXPECT_EQ(slack.api_requests().size(), before) << c.name << ": no request";
    }
    // In the last case the bot token is good and the app token is refused, and still the bot token
    // is not stored. The pair is stored after both checks passed, so a failure leaves no half of
    // it behind.
    EXPECT_FALSE(secret_store_has("slack-bot-token")) << c.name;
  }
  EXPECT_EQ(long_token.size(), 513u);

  // The white space that comes along when a token is pasted is cut before the prefix is checked
  // and before storing. The label joins the bot's name and the team's; with an empty team it is
  // the name alone.
  auto label = t.call("slack_set_tokens", {{"botToken", std::string(" ") + FakeSlack::kBotToken + "\n"},
                                           {"appToken", std::string("\t") + FakeSlack::kAppToken + " "}});
  ASSERT_TRUE(label) << label.error().dump();
  EXPECT_EQ(*label, "corvane · Acme");
  EXPECT_EQ(secret_store_get("slack-bot-token"), FakeSlack::kBotToken) << "stored trimmed";
  EXPECT_EQ(secret_store_get("slack-app-token"), FakeSlack::kAppToken);
  slack.set_team("");
  EXPECT_EQ(*t.call("slack_set_tokens", {{"botToken", FakeSlack::kBotToken}, {"appToken", FakeSlack::kAppToken}}), "corvane");
  EXPECT_FALSE(t.call("slack_set_tokens", {{"botToken", FakeSlack::kBotToken}})) << "both arguments are required";
}

// A pair that could not be checked is not called bad: the user would throw good tokens away.
TEST_F(SlackFixture, SetTokensTellsARefusalFromSlackNotReached) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  };
  // A port with no listener behind it, so that the connection itself fails.
  const int closed = free_port();
  // Each case prepares one failure. The one that scripts apps.connections.open lets the bot token
  // pass auth.test first, so it covers the check of the app token. Of the error codes,
  // invalid_auth speaks about the token itself; the others say nothing about it.
  const Case cases[] = {
      {"no connection", [&] { endpoint_override("slack", fmt::format("https://127.0.0.1:{}/api", closed)); },
       "NETWORK_ERROR"},
      {"Slack out of order", [&] { slack.script("auth.test", R"({"ok":false,"error":"service_unavailable"})"); },
       "NETWORK_ERROR"},
      {"Slack asking to wait", [&] { slack.script("apps.connections.open", R"({"ok":false,"error":"ratelimited"})"); },
       "NETWORK_ERROR"},
      {"an answer that is not Slack's", [&] { slack.script("auth.test", "<html>captive portal</html>"); }, "NETWORK_ERROR"},
      {"a token Slack refuses", [&] { slack.script("auth.test", R"({"ok":false,"error":"invalid_auth"})"); },
       "INVALID_BOT_TOKEN"},
  };
  for (const Case& c : cases) {
    // Undoes the closed port of the first case before the next one is arranged.
    endpoint_override("slack", slack.api_url());
    c.arrange();
    auto answer = t.call("slack_set_tokens", {{"botToken", FakeSlack::kBotToken}, {"appToken", FakeSlack::kAppToken}});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error()["code"], c.code) << c.name;
    EXPECT_FALSE(secret_store_has("slack-bot-token")) << c.name;
  }
  endpoint_override("slack", slack.api_url());
}

TEST_F(SlackFixture, SendingPostsChunksAndSaysWhySlackRefused) {
  EXPECT_EQ(gateway_send(*t.core, "slack", "C1", "hi").error().message, "Slack bot token is not set");
  store_tokens();
  // The channel id is checked before sending: an empty id, a hyphen and a space are refused with a
  // sentence of the bot's own instead of an error from Slack.
  for (const char* bad : {"", "C-1", "C 1"})
    EXPECT_EQ(gateway_send(*t.core, "slack", bad, "hi").error().message, "Invalid Slack channel id") << bad;
  const std::string line(1500, 'x');
  // The text has 1500 + 1 + 1500 + 1 + 3900 = 6902 characters. It is cut after the second line
  // break, into 3002 and 3900, and the break stays at the end of the first part, so joining the
  // posts gives the text back.
  ASSERT_TRUE(gateway_send(*t.core, "slack", "C1", line + "\n" + line + "\n" + std::string(3900, 'y')));
  auto posts = slack.posts().of("C1");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], line + "\n" + line + "\n");
  const Json body = *json_parse(slack.api_requests().back().body);
  EXPECT_EQ(body, (Json{{"channel", "C1"}, {"text", std::string(3900, 'y')}, {"unfurl_links", false}, {"unfurl_media", false}}));
  slack.script("chat.postMessage", R"({"ok":false,"error":"not_in_channel"})");
  EXPECT_EQ(gateway_send(*t.core, "slack", "C2", "hi").error().message,
            "The app is not in that channel. Invite it with /invite @Corvane");
  // A rate limit is waited out and the message sent again (a unit of the waits lasts a millisecond here).
  gateway_outbox_timings().unit = std::chrono::milliseconds(1);
  // One scripted refusal, then the fake accepts. The check after the timings are put back wants
  // exactly one "later" in C3: the refused try must not show up as a second post.
  slack.script("chat.postMessage", R"({"ok":false,"error":"ratelimited"})");
  EXPECT_TRUE(gateway_send(*t.core, "slack", "C3", "later"));
  gateway_outbox_timings() = OutboxTimings{};
  EXPECT_EQ(slack.posts().of("C3"), std::vector<std::string>{"later"});
}

TEST_F(SlackFixture, UserNamesAreAskedOnceAndAFailureKeepsTheId) {
  slack.add_user("U7", "Grace");
  EXPECT_EQ(slack_user_name(FakeSlack::kBotToken, "U7"), "Grace");
  EXPECT_EQ(slack_user_name(FakeSlack::kBotToken, "U7"), "Grace");
  // Two questions about U7 made one request; the second answer came from the names kept in the
  // process.
  EXPECT_EQ(slack.calls_of("users.info"), 1u);
  EXPECT_EQ(slack_user_name(FakeSlack::kBotToken, "U8"), "U8") << "users.info failed";
  slack.add_user("U8", "Late");
  EXPECT_EQ(slack_user_name(FakeSlack::kBotToken, "U8"), "U8") << "kept for the process";
  // An empty name and an empty display_name are passed over, so the real_name is what remains.
  slack.script("users.info", R"({"ok":true,"user":{"name":"","profile":{"display_name":"","real_name":"Real"}}})");
  EXPECT_EQ(slack_user_name(FakeSlack::kBotToken, "U9"), "Real");
  slack.script("users.info", R"({"ok":false,"user":{"name":"handle"}})");
  EXPECT_EQ(slack_user_name(FakeSlack::kBotToken, "U10"), "handle") << "ok is not consulted";
  // The id goes into the query string and has to be percent-encoded: the space becomes %20, "&"
  // becomes %26 and "=" becomes %3D. Unencoded, "x=1" would arrive as a parameter of its own. With
  // no such user, the id is returned as it was.
  EXPECT_EQ(slack_user_name(FakeSlack::kBotToken, "U 11&x=1"), "U 11&x=1");
  EXPECT_EQ(slack.api_requests().back().target, "/users.info?user=U%2011%26x%3D1");
}

TEST_F(SlackFixture, AcknowledgesEveryEnvelopeAndReconnectsAfterDisconnects) {
  store_tokens();
  ASSERT_TRUE(gateway_start(t.core, "slack"));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.running; }));
  EXPECT_EQ(slack_status(*t.core), (GatewayStatus{"slack", true, "corvane", {}}));

  // Seven envelopes are sent and five acknowledgements expected: the one without an envelope_id
  // and the one whose id is a number have nothing to answer with. The repeated Ev1 is acknowledged
  // both times, since acknowledging comes before the check for repeats.
  slack.push_envelope(Json{{"envelope_id", "e-cmd"}, {"type", "slash_commands"}});
  slack.push_envelope(Json{{"envelope_id", "e-empty"}, {"type", "events_api"}});
  slack.push_envelope(Json{{"type", "events_api"}, {"payload", payload(dm("no envelope id"))}});
  slack.push_envelope(Json{{"envelope_id", 5}, {"type", "hello"}});
  slack.push_event(without(dm("x"), "user"), "Ev1");
  slack.push_event(without(dm("x"), "user"), "Ev1");
  slack.push_envelope(Json{{"envelope_id", "e-last"}, {"type", "interactive"}});
  ASSERT_TRUE(slack.wait_acks(5));
  std::vector<Json> acks = slack.acks();
  ASSERT_EQ(acks.size(), 5u);
  EXPECT_EQ(acks[0], (Json{{"envelope_id", "e-cmd"}}));
  EXPECT_EQ(acks[1], (Json{{"envelope_id", "e-empty"}}));
  // Acknowledgements go out in the order the envelopes came, so e-last at index 4 shows that
  // everything sent before it was already read.
  EXPECT_EQ(acks[4], (Json{{"envelope_id", "e-last"}}));

  slack.push_disconnect("refresh_requested");
  for (int i = 0; i < 500 && slack.calls_of("apps.connections.open") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  slack.push_drop();
  for (int i = 0; i < 500 && slack.calls_of("apps.connections.open") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slack.calls_of("apps.connections.open"), 3u) << "a fresh address for each connection";
  EXPECT_TRUE(slack_status(*t.core).running);

  // A failing apps.connections.open is retried; a refused app token ends the bot.
  slack.script("apps.connections.open", R"({"ok":false,"error":"internal_error"})");
  // Scripted answers are used in order: internal_error makes the bot try again, and that second
  // try meets this refusal. Both must be in place before the drop below, or the reconnect could
  // get a normal answer first.
  slack.script("apps.connections.open", R"({"ok":false,"error":"invalid_auth"})");
  slack.push_drop();
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.error.has_value(); }));
  // The name learned at the start is kept beside the error, unlike in a start that fails before
  // the name is known.
  EXPECT_EQ(slack_status(*t.core), (GatewayStatus{"slack", false, "corvane", "Slack rejected the token"}));
  // The entry is removed after the error is shown, so its absence is polled for up to three
  // seconds.
  for (int i = 0; i < 300 && registered(*t.core); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(registered(*t.core));
}

// Slack refreshes its connections routinely: one that delivered events counts as working however short its
// life (here each ends long before a ping is due), so a streak of refreshes never grows the wait.
TEST_F(SlackFixture, ConnectionsThatDeliveredEventsKeepTheShortestWait) {
  store_tokens();
  ASSERT_TRUE(gateway_start(t.core, "slack"));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.running; }));
  // Clears the recorded waits so that the list read at the end begins with this test's first
  // reconnect.
  bot_reconnect_waits_clear();
  std::size_t opened = 0;  // addresses asked for when the first connection was up (the token check's included)
  for (std::size_t round = 0; round < 4; ++round) {
    // The event has no user and gives no message, but it is delivered and acknowledged, and that
    // is enough for the connection to count as working. Waiting for the acknowledgement before the
    // disconnect makes sure the delivery came first.
    slack.push_event(without(dm("x"), "user"), fmt::format("Ev-refresh-{}", round));
    ASSERT_TRUE(slack.wait_acks(round + 1)) << round;
    // Read once the first connection has answered and before its disconnect, so reconnects are
    // counted from a known base. If it is 2, the four rounds wait for 3, 4, 5 and 6 calls.
    if (round == 0) opened = slack.calls_of("apps.connections.open");
    slack.push_disconnect("refresh_requested");
    ASSERT_TRUE(slack.wait_ended(static_cast<int>(round) + 1)) << round;  // the next event goes to the next one
    for (int i = 0; i < 1000 && slack.calls_of("apps.connections.open") < opened + round + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(slack.calls_of("apps.connections.open"), opened + round + 1) << round;
  }
  const std::vector<std::int64_t> waits = bot_reconnect_waits_seen();
  // The length is checked before the first four are copied out. They are counted in units and not
  // in milliseconds: with a unit of 20 ms the shortest wait still reads 1. A growing wait would
  // show as a larger number in a later round.
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(waits.begin(), waits.begin() + 4), (std::vector<std::int64_t>{1, 1, 1, 1}));
}

// A connection that goes quiet (a laptop that slept, a network that changed) is noticed by the bot's own
// pings and replaced; one that answers the pings stays.
TEST_F(SlackFixture, ASilentConnectionIsReplacedAndAnAnsweringOneKept) {
  // Set before the bot starts, so its first connection already uses the short period. Two periods
  // without an answer, 600 ms, then count as dropped.
  slack_ping_period_set(std::chrono::milliseconds(300));
  store_tokens();
  ASSERT_TRUE(gateway_start(t.core, "slack"));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.running; }));
  // The fake numbers its connections from 1. Three pings take about 900 ms, longer than the 600 ms
  // after which silence counts as a drop, so a connection still in place by then was kept because
  // of its answers.
  for (int i = 0; i < 2000 && slack.client_pings()[1] < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(slack.client_pings()[1], 3) << "the bot pings a quiet connection";
  EXPECT_EQ(slack.connections(), 1) << "a connection that answers the pings is kept";

  slack.push_silence();
  // Waits until the fake has really gone quiet; the socket stays open, so the bot gets no close to
  // react to and has only its pings to notice by.
  ASSERT_TRUE(slack.wait_silent(1));
  for (int i = 0; i < 2000 && slack.calls_of("apps.connections.open") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slack.calls_of("apps.connections.open"), 2u) << "the silent connection was never given up";
  slack.push_event(without(dm("x"), "user"), "Ev-after");
  EXPECT_TRUE(slack.wait_acks(1)) << "the new connection is read";
  EXPECT_TRUE(slack_status(*t.core).running);
}

TEST_F(SlackFixture, StartFailuresEndTheBotWithTheirSentence) {
  store_tokens();
  // Written straight into the secret store, because slack_set_tokens would refuse this token. It
  // stands for one that was good when stored and was withdrawn later.
  ASSERT_TRUE(secret_store_set("slack-bot-token", "xoxb-revoked"));
  ASSERT_TRUE(gateway_start(t.core, "slack"));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.error.has_value(); }));
  // There is no bot name in the status, since the call that gives it was the one refused, and the
  // WebSocket was not opened.
  EXPECT_EQ(slack_status(*t.core), (GatewayStatus{"slack", false, {}, "Slack rejected the token"}));
  EXPECT_EQ(slack.connections(), 0);
}

TEST(SlackTls, ACertificateOfAnotherAuthorityIsRefused) {
  TestPki pki;
  TestPki other;
  FakeSlack slack{pki};
  // The fake's certificate comes from one authority and the client trusts only the other. The
  // handshake fails before any request is written, so the token is not sent; the empty request
  // list at the end shows it.
  TrustOnly trust{other.ca_file};
  endpoint_override("slack", slack.api_url());
  auto checked = slack_bot_token_check(FakeSlack::kBotToken);
  ASSERT_FALSE(checked) << "a Web API of an untrusted authority was accepted";
  EXPECT_TRUE(slack.api_requests().empty());
}

// A whole conversation: pairing with "!pair" in a direct message, a direct message and a channel mention
// answered, an approval answered with "!approve", a dropped connection and the next message answered, a
// repeated event handled once, then "link_disabled".
TEST_F(SlackFixture, HoldsAConversationWithPairingAndAnApproval) {
  FakeModelServer model;
  // The permission mode "ask" is what makes write_file stop for an approval later in the
  // conversation.
  ASSERT_TRUE(agent_answering_bot(*t.core, model.openai_base_url(), &AppConfig::slack,
                                  [](AppConfig& config) { config.permission_mode = "ask"; }));
  slack.add_user("U1", "Ada Lovelace");
  store_tokens();
  ASSERT_TRUE(t.call("bot_start", {{"platform", "slack"}}));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.running; }));

  const std::string code = (*t.call("bot_pairing_code", {{"platform", "slack"}}))["code"];
  slack.push_event(dm("!pair " + code), "Ev-pair");
  ASSERT_EQ(slack.posts().wait("D1", 1).back(), "Paired. You can talk to Corvane here now. Send !help for commands.");

  // The model's reply is queued before the event that asks for it, so the run finds its answer
  // whenever it starts. The same order holds for the replies below.
  model.push(FakeReply::say("Hello from Ada"));
  slack.push_event(dm("Hi"), "Ev-hi");
  slack.push_event(dm("Hi"), "Ev-hi");  // delivered twice: handled once
  EXPECT_EQ(slack.posts().wait("D1", 2).back(), "Hello from Ada");

  model.push(FakeReply::say("Hello, channel"));
  slack.push_event(mention("<@UBOT> hello there"), "Ev-mention");
  EXPECT_EQ(slack.posts().wait("C1", 1).back(), "Hello, channel");

  const std::string note = (t.core->workspace_dir / "note.txt").string();
  // Two replies for one message: the first makes the tool call that has to wait, the second is the
  // closing text once the approved call has run.
  model.push(FakeReply::call("c1", "write_file", {{"path", note}, {"content", "approved"}}));
  model.push(FakeReply::say("Wrote it."));
  slack.push_event(dm("write the note"), "Ev-write");
  auto sent = slack.posts().wait("D1", 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].starts_with("Approval needed (write_file):\n") && sent[2].ends_with("Reply !approve or !deny")) << sent[2];
  slack.push_event(dm("!approve"), "Ev-approve");
  sent = slack.posts().wait("D1", 5);
  ASSERT_EQ(sent.size(), 5u);
  // Compared without order, because "!approve" is handled on its own task while the waiting run
  // goes on in another: either post may come first.
  EXPECT_EQ((std::multiset<std::string>(sent.begin() + 3, sent.end())), (std::multiset<std::string>{"Approved.", "Wrote it."}));
  // The six are the pairing, "Hi" twice, the mention, the request to write and the approval.
  EXPECT_EQ(slack.acks().size(), 6u) << "every envelope acknowledged, the repeat too";

  slack.push_drop();
  model.push(FakeReply::say("Still here"));
  slack.push_event(dm("after the drop"), "Ev-after");
  EXPECT_EQ(slack.posts().wait("D1", 6).back(), "Still here");
  // The six posts are the pairing's answer, the first reply, the approval question, "Approved.",
  // "Wrote it." and this one. A second answer to the repeated "Hi" would make seven.
  EXPECT_EQ(slack.posts().of("D1").size(), 6u) << "the repeated event was answered once";

  // This reason ends the bot with an error, whereas "refresh_requested" in the other tests leads
  // to a new connection.
  slack.push_disconnect("link_disabled");
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.error.has_value(); }));
  EXPECT_EQ(slack_status(*t.core), (GatewayStatus{"slack", false, "corvane", std::string(kSlackSocketModeOff)}));
  auto sessions = *t.call("sessions_list", Json::object());
  std::set<std::string> keys;
  for (const auto& s : sessions) keys.insert(s.value("originKey", std::string()));
  // The direct chat and the channel each have a session of their own, keyed by the kind of chat
  // and its id.
  EXPECT_TRUE(keys.contains("agent:main:slack:dm:D1") && keys.contains("agent:main:slack:group:C1")) << sessions;
  bool titled = false;
  for (const auto& s : sessions) titled |= s.value("title", std::string()).find("Ada Lovelace") != std::string::npos;
  EXPECT_TRUE(titled) << "the direct chat is named by the user's Slack name: " << sessions;
}

// Another program holds the database's write lock: every envelope is still acknowledged within Slack's
// three seconds (the acknowledgement never waits on the database), and each message is answered once
// the lock is given back.
TEST_F(SlackFixture, EveryEnvelopeIsAcknowledgedAtOnceWhileAnotherProgramHoldsTheDatabase) {
  FakeModelServer model;
  model.set_fallback(FakeReply::say("Answered after the lock"));
  // An ASSERT inside a helper ends the helper and not the test, so the failure has to be picked up
  // here.
  ASSERT_NO_FATAL_FAILURE(agent_answering_paired(model));
  store_tokens();
  ASSERT_TRUE(t.call("bot_start", {{"platform", "slack"}}));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.running; }));
  // One acknowledged event shows that the connection is being read before the lock is taken, so
  // the time measured below holds no part of the start.
  slack.push_event(without(dm("x"), "user"), "Ev-ready");
  ASSERT_TRUE(slack.wait_acks(1));

  auto other = sqlite_open((t.core->data_dir / "agent.db").string());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would take it with its first
  // write, and the bot could still write until then.
  ASSERT_TRUE(db_exec(other->raw, "BEGIN IMMEDIATE"));
  constexpr int kEnvelopes = 4;
  // A channel for each message makes four separate chats, D0 to D3, so each answer can be waited
  // for on its own.
  for (int i = 0; i < kEnvelopes; ++i)
    slack.push_event(with(dm(fmt::format("during the lock {}", i)), "channel", fmt::format("D{}", i)), fmt::format("Ev-lock-{}", i));
  slack.push_event(with(dm("a stranger's words", "U9"), "channel", "D9"), "Ev-stranger");
  // Six are expected: Ev-ready, the four messages and the stranger's. The limit of 2500 ms stays
  // below Slack's three seconds, and the printed number leaves Ev-ready out.
  EXPECT_TRUE(slack.wait_acks(2 + kEnvelopes, std::chrono::milliseconds(2500))) << slack.acks().size() - 1 << " acknowledged";
  // Acknowledged, so written where a kill does not lose them: the arrivals journal, while the database
  // cannot take them. The stranger's text is written nowhere.
  const std::string journaled = journal_text(t.core->data_dir);
  for (int i = 0; i < kEnvelopes; ++i)
    EXPECT_NE(journaled.find(fmt::format("during the lock {}", i)), std::string::npos) << journaled;
  EXPECT_EQ(journaled.find("stranger"), std::string::npos) << journaled;
  // Holds the lock for another second after the acknowledgements, so the messages have to outlast
  // a real wait and not just a short collision.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(db_exec(other->raw, "COMMIT"));
  for (int i = 0; i < kEnvelopes; ++i)
    EXPECT_EQ(slack.posts().wait(fmt::format("D{}", i), 1), std::vector<std::string>{"Answered after the lock"}) << i;
  // Four calls for four messages: none was answered twice, and the stranger's text did not reach
  // the model.
  EXPECT_EQ(model.call_count(), static_cast<std::size_t>(kEnvelopes));
  EXPECT_TRUE(wait_until([&] { return journal_text(t.core->data_dir).empty(); })) << "kept in the inbox, the entries are cleared";
}

// What a program killed after Slack had the acknowledgement left in the arrivals journal is answered by
// the next start, once: not an entry whose message was answered already, nor one older than the week the
// inbox remembers answered ids.
TEST_F(SlackFixture, AMessageLeftInTheArrivalsJournalIsAnsweredOnceByTheNextStart) {
  FakeModelServer model;
  model.set_fallback(FakeReply::say("Answered after the restart"));
  ASSERT_NO_FATAL_FAILURE(agent_answering_paired(model));
  // Builds an entry as a killed program would have left it. The key has the form platform, chat,
  // message id: left("D3", "answered", ...) gives "slack:D3:c-answered", the same key that is
  // marked as done below. If the two differed, the answered message would look new.
  auto left = [](std::string chat, std::string text, std::int64_t at) {
    BotMessage m{.platform = "slack", .chat_id = chat, .user_id = "U1", .user_name = "Ada", .text = text,
                 .message_id = "c-" + text, .is_direct = true};
    return ArrivalEntry{fmt::format("slack:{}:c-{}", chat, text), "slack", bot_message_record(m), at};
  };
  // Adding the key and then marking it done leaves the inbox as it is after an answered message.
  // The record itself is empty, since the key is what a repeat is recognised by.
  ASSERT_TRUE(db_gateway_inbox_add(*t.core->db, "slack:D3:c-answered", "slack", "", now_ms(), std::nullopt));
  ASSERT_TRUE(db_gateway_inbox_done(*t.core->db, "slack:D3:c-answered"));
  {
    // The inner scope closes this journal before the bot starts and opens the same file itself.
    ArrivalJournal earlier(t.core->data_dir / "chat-arrivals");
    ASSERT_TRUE(earlier.append(left("D1", "left", now_ms())));
    // Eight days back, one more than the week that answered ids are remembered. Past that, the
    // inbox could no longer tell whether the message had been answered.
    ASSERT_TRUE(earlier.append(left("D2", "stale", now_ms() - 8LL * 24 * 3600 * 1000)));
    ASSERT_TRUE(earlier.append(left("D3", "answered", now_ms())));
  }
  store_tokens();
  ASSERT_TRUE(t.call("bot_start", {{"platform", "slack"}}));
  EXPECT_EQ(slack.posts().wait("D1", 1), std::vector<std::string>{"Answered after the restart"});
  // That nothing was posted cannot be waited for, so the bot gets half a second in which a wrong
  // answer could appear; the short waits below then just read what is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(slack.posts().wait("D2", 1, std::chrono::milliseconds(10)).empty());
  EXPECT_TRUE(slack.posts().wait("D3", 1, std::chrono::milliseconds(10)).empty());
  // One call in all, for D1. The stale and the answered entry must not even reach the model, and
  // the empty journal checked next shows that entries passed over are cleared too.
  EXPECT_EQ(model.call_count(), 1u);
  EXPECT_TRUE(wait_until([&] { return journal_text(t.core->data_dir).empty(); }));
}
