/*
 * Checks the Signal bot on two levels. The first two tests call the parser, the recipient check
 * and the timestamp list directly, with tables of cases. The others run the whole bot against a
 * fake signal-cli and a scripted model: a test scripts the fake, cues incoming envelopes, and then
 * reads the requests the fake recorded, the published status and the state of the process. Since
 * the bot works in its own task, these tests wait for a condition, or for a fixed time where
 * nothing is expected to happen.
 */
#include "gateway/signal_bot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agents/agents.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/gateway_send.h"
#include "platform/task.h"
#include "signal/signal_daemon.h"
#include "storage/settings_store.h"
#include "support/fake_model_server.h"
#include "support/fake_signal.h"
#include "support/process_probe.h"
#include "support/test_core.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The linked account's own number; a sync message counts as a note to self when its destination
// equals it.
const std::string kNumber = "+15550000001";
// 36 characters of hex digits and dashes, so it also serves as a valid recipient in the send test.
const std::string kUuid = "0a1b2c3d-0000-4000-8000-00000000abcd";

Json receive(Json envelope) { return {{"method", "receive"}, {"params", {{"envelope", std::move(envelope)}}}}; }

// An envelope from another person. Its own timestamp of 7 shows up in a message id only when
// `data` has no timestamp.
Json direct(Json data) {
  return {{"sourceNumber", "+15550000002"}, {"sourceUuid", kUuid}, {"sourceName", "Bob"}, {"timestamp", 7},
          {"dataMessage", std::move(data)}};
}

// An envelope for something the user sent from another device. Whether it really is a note to self
// depends on the destination the caller puts into `sent`.
Json note_to_self(Json sent) {
  return {{"sourceNumber", kNumber}, {"sourceUuid", "me-uuid"}, {"sourceName", "Ada"}, {"syncMessage", {{"sentMessage", std::move(sent)}}}};
}

// Relies on Signal being the fourth entry of the status list; a change in the order of the
// platforms breaks it.
GatewayStatus signal_status_of(AppCore& core) { return gateway_status_list(core)[3]; }

// The "send" requests the fake received, as (recipient or "self", message).
std::vector<std::pair<std::string, std::string>> sends(const FakeSignal& fake) {
  // Requests other than "send" are left out, so indexes and counts in the tests refer to sent
  // messages alone.
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& request : fake.requests()) {
    if (request["method"] != "send") continue;
    const Json& params = request["params"];
    out.emplace_back(params.contains("noteToSelf") ? "self" : params["recipient"][0].get<std::string>(),
                     params["message"].get<std::string>());
  }
  return out;
}
}  // namespace

