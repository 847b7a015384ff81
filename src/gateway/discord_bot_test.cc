// The Discord bot: recognising messages for the bot, the gateway session against a fake gateway and REST
// API over TLS (Hello, Identify, heartbeats and their acknowledgements, dispatches, resumes after drops and
// silences, refused resumes, close codes), and a whole conversation with pairing and an approval through
// the common handler and a scripted model.
#include "gateway/discord_bot.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agents/agents.h"
#include "gateway/bot_address.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/bot_reconnect.h"
#include "gateway/discord_rest.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "platform/websocket.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_chat_sockets.h"
#include "support/fake_model_server.h"
#include "support/peer_programs.h"
#include "support/test_core.h"

namespace {
Json author(std::string id = "42", Json bot = nullptr) {
  Json a{{"id", std::move(id)}, {"username", "ada"}};
  if (!bot.is_null()) a["bot"] = std::move(bot);
  return a;
}

// A message whose id follows from its text: different texts are different messages, as Discord sees them
// (a message delivered again carries its first id).
Json message(std::string content, Json guild = nullptr, Json who = author()) {
  const std::string id = "m:" + content;
  Json d{{"author", std::move(who)}, {"channel_id", "555"}, {"content", std::move(content)}, {"id", id}};
  if (!guild.is_null()) d["guild_id"] = std::move(guild);
  return d;
}

const GatewayStatus& discord_status(AppCore& core) {
  static thread_local GatewayStatus status;
  status = gateway_status_list(core)[1];
  return status;
}

bool status_wait(AppCore& core, const std::function<bool(const GatewayStatus&)>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done(gateway_status_list(core)[1])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool registered(AppCore& core) { return (*core.gateway.lock())->bots.contains("discord"); }

bool unregistered_wait(AppCore& core) {
  for (int i = 0; i < 1000 && registered(core); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !registered(core);
}

// Every frame of one opcode the fake received, in order.
std::vector<std::pair<int, Json>> ops(const FakeDiscord& fake, int op) {
  std::vector<std::pair<int, Json>> out;
  for (auto& [connection, frame] : fake.frames())
    if (frame.is_object() && frame.value("op", -1) == op) out.emplace_back(connection, frame);
  return out;
}
}  // namespace

TEST(DiscordMessageParse, KeepsMessagesForTheBotAndDropsTheRest) {
  struct Case {
    std::string name;
    Json d;
    std::optional<std::string> text;
    bool direct = true;
  };
  const Case cases[] = {
      {"server mention, both forms", message("<@123> hello <@!123>", "g1"), "hello", false},
      {"server message without a mention", message("hello", "g1"), std::nullopt},
      {"mention of someone else", message("<@999> hello", "g1"), std::nullopt},
      {"server message that is only a mention", message(" <@123> ", "g1"), std::nullopt},
      {"direct message keeps mentions", message("<@123> hello <@!123>"), "<@123> hello <@!123>"},
      {"guild_id null is direct", message("hi", Json(nullptr)), "hi"},
      {"direct message of spaces", message("   "), std::nullopt},
      {"author is a bot", message("hi", nullptr, author("42", true)), std::nullopt},
      {"author bot false goes on", message("hi", nullptr, author("42", false)), "hi"},
      {"no author", Json{{"channel_id", "555"}, {"content", "hi"}}, std::nullopt},
      {"content not a string", Json{{"author", author()}, {"channel_id", "555"}, {"content", 5}}, std::nullopt},
      {"author id not a string", message("hi", nullptr, Json{{"id", 42}}), std::nullopt},
      {"channel id missing", Json{{"author", author()}, {"content", "hi"}}, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
      // Only the bot's whole id is its mention.
      {"mention of a longer id", message("<@1234> hello", "g1"), std::nullopt},
      {"mention of a shorter id", message("<@12> hello <@!12>", "g1"), std::nullopt},
      {"role mention with the same number", message("<@&123> hello", "g1"), std::nullopt},
      {"own mention beside a longer id", message("<@123> hi <@1234>", "g1"), "hi <@1234>", false},
      // A command that names another bot is that bot's; one naming this bot, or none, is this bot's.
      {"command for another bot", message("/stop@weather_bot"), std::nullopt},
      {"unknown command for another bot", message("<@123> /forecast@weather_bot Paris", "g1"), std::nullopt},
      {"command naming this bot", message("/stop@Corvane_Discord"), "/stop@Corvane_Discord"},
      {"command naming nobody", message("/stop"), "/stop"},
      {"not a command", message("mail me@weather_bot"), "mail me@weather_bot"},
  };
  for (const Case& c : cases) {
    auto got = discord_message_parse(c.d, "123", "corvane_discord");
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.text) << c.name;
    EXPECT_EQ(got->is_direct, c.direct) << c.name;
    EXPECT_EQ(got->chat_title, c.direct ? "ada" : "#555") << c.name;
  }
  auto full = discord_message_parse(message("hi"), "123", "corvane_discord");
  EXPECT_EQ(*full, (BotMessage{"discord", "555", "ada", "42", "ada", "hi", "m:hi", true}));
  EXPECT_FALSE(discord_message_parse(message("<@> hi", "g1"), "", "")) << "no bot id: no server message is for the bot";
  Json nameless = message("hi");
  nameless["author"] = Json{{"id", "42"}};
  nameless.erase("id");
  auto got = discord_message_parse(nameless, "123", "corvane_discord");
  EXPECT_EQ(got->user_name, "");
  EXPECT_EQ(got->message_id, "");
}

TEST(DiscordText, RemovesEveryOccurrenceInOrderAndReadsTheHeartbeat) {
  EXPECT_EQ(text_remove_all("<@1>a<@!1>b<@1>", {"<@1>", "<@!1>"}), "ab");
  EXPECT_EQ(text_remove_all("<@<@1>1>", {"<@1>"}), "<@1>") << "one pass per needle";
  EXPECT_EQ(text_remove_all("abc", {"", "x"}), "abc");
  struct Case {
    Json d;
    std::int64_t ms;
  };
  const Case cases[] = {{{{"heartbeat_interval", 45000}}, 45000},
                        {Json::object(), kDiscordDefaultHeartbeatMs},
                        {{{"heartbeat_interval", 41.5}}, kDiscordDefaultHeartbeatMs},
                        {{{"heartbeat_interval", -5}}, kDiscordDefaultHeartbeatMs},
                        {{{"heartbeat_interval", 0}}, kDiscordDefaultHeartbeatMs},
                        {{{"heartbeat_interval", "45000"}}, kDiscordDefaultHeartbeatMs},
                        {{{"heartbeat_interval", 1e300}}, kDiscordDefaultHeartbeatMs},
                        {{{"heartbeat_interval", 9223372036854775807LL}}, kDiscordDefaultHeartbeatMs},
                        {nullptr, kDiscordDefaultHeartbeatMs}};
  for (const Case& c : cases) EXPECT_EQ(discord_heartbeat_ms(c.d), c.ms) << c.d.dump();
}

TEST(BotReconnect, DoublesUpToAMinuteAndStartsAgainAfterAWorkingConnection) {
  std::vector<std::int64_t> waits;
  for (std::int64_t delay = 1; waits.size() < 10; delay = bot_reconnect_next(delay)) waits.push_back(delay);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));