// Each row pairs a notification with the message it must become, or with nothing when it must be
// skipped.
TEST(SignalNotificationMessage, MapsDirectAndNoteToSelfMessages) {
  struct Case {
    std::string name;
    Json notification;
    std::optional<BotMessage> expected;
  };
  // The fields in order: platform, chat id, chat title, user id, user name, text, message id,
  // direct. The number names the chat while the account id names the user.
  const BotMessage hello{"signal", "+15550000002", "Bob", kUuid, "Bob", "hello", kUuid + ":42", true};
  Json no_number = direct({{"message", "hi"}, {"timestamp", 3}});
  no_number.erase("sourceNumber");
  // Without a leading plus sign "source" is not taken for a number, so the account id has to name
  // the chat as well.
  no_number["source"] = "not-a-number";
  // Copied after the number was removed, so neither name nor number is left and the account id is
  // displayed too.
  Json no_name = no_number;
  no_name.erase("sourceName");
  // Neither the data nor the envelope has a time now, so the message id ends in 0.
  Json no_stamps = direct({{"message", "hi"}});
  no_stamps.erase("timestamp");
  const std::vector<Case> cases = {
      {"direct message", receive(direct({{"message", "  hello \n"}, {"timestamp", 42}})), hello},
      {"no number: the account id names the chat", receive(no_number),
       BotMessage{"signal", kUuid, "Bob", kUuid, "Bob", "hi", kUuid + ":3", true}},
      {"no name either", receive(no_name), BotMessage{"signal", kUuid, kUuid, kUuid, kUuid, "hi", kUuid + ":3", true}},
      {"envelope timestamp", receive(direct({{"message", "hi"}})),
       BotMessage{"signal", "+15550000002", "Bob", kUuid, "Bob", "hi", kUuid + ":7", true}},
      {"no timestamp at all", receive(no_stamps),
       BotMessage{"signal", "+15550000002", "Bob", kUuid, "Bob", "hi", kUuid + ":0", true}},
      {"white space only", receive(direct({{"message", "   "}, {"timestamp", 1}})),
       BotMessage{"signal", "+15550000002", "Bob", kUuid, "Bob", "", kUuid + ":1", true}},
      {"group (v1)", receive(direct({{"message", "hi"}, {"groupInfo", Json::object()}})), std::nullopt},
      {"group (v2)", receive(direct({{"message", "hi"}, {"groupV2", Json::object()}})), std::nullopt},
      {"no text", receive(direct({{"timestamp", 1}})), std::nullopt},
      {"empty text", receive(direct({{"message", ""}})), std::nullopt},
      {"another method", {{"method", "other"}, {"params", {{"envelope", direct({{"message", "hi"}})}}}}, std::nullopt},
      {"no envelope", {{"method", "receive"}, {"params", Json::object()}}, std::nullopt},
      {"no sender", receive({{"dataMessage", {{"message", "hi"}}}}), std::nullopt},
      {"neither data nor sent", receive({{"sourceNumber", "+1555"}, {"typingMessage", Json::object()}}), std::nullopt},
      {"note to self", receive(note_to_self({{"message", " plan the day "}, {"timestamp", 99}, {"destinationNumber", kNumber}})),
       BotMessage{"signal", "self", "Note to Self", "me-uuid", "Ada (you)", "plan the day", "self:99", true}},
      {"note to self by account id",
       receive(note_to_self({{"message", "x"}, {"timestamp", 5}, {"destinationUuid", "me-uuid"}})),
       BotMessage{"signal", "self", "Note to Self", "me-uuid", "Ada (you)", "x", "self:5", true}},
      {"the bot's own reply", receive(note_to_self({{"message", "x"}, {"timestamp", 1000}, {"destinationNumber", kNumber}})),
       std::nullopt},
      {"sent to someone else", receive(note_to_self({{"message", "x"}, {"timestamp", 5}, {"destinationNumber", "+1999"}})),
       std::nullopt},
      {"sent to a group", receive(note_to_self({{"message", "x"}, {"destinationNumber", kNumber}, {"groupV2", Json::object()}})),
       std::nullopt},
  };
  // 1000 is passed as the bot's own timestamp in every row, but only the row about its own reply
  // carries it. That row has the user's own number as destination, so the timestamp alone causes
  // the skip.
  for (const Case& c : cases) EXPECT_EQ(signal_notification_message(c.notification, {1000}), c.expected) << c.name;
}

TEST(SignalSend, RecipientsAndTimestamps) {
  struct Case {
    std::string chat;
    bool accepted;
  };
  // "+1234" and "+123" sit on either side of the four-digit minimum; spaces or letters after the
  // plus sign are refused.
  const Case cases[] = {{"self", true},        {"+1234", true},  {kUuid, true},     {"+123", false},
                        {"+1 555 0000", false}, {"group.abc", false}, {"", false}, {"+12a45", false}};
  for (const Case& c : cases) EXPECT_EQ(signal_send_params(c.chat, "m").has_value(), c.accepted) << c.chat;
  EXPECT_EQ(*signal_send_params("self", "m"), (Json{{"message", "m"}, {"noteToSelf", true}}));
  EXPECT_EQ(*signal_send_params("+1234", "m"), (Json{{"message", "m"}, {"recipient", {"+1234"}}}));

  // The list is shared by the whole process. 205 additions exceed the limit of 200, so anything
  // added earlier is pushed out as well and the result does not depend on the order of the tests:
  // 0 to 4 fall out, 5 to 204 stay.
  for (int i = 0; i < 205; ++i) signal_sent_timestamp_add(i);
  auto kept = signal_sent_timestamps();
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), 5);
  EXPECT_EQ(kept.back(), 204);
}