  BotReconnectDelay delay;
  waits.clear();
  for (int i = 0; i < 8; ++i) waits.push_back(delay.after(false));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60})) << "failed connections back off";
  EXPECT_EQ(delay.after(true), 1) << "a connection that worked starts the waits again";
  EXPECT_EQ(delay.after(false), 2);
  EXPECT_EQ(delay.after(true), 1);
  EXPECT_EQ(delay.after(true), 1) << "routine reconnects of working connections never grow the wait";
}

TEST(BotAddress, CommandsNamingAnotherBot) {
  struct Case {
    std::string text;
    bool other;
  };
  const Case cases[] = {
      {"/stop@weather_bot", true},
      {"  /Forecast@weather_bot Paris", true},
      {"/stop@corvane_bot_helper", true},
      {"/stop@corvane", true},
      {"/stop@corvane_bot", false},
      {"/STOP@Corvane_Bot now", false},
      {"/stop@@corvane_bot", false},
      {"/stop@", false},
      {"/stop", false},
      {"/stop\u2003@weather_bot", false},
      {"hello @weather_bot", false},
      {"/st-op@weather_bot", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bot_command_for_another(c.text, "corvane_bot"), c.other) << c.text;
  EXPECT_TRUE(bot_command_for_another("/stop@corvane_bot", "")) << "a bot without a name takes no named command";
  EXPECT_FALSE(bot_command_for_another("/stop", ""));
}

struct DiscordGateway : ::testing::Test {
  TestPki pki;
  TrustOnly trust{pki.ca_file};
  TestCore t;
  FakeDiscord discord{pki};

  void SetUp() override {
    endpoint_override("discord", discord.rest_url());
    endpoint_override("discord-gateway", discord.gateway_url());
    bot_reconnect_unit_set(std::chrono::milliseconds(20));
    ASSERT_TRUE(secret_store_set("discord-bot-token", FakeDiscord::kToken));
  }
  void TearDown() override {
    gateway_stop(*t.core, "discord");
    EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
    bot_reconnect_unit_set(std::chrono::seconds(1));
    secret_store_delete("discord-bot-token");
  }
};

TEST_F(DiscordGateway, IdentifiesBeatsAndResumesOrIdentifiesAsDiscordAllows) {
  discord.set_hello({{"heartbeat_interval", 1000}});
  ASSERT_TRUE(gateway_start(t.core, "discord"));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.running; }));
  EXPECT_EQ(discord_status(*t.core), (GatewayStatus{"discord", true, FakeDiscord::kBotName, {}}));
  ASSERT_TRUE(discord.wait_identified(1));
  const Json identify = ops(discord, 2).front().second;
  EXPECT_EQ(identify, (Json{{"op", 2},
                            {"d", {{"token", FakeDiscord::kToken},
                                   {"intents", 37377},
                                   {"properties", {{"os", "linux"}, {"browser", "kestrova-agent"}, {"device", "kestrova-agent"}}}}}}));

  // The first heartbeat carries the READY's sequence number (1); a later dispatch's number follows.
  auto beat = discord.wait_op(1, 1);
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["d"], 1) << *beat;
  discord.push_frame(Json{{"op", 0}, {"s", 42}, {"t", "GUILD_CREATE"}, {"d", Json::object()}});
  discord.push_frame(Json{{"op", 1}, {"d", nullptr}});  // a requested heartbeat
  // Frames the bot must pass over: not JSON, unknown and odd opcodes, binary-looking text.
  for (const char* junk : {"not json", "{\"op\":", "[1,2]", R"({"op":99})", R"({"op":-1})", R"({"op":"10"})",
                           R"({"s":"x"})", R"({"op":10.5})", R"({"op":0,"t":"MESSAGE_CREATE"})"})
    discord.push_raw(junk);
  for (int i = 0; i < 500; ++i) {
    auto beats = ops(discord, 1);
    if (!beats.empty() && beats.back().second["d"] == 42) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ops(discord, 1).back().second["d"], 42) << "a dispatch's sequence number is carried";
  EXPECT_TRUE(discord_status(*t.core).running) << "odd frames are passed over";

  // Every way of losing the connection that Discord lets the session survive is followed by a resume at
  // READY's resume address, with the session id and the last sequence number; every way that ends the
  // session by a fresh Identify at the main address.
  struct Loss {
    std::string name;
    std::function<void()> cause;
    bool resumes;
  };
  const Loss losses[] = {
      {"op 7", [&] { discord.push_frame(Json{{"op", 7}, {"d", nullptr}}); }, true},
      {"op 9, resumable", [&] { discord.push_frame(Json{{"op", 9}, {"d", true}}); }, true},
      {"close 4000", [&] { discord.push_close(4000); }, true},
      {"dropped", [&] { discord.push_drop(); }, true},
      {"op 9, not resumable", [&] { discord.push_frame(Json{{"op", 9}, {"d", false}}); }, false},
      {"close 4009", [&] { discord.push_close(4009); }, false},
      {"close 4007", [&] { discord.push_close(4007); }, false},
      {"close 4012", [&] { discord.push_close(4012); }, false},
  };
  int identified = 1, resumed = 0;
  for (const Loss& loss : losses) {
    const int before = discord.connections();
    const std::string session = fmt::format("session-{}", identified);
    loss.cause();
    if (loss.resumes) {
      ASSERT_TRUE(discord.wait_resumed(++resumed)) << loss.name;
      auto resume = ops(discord, 6).back();
      EXPECT_EQ(resume.second["d"]["session_id"], session) << loss.name;
      EXPECT_EQ(resume.second["d"]["token"], FakeDiscord::kToken) << loss.name;
      EXPECT_TRUE(resume.second["d"]["seq"].is_number_integer()) << loss.name << ": " << resume.second;
      EXPECT_TRUE(discord.targets().at(resume.first - 1).starts_with("/resume/?v=10&encoding=json")) << loss.name;
    } else {
      ASSERT_TRUE(discord.wait_identified(++identified)) << loss.name;
      EXPECT_EQ(discord.targets().back(), "/?v=10&encoding=json") << loss.name;
    }
    EXPECT_EQ(discord.connections(), before + 1) << loss.name;
    EXPECT_EQ(ops(discord, 2).size(), static_cast<std::size_t>(identified)) << loss.name;
  }
  // A fresh session's heartbeats start from its own READY again.
  auto fresh = discord.wait_op(1, discord.connections());
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["d"], 1);

  // A resume the gateway refuses (it forgot the session) is followed by a fresh Identify.
  discord.forget_sessions();
  discord.push_drop();
  ASSERT_TRUE(discord.wait_identified(++identified));
  EXPECT_EQ(ops(discord, 6).size(), static_cast<std::size_t>(resumed + 1)) << "the refused resume was tried first";
  EXPECT_TRUE(registered(*t.core));
  EXPECT_TRUE(discord_status(*t.core).running) << "reconnects publish nothing";

  // A stop closes the connection and ends the task.
  gateway_stop(*t.core, "discord");
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(5)));
  EXPECT_EQ(discord_status(*t.core), (GatewayStatus{"discord", false, {}, {}}));
}