// The Signal bot against the signal-cli stand-in and a scripted model.
struct SignalConversation : ::testing::Test {
  // Must be declared before `fake`, whose installation goes into this core's data directory.
  TestCore t;
  FakeModelServer model;
  // echo_self makes the fake return messages sent to Note to Self as sync messages, which is what
  // would start a loop if the bot answered itself.
  FakeSignal fake = FakeSignal::install(t.core->data_dir, {{"echo_self", true}, {"account", kNumber}});

  void SetUp() override {
    ASSERT_TRUE(agent_answering_bot(*t.core, model.openai_base_url(), &AppConfig::signal));
  }
  // The tasks must be idle before the members are destroyed, because the bot task works on the
  // core. Stopping the bot and the daemon first is what lets that wait end.
  void TearDown() override {
    (void)t.call("bot_stop", {{"platform", "signal"}});
    signal_daemon_stop();
    EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(15)));
  }
  // Goes through the two link commands and leaves the account saved in the settings. A failed
  // ASSERT in here returns from this helper only, not from the test that called it.
  void link() {
    fake.script({{"echo_self", true}, {"account", kNumber},
                 {"replies", {{"startLink", {{"result", {{"deviceLinkUri", "sgnl://linkdevice?uuid=abc&pub_key=x"}}}}},
                              {"finishLink", {{"result", {{"number", kNumber}}}}}}}});
    auto uri = t.call("signal_link_start");
    ASSERT_TRUE(uri) << uri.error().dump();
    EXPECT_EQ(*uri, "sgnl://linkdevice?uuid=abc&pub_key=x");
    // Read before the finish command, which ends this process.
    const pid_t linking = fake.pid();
    // The spaces and the line break check the trimming: the request recorded below must hold the
    // bare link.
    auto linked = t.call("signal_link_finish", {{"uri", "  sgnl://linkdevice?uuid=abc&pub_key=x\n"}});
    ASSERT_TRUE(linked) << linked.error().dump();
    EXPECT_EQ(json_dump(*linked), R"({"account":"+15550000001"})");
    EXPECT_FALSE(process_alive(linking)) << "no signal-cli remains after the link";
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u) << "startLink and finishLink go to the same process";
    EXPECT_EQ(requests[1]["params"], (Json{{"deviceLinkUri", "sgnl://linkdevice?uuid=abc&pub_key=x"}, {"deviceName", "Corvane"}}));
    // Back to a script without link replies for the bot's own daemon.
    fake.script({{"echo_self", true}, {"account", kNumber}});
  }
};