// Messages sent while the bot is away reach it: a gateway that stops answering (no heartbeat ACK) counts
// as gone at the next heartbeat, and the bot resumes the session, so what was sent meanwhile is replayed
// and answered; so it is after a dropped connection.
TEST_F(DiscordGateway, MessagesSentWhileTheConnectionIsDeadAreAnsweredAfterTheResume) {
  FakeModelServer model;
  ASSERT_TRUE(agent_answering_bot(*t.core, model.openai_base_url(), &AppConfig::discord));
  ASSERT_TRUE(db_gateway_allow_upsert(*t.core->db, "discord", "42", "ada"));
  model.set_fallback(FakeReply::say("answered"));
  discord.set_hello({{"heartbeat_interval", 300}});
  ASSERT_TRUE(gateway_start(t.core, "discord"));
  ASSERT_TRUE(discord.wait_identified(1));

  discord.push_silence();
  ASSERT_TRUE(discord.wait_silent(1));
  discord.push_message(message("sent while the gateway was silent"));
  ASSERT_TRUE(discord.wait_resumed(1)) << "the silent connection was never given up";
  EXPECT_EQ(discord.posts().wait("555", 1), std::vector<std::string>{"answered"});

  // A dropped connection, with the bot's reconnect wait long enough for a message to be sent in the gap.
  bot_reconnect_unit_set(std::chrono::milliseconds(500));
  discord.push_drop();
  ASSERT_TRUE(discord.wait_ended(2));
  discord.push_message(message("sent while the bot was away"));
  ASSERT_TRUE(discord.wait_resumed(2));
  EXPECT_EQ(discord.posts().wait("555", 2), (std::vector<std::string>{"answered", "answered"}));
  EXPECT_EQ(ops(discord, 2).size(), 1u) << "one session all along";
}