// One long run in which each step builds on the one before: link, start, pair, answer, survive a
// killed daemon, send, unlink.
TEST_F(SignalConversation, LinkPairAnswerInNoteToSelfAndUnlink) {
  // The fake program is installed but no account is saved, so the credential check gets as far as
  // the missing account.
  EXPECT_EQ(t.call("bot_start", {{"platform", "signal"}}).error()["message"], "Link your Signal account first");
  // The prefix test refuses this before a daemon starts, so link() below still counts exactly two
  // requests.
  EXPECT_EQ(t.call("signal_link_finish", {{"uri", "https://signal.example/x"}}).error()["message"], "Invalid link code");
  link();
  EXPECT_EQ(config_load(*t.core->db)->signal.account, kNumber);

  ASSERT_TRUE(t.call("bot_start", {{"platform", "signal"}}));
  ASSERT_TRUE(wait_until([&] { return signal_status_of(*t.core).running; }));
  EXPECT_EQ(signal_status_of(*t.core).username, kNumber);
  // The daemon was started for an account, unlike the one used for linking.
  EXPECT_EQ(fake.args()[2], "-a");
  EXPECT_EQ(t.call("signal_link_start").error()["message"], "Stop the Signal bot first");
  EXPECT_EQ(t.call("signal_install").error()["message"], "Stop the Signal bot before updating");

  const std::string code = (*t.call("bot_pairing_code", {{"platform", "signal"}}))["code"];
  // Each new message needs a timestamp of its own, since the id is made from it ("self:9000010"
  // here). The values also stay clear of the 5 to 204 that the send test may have left in the
  // shared list.
  fake.cue({{"notify", {{"envelope", note_to_self({{"message", "/pair " + code}, {"timestamp", 9'000'010}, {"destinationNumber", kNumber}})}}}});
  ASSERT_TRUE(wait_until([&] { return sends(fake).size() >= 1; }));
  EXPECT_EQ(sends(fake)[0], std::make_pair(std::string("self"), std::string(kPairedReply)));

  // Queued before the message is cued, so the model has its answer ready when the bot asks.
  model.push(FakeReply::say("Good morning"));
  fake.cue({{"notify", {{"envelope", note_to_self({{"message", "hello"}, {"timestamp", 9'000'011}, {"destinationNumber", kNumber}})}}}});
  ASSERT_TRUE(wait_until([&] { return sends(fake).size() >= 2; }));
  EXPECT_EQ(sends(fake)[1], std::make_pair(std::string("self"), std::string("Good morning")));
  // signal-cli delivers the same envelope again: it is not answered twice.
  fake.cue({{"notify", {{"envelope", note_to_self({{"message", "hello"}, {"timestamp", 9'000'011}, {"destinationNumber", kNumber}})}}}});
  // The replies came back as sync messages (echo_self); none of them was answered.
  std::this_thread::sleep_for(1500ms);
  // Still the pairing reply and the one answer: neither the repeated envelope nor the two echoed
  // replies added a third.
  EXPECT_EQ(sends(fake).size(), 2u);
  // One call, for "hello"; the pairing message was handled without the model.
  EXPECT_EQ(model.call_count(), 1u);

  // A stranger writing to the number is not answered.
  fake.cue({{"notify", {{"envelope", direct({{"message", "who is this"}})}}}});
  // A reply that must not come gives nothing to wait for, so the test allows it a fixed time to
  // appear.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(sends(fake).size(), 2u);

  // signal-cli killed from outside: a new daemon runs about 3 seconds later.
  const pid_t first = fake.pid();
  ::kill(first, SIGKILL);
  // A new pid shows only that the program was started again; the next wait is for a daemon that
  // can be looked up, which sending needs.
  ASSERT_TRUE(wait_until([&] { return fake.pid() != first; }, 15s));
  ASSERT_TRUE(wait_until([&] { return signal_daemon_lookup(kNumber) != nullptr; }, 10s));
  EXPECT_TRUE(signal_status_of(*t.core).running);
  // This number never paired: pairing limits whom the bot answers, not where the program may send.
  EXPECT_TRUE(gateway_send(*t.core, "signal", "+15550000002", "from a schedule"));
  EXPECT_EQ(sends(fake).back(), std::make_pair(std::string("+15550000002"), std::string("from a schedule")));
  // Two digits are too few, so the recipient check refuses the message before it reaches the
  // daemon.
  EXPECT_EQ(gateway_send(*t.core, "signal", "+12", "x").error().message, "Invalid Signal recipient");

  // Taken now because the account, the daemon and the data directory are all gone after the
  // unlink.
  const pid_t bot = fake.pid();
  ASSERT_TRUE(t.call("signal_unlink"));
  EXPECT_FALSE(process_alive(bot));
  EXPECT_FALSE(fs::exists(signal_data_dir(t.core->data_dir)));
  const AppConfig after = *config_load(*t.core->db);
  EXPECT_FALSE(after.signal.account);
  EXPECT_FALSE(after.signal.enabled);
  EXPECT_FALSE(signal_status_of(*t.core).running);
  // "self" is a valid recipient, so the refusal comes from the account that is no longer in the
  // settings.
  EXPECT_EQ(gateway_send(*t.core, "signal", "self", "x").error().message, "Link your Signal account first");
  EXPECT_TRUE(fs::exists(signal_cli_dir(t.core->data_dir) / "signal-cli")) << "the installation stays";
}