// A connection that delivered events counts as working however soon it ends (before any heartbeat was
// answered here): the gateway's routine reconnect requests never grow the wait. One that ends before it
// delivered anything does.
TEST_F(DiscordGateway, ConnectionsThatDeliveredEventsKeepTheShortestWait) {
  ASSERT_TRUE(gateway_start(t.core, "discord"));
  ASSERT_TRUE(discord.wait_identified(1));
  bot_reconnect_waits_clear();
  for (int round = 0; round < 3; ++round) {
    discord.push_frame(Json{{"op", 0}, {"s", 100 + round}, {"t", "GUILD_CREATE"}, {"d", Json::object()}});
    discord.push_frame(Json{{"op", 7}, {"d", nullptr}});
    ASSERT_TRUE(discord.wait_resumed(round + 1)) << round;
  }
  EXPECT_EQ(bot_reconnect_waits_seen(), (std::vector<std::int64_t>{1, 1, 1}));
}

// The gateway's resume address is used only when it is an address of the gateway's kind.
TEST_F(DiscordGateway, TheResumeAddressMustBeOfTheGatewaysKind) {
  const std::string base = discord.gateway_url();  // wss://127.0.0.1:port
  EXPECT_EQ(discord_resume_url(base + "/resume/"), base + "/resume");
  EXPECT_EQ(discord_resume_url("wss://gateway-us-east1-b.example"), "wss://gateway-us-east1-b.example");
  for (const std::string bad : {"", "wss://", "ws://127.0.0.1:1", "http://127.0.0.1:1", "wss://a/?x=1", "wss://a/#f", "wss://a b"})
    EXPECT_EQ(discord_resume_url(bad), "") << bad;
}