TEST_F(SignalConversation, StartFailuresGiveUpWithTheirSentence) {
  // Writes the account straight into the settings, so the start passes the credential check
  // without a link.
  AppConfig config = *config_load(*t.core->db);
  config.signal.account = kNumber;
  ASSERT_TRUE(config_save(*t.core->db, config));
  // A start that fails at once three times in a row: pauses of 5 and 10 seconds, then the status.
  fake.script({{"stderr", {"ERROR: User +15550000001 is not registered."}}, {"exit", 1}});
  ASSERT_TRUE(t.call("bot_start", {{"platform", "signal"}}));
  // Fifteen seconds of pauses and three starts of the program: the wait leaves room for a loaded machine.
  ASSERT_TRUE(wait_until([&] { return signal_status_of(*t.core).error.has_value(); }, 90s));
  const GatewayStatus status = signal_status_of(*t.core);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.username, kNumber);
  // The doubled full stop is expected: the error already ends with one, and the advice to link
  // again is joined on with another.
  EXPECT_EQ(status.error,
            "signal-cli exited (exit status: 1). ERROR: User +15550000001 is not registered.. Link your Signal account again.");
  // The task publishes its status before it removes itself from the registry, so the removal may
  // come a little later and has to be waited for.
  EXPECT_TRUE(wait_until([&] { return !(*t.core->gateway.lock())->bots.contains("signal"); }));

  // Without the program the start is refused before any task runs.
  fs::remove_all(signal_cli_dir(t.core->data_dir));
  // The account is still saved, so only the missing program can cause this refusal.
  EXPECT_EQ(t.call("bot_start", {{"platform", "signal"}}).error()["message"], "Install Signal support first");
}

TEST_F(SignalConversation, AStopDuringADaemonStartKeepsTheStoppedStatus) {
  AppConfig config = *config_load(*t.core->db);
  config.signal.account = kNumber;
  ASSERT_TRUE(config_save(*t.core->db, config));
  // The fake runs but never becomes ready, which keeps the bot inside the daemon start when the
  // stop arrives.
  fake.script({{"listen", false}});
  ASSERT_TRUE(t.call("bot_start", {{"platform", "signal"}}));
  // The process must exist before the stop, or the test would not reach the moment it is about.
  ASSERT_TRUE(wait_until([&] { return fake.pid() > 0; }));
  ASSERT_TRUE(t.call("bot_stop", {{"platform", "signal"}}));
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(signal_status_of(*t.core).running);
  // A cancelled start leaves the loop before failures are counted, so no error may replace the
  // stopped status.
  EXPECT_FALSE(signal_status_of(*t.core).error);
  EXPECT_FALSE(process_alive(fake.pid()));
}

TEST_F(SignalConversation, ARestartOfTheBotKeepsTheDaemonTheNewTaskTookOver) {
  AppConfig config = *config_load(*t.core->db);
  config.signal.account = kNumber;
  ASSERT_TRUE(config_save(*t.core->db, config));
  ASSERT_TRUE(t.call("bot_start", {{"platform", "signal"}}));
  ASSERT_TRUE(wait_until([&] { return signal_status_of(*t.core).running; }));
  // Holding the reference keeps this daemon object alive, so its stopped token can still be read
  // after the tasks have changed over.
  const SignalDaemonRef daemon = signal_daemon_lookup(kNumber);
  ASSERT_TRUE(daemon);
  const pid_t pid = fake.pid();
  // The baseline with one bot task. The restart adds a second for a while, so a return to this
  // number means the old task has ended.
  const std::size_t tasks = tasks_running();

  // The new task is registered before the old one ends; once the old one is gone the daemon still runs.
  ASSERT_TRUE(t.call("bot_start", {{"platform", "signal"}}));
  // Also ends as soon as the daemon is stopped, so a failure shows at once instead of after 15
  // seconds.
  ASSERT_TRUE(wait_until([&] { return daemon->stopped.cancelled() || tasks_running() <= tasks; }, 15s));
  EXPECT_FALSE(daemon->stopped.cancelled()) << "the ending task stopped the daemon its successor holds";
  EXPECT_TRUE(process_alive(pid));
  // The same object, not merely another daemon for the same number: the new task took it over
  // without a restart.
  EXPECT_EQ(signal_daemon_lookup(kNumber), daemon);
  EXPECT_TRUE(gateway_send(*t.core, "signal", "+15550000002", "still here"));

  // A stop with no task after it still ends the daemon.
  ASSERT_TRUE(t.call("bot_stop", {{"platform", "signal"}}));
  // With no newer registration left, the ending task finds nobody to leave the daemon to and stops
  // it.
  ASSERT_TRUE(wait_until([&] { return daemon->stopped.cancelled(); }, 15s));
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 15s));
}