TEST_F(DiscordGateway, CloseCodesThatEndTheBot) {
  struct Case {
    std::uint16_t code;
    std::string_view error;
  };
  // Each code once with the closing handshake, and once from a server that resets the connection right
  // after its close frame (the bot's answer to the close then fails): the code counts all the same.
  const Case cases[] = {{4004, kDiscordRejectedToken}, {4013, kDiscordIntentOff}, {4014, kDiscordIntentOff}};
  int identified = 0;
  for (int round = 0; round < 6; ++round) {
    const Case& c = cases[round % 3];
    const bool reset = round >= 3;
    ASSERT_TRUE(gateway_start(t.core, "discord"));
    ASSERT_TRUE(discord.wait_identified(++identified)) << c.code;
    if (reset) discord.push_close_reset(c.code);
    else discord.push_close(c.code);
    ASSERT_TRUE(status_wait(*t.core, [&](const GatewayStatus& s) { return !s.running && s.error; }))
        << c.code << (reset ? " then a reset" : "");
    EXPECT_EQ(discord_status(*t.core), (GatewayStatus{"discord", false, FakeDiscord::kBotName, std::string(c.error)}));
    EXPECT_TRUE(unregistered_wait(*t.core)) << "an ended task leaves the registry";
    gateway_status_set(*t.core, GatewayStatus{"discord", false, {}, {}});
  }

  // A token the REST API refuses ends the bot before any connection.
  const int before = discord.connections();
  ASSERT_TRUE(secret_store_set("discord-bot-token", "wrong"));
  ASSERT_TRUE(gateway_start(t.core, "discord"));
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.error.has_value(); }));
  EXPECT_EQ(discord_status(*t.core), (GatewayStatus{"discord", false, {}, std::string(kDiscordRejectedToken)}));
  EXPECT_EQ(discord.connections(), before);
}

TEST_F(DiscordGateway, AStopDuringTheReconnectWaitEndsTheTask) {
  bot_reconnect_unit_set(std::chrono::minutes(10));
  ASSERT_TRUE(gateway_start(t.core, "discord"));
  ASSERT_TRUE(discord.wait_identified(1));
  discord.push_drop();
  for (int i = 0; i < 500 && discord.connections() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gateway_stop(*t.core, "discord");
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(5))) << "the ten-minute wait was not cut short";
  EXPECT_EQ(discord.connections(), 1);
}

TEST(DiscordTls, ACertificateOfAnotherAuthorityIsRefused) {
  TestPki pki;
  TestPki other;
  FakeDiscord discord{pki};
  TrustOnly trust{other.ca_file};
  endpoint_override("discord", discord.rest_url());
  auto me = discord_get_me(FakeDiscord::kToken);
  ASSERT_FALSE(me) << "the REST API of an untrusted authority was accepted";
  auto ws = ws_connect(discord.gateway_url() + "/?v=10&encoding=json", WsOptions{});
  ASSERT_FALSE(ws) << "the gateway of an untrusted authority was accepted";
  EXPECT_TRUE(ops(discord, 2).empty());
}

// A token that could not be checked is not called a bad token: the user would throw a good one away.
TEST_F(DiscordGateway, SettingATokenTellsARefusalFromDiscordNotReached) {
  secret_store_delete("discord-bot-token");
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("https://127.0.0.1:{}", free_port()), "NETWORK_ERROR"},  // nothing listens there
      {discord.rest_url(), "INVALID_BOT_TOKEN"},                            // the fake knows only its own token
  };
  for (const auto& [url, code] : cases) {
    endpoint_override("discord", url);
    auto answer = t.call("bot_set_token", {{"platform", "discord"}, {"token", "not-the-token"}});
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error()["code"], code) << url;
    EXPECT_FALSE(secret_store_has("discord-bot-token")) << url;
  }
  endpoint_override("discord", discord.rest_url());
}

// A whole conversation: pairing in a direct message, a direct message and a channel mention answered, an
// approval answered in the chat, a dropped connection resumed and the next message answered, then 4004.
TEST_F(DiscordGateway, HoldsAConversationWithPairingAndAnApproval) {
  FakeModelServer model;
  ASSERT_TRUE(agent_answering_bot(*t.core, model.openai_base_url(), &AppConfig::discord,
                                  [](AppConfig& config) { config.permission_mode = "ask"; }));
  secret_store_delete("discord-bot-token");
  ASSERT_TRUE(t.call("bot_set_token", {{"platform", "discord"}, {"token", std::string(" ") + FakeDiscord::kToken + "\n"}}));
  ASSERT_TRUE(t.call("bot_start", {{"platform", "discord"}}));
  ASSERT_TRUE(discord.wait_identified(1));

  const std::string dm = "555";
  const std::string code = (*t.call("bot_pairing_code", {{"platform", "discord"}}))["code"];
  discord.push_message(message("/pair " + code));
  ASSERT_EQ(discord.posts().wait(dm, 1).back(), "Paired. You can talk to Corvane here now. Send /help for commands.");

  model.push(FakeReply::say("Hello from Ada"));
  discord.push_message(message("Hi"));
  EXPECT_EQ(discord.posts().wait(dm, 2).back(), "Hello from Ada");

  model.push(FakeReply::say("Hello, channel"));
  Json mention = message("<@900> hello there", "g1");
  mention["channel_id"] = "777";
  discord.push_message(mention);
  EXPECT_EQ(discord.posts().wait("777", 1).back(), "Hello, channel");
  const std::string asked = json_dump(model.calls().back().body["messages"].back());
  EXPECT_TRUE(asked.find("hello there") != std::string::npos && asked.find("<@900>") == std::string::npos) << asked;

  const std::string note = (t.core->workspace_dir / "note.txt").string();
  model.push(FakeReply::call("c1", "write_file", {{"path", note}, {"content", "approved"}}));
  model.push(FakeReply::say("Wrote it."));
  discord.push_message(message("write the note"));
  auto sent = discord.posts().wait(dm, 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].starts_with("Approval needed (write_file):\n") && sent[2].ends_with("Reply /approve or /deny")) << sent[2];
  discord.push_message(message("/approve"));
  sent = discord.posts().wait(dm, 5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ((std::multiset<std::string>(sent.begin() + 3, sent.end())), (std::multiset<std::string>{"Approved.", "Wrote it."}));

  discord.push_drop();
  ASSERT_TRUE(discord.wait_resumed(1));
  model.push(FakeReply::say("Still here"));
  discord.push_message(message("after the drop"));
  EXPECT_EQ(discord.posts().wait(dm, 6).back(), "Still here");

  discord.push_close(4004);
  ASSERT_TRUE(status_wait(*t.core, [](const GatewayStatus& s) { return s.error.has_value(); }));
  EXPECT_EQ(discord_status(*t.core), (GatewayStatus{"discord", false, FakeDiscord::kBotName, std::string(kDiscordRejectedToken)}));
  auto sessions = *t.call("sessions_list", Json::object());
  std::set<std::string> origins;
  for (const auto& s : sessions) origins.insert(s.value("originKey", std::string()));
  EXPECT_TRUE(origins.contains("agent:main:discord:dm:555") && origins.contains("agent:main:discord:group:777")) << sessions;
}
