// The inbox when the database cannot take a message at once: a file system that is full, and a lock that
// another program holds. A Telegram bot runs against the fake Bot API and a scripted model on 127.0.0.1.
#include "gateway/gateway_inbox.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agents/agents.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/bot_message.h"
#include "gateway/email_bot.h"
#include "gateway/gateway_outbox.h"
#include "gateway/gateway_send.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/db.h"
#include "storage/db_room.h"
#include "storage/gateway_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_model_server.h"
#include "support/fake_telegram.h"
#include "support/telegram_bot_fixture.h"
#include "support/test_core.h"
#include "support/wait_until.h"

namespace {
// Set in the copy of the test process that runs on a small file system of its own.
constexpr const char* kSmallDiskVariable = "CORVANE_TEST_SMALL_DISK";

struct InboxUnderPressure : TelegramBotFixture {
  void SetUp() override {
    idle_bound = std::chrono::seconds(30);
    ASSERT_NO_FATAL_FAILURE(telegram_bot_start());
    const std::string code = (*t.call("bot_pairing_code", {{"platform", "telegram"}}))["code"];
    telegram.push_text(5, "/pair " + code);
    ASSERT_TRUE(telegram.wait_sent(chat, 1, std::chrono::seconds(20)));
  }
  // The polls that asked Telegram for updates from `offset` on.
  std::size_t polls_from(std::int64_t offset) const {
    std::size_t n = 0;
    for (const RecordedRequest& poll : telegram.requests_of("getUpdates")) {
      const Json body = json_parse(poll.body).value_or(Json());
      if (body.is_object() && body.value("offset", std::int64_t{-1}) == offset) ++n;
    }
    return n;
  }
  // Fills the data folder's small file system, once the database's log is empty.
  void disk_fill_after_checkpoint(const std::filesystem::path& filler);
  // Stops the bot and starts it again, as a restart of the program does, and waits until it polls.
  void bot_restart();
  // The events of one name the back end sent, in order.
  std::vector<Json> events_named(std::string_view name) {
    std::lock_guard hold(t.events_mu);
    std::vector<Json> out;
    for (const auto& [event, payload] : t.events)
      if (event == name) out.push_back(payload);
    return out;
  }
};

// Fills the file system that holds `folder` (a small one of its own); the file `filler` takes what is left.
void disk_fill(const std::filesystem::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 16, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

bool on_small_disk() { return std::getenv(kSmallDiskVariable) != nullptr; }

// Runs the current test again as a copy of this process in a private mount namespace, on a small file
// system of its own, and takes its outcome.
void small_disk_rerun() {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "a file system of its own needs a private mount namespace, which needs root (unshare -m)";
  const TempDir mount_point;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = fmt::format(
      "{}=1 TMPDIR='{}' unshare -m sh -c \"mount -t tmpfs -o size=24m tmpfs '{}' && exec '{}' --gtest_filter='{}.{}'\"",
      kSmallDiskVariable, mount_point.path().string(), mount_point.path().string(),
      std::filesystem::read_symlink("/proc/self/exe").string(), info->test_suite_name(), info->name());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run on a full file system failed (its output is above)";
}
}  // namespace

void InboxUnderPressure::disk_fill_after_checkpoint(const std::filesystem::path& filler) {
  {
    // The log of the database starts empty, so that the next write must grow it.
    auto conn = db_lock(*t.core->db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db_exec(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  disk_fill(filler);
}

// A message that arrives while the data folder's file system is full is not acknowledged: Telegram sends it
// again, the user is told once on the bot's status, and the message is answered once there is room. Runs
// as a copy of this test process in a private mount namespace, on a small file system of its own.
TEST_F(InboxUnderPressure, AMessageThatCannotBeKeptIsNotAcknowledgedAndIsAnsweredOnceThereIsRoom) {
  if (!on_small_disk()) return small_disk_rerun();
  model.push(FakeReply::say("Answered once there was room."));
  const std::filesystem::path filler = t.dir.path() / "filler";
  ASSERT_NO_FATAL_FAILURE(disk_fill_after_checkpoint(filler));
  const std::int64_t update = telegram.push_text(5, "are you there?");
  // Telegram is asked for the same update again: it was not acknowledged.
  for (int i = 0; i < 3000 && polls_from(update) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(polls_from(update), 2u) << "the message that could not be kept was acknowledged";
  EXPECT_EQ(telegram.sent_to(chat).size(), 1u);
  EXPECT_EQ(events_named("notify").size(), 1u) << "the user is told once";
  const std::vector<Json> statuses = events_named("gateway-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["running"], true);
  EXPECT_NE(statuses.back()["error"].dump().find("database or disk is full"), std::string::npos) << statuses.back();

  std::filesystem::remove(filler);
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(60)));
  EXPECT_EQ(telegram.sent_to(chat).back(), "Answered once there was room.");
  EXPECT_EQ(model.call_count(), 1u);
  EXPECT_TRUE(events_named("gateway-status").back()["error"].is_null()) << "the status is clear again";
  EXPECT_EQ(events_named("notify").size(), 1u);
}

// Platforms that never deliver a message again (Discord's gateway, Signal's daemon) hand theirs over with
// no way to withhold an acknowledgement: such a message waits in memory and is answered once there is room
// (two that waited together in one turn); the user is told where they wait. A mail that cannot be kept is reported back, so that
// the mailbox's position stays before it and the next pass reads it again.
TEST_F(InboxUnderPressure, MessagesOfPlatformsThatDoNotSendThemAgainWaitForRoom) {
  if (!on_small_disk()) return small_disk_rerun();
  model.push(FakeReply::say("Both, once there was room."));
  ASSERT_TRUE(db_gateway_allow_upsert(*t.core->db, "email", "ada@example.org", "ada@example.org"));
  const std::filesystem::path filler = t.dir.path() / "filler";
  ASSERT_NO_FATAL_FAILURE(disk_fill_after_checkpoint(filler));

  auto from_memory = [&](std::string id, std::string text) {
    gateway_message_spawn(t.core, BotMessage{.platform = "telegram", .chat_id = chat, .user_id = chat,
                                             .user_name = "ada", .text = std::move(text),
                                             .message_id = std::move(id), .is_direct = true});
  };
  from_memory("m-1", "first");
  from_memory("m-2", "second");
  const EmailServerConfig mailbox{"agent@example.com", "", "imap.example.com", 993, "smtp.example.com", 465};
  const std::string mail =
      "From: ada@example.org\r\nSubject: Hi\r\nMessage-ID: <m3@x>\r\n"
      "Authentication-Results: mx.example.com; dmarc=pass header.from=example.org\r\n\r\nthird\r\n";
  EXPECT_FALSE(email_message_handle(t.core, mail, 3, mailbox)) << "a mail that was not kept counts as read";

  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(telegram.sent_to(chat).size(), 1u) << "nothing is answered before it is kept";
  EXPECT_EQ(model.call_count(), 0u);
  std::vector<Json> statuses = events_named("gateway-status");
  std::erase_if(statuses, [](const Json& status) { return status["platform"] != "telegram"; });
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back()["error"].dump().find("wait in memory"), std::string::npos) << statuses.back();

  std::filesystem::remove(filler);
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(60)));
  EXPECT_EQ(telegram.sent_to(chat).back(), "Both, once there was room.");
  ASSERT_EQ(model.call_count(), 1u);
  const std::string asked = model.calls().at(0).request.body;
  EXPECT_LT(asked.find("first"), asked.find("second")) << "both in their order, in one turn";
  bool closed = false;
  for (int i = 0; i < 3000 && !closed; ++i) {
    auto open = db_gateway_inbox_open(*t.core->db, "telegram");
    closed = open && open->empty() && gateway_messages_pending() == 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed) << "both were kept and closed";
}

// Another program holds a write transaction on the database far longer than a statement used to wait: the
// message that arrives meanwhile waits for the lock and is answered by the model, not with the lock's error.
TEST_F(InboxUnderPressure, AMessageWaitsForALockThatAnotherProgramHolds) {
  model.push(FakeReply::say("Answered after the lock."));
  auto other = sqlite_open((t.core->data_dir / "agent.db").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE(db_exec(other->raw, "BEGIN IMMEDIATE"));
  const std::int64_t update = telegram.push_text(5, "during the lock");
  for (int i = 0; i < 3000 && !telegram.released_at(update); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(11));
  ASSERT_TRUE(db_exec(other->raw, "COMMIT"));
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(60)));
  EXPECT_EQ(telegram.sent_to(chat), (std::vector<std::string>{std::string(kPairedReply), "Answered after the lock."}));
  EXPECT_EQ(model.call_count(), 1u);
}

namespace {
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The shorter pauses of these tests, given back at the end.
struct QuickRoomRetries {
  QuickRoomRetries() {
    db_room_retry_pause() = std::chrono::milliseconds(200);
    gateway_outbox_timings().unit = std::chrono::milliseconds(300);
  }
  ~QuickRoomRetries() {
    db_room_retry_pause() = std::chrono::milliseconds(5000);
    gateway_outbox_timings() = OutboxTimings{};
  }
};
}  // namespace

// The bot ends and starts again as at a restart of the program, which writes nothing of its settings: the
// commands would also record that the bot is off, which a full disk refuses.
void InboxUnderPressure::bot_restart() {
  gateway_stop(*t.core, "telegram");
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  // The new bot took up what its start finds (what is left to answer or to send) before its first poll.
  const std::size_t polls = telegram.requests_of("getUpdates").size();
  ASSERT_TRUE(wait_until([&] { return telegram.requests_of("getUpdates").size() > polls; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// The disk fills while the model answers: the answer waits in memory, and once there is room it is kept and
// sent. The message is answered once: neither a restart of the bot nor the user's next message answers it
// again, and the next turn sees it answered.
TEST_F(InboxUnderPressure, AnAnswerThatCouldNotBeKeptIsSentOnceThereIsRoomAndOnlyOnce) {
  if (!on_small_disk()) return small_disk_rerun();
  QuickRoomRetries quick;
  FakeReply slow = FakeReply::say("Kept once there was room.");
  slow.delay = std::chrono::milliseconds(1500);
  model.push(slow);
  const std::filesystem::path filler = t.dir.path() / "filler";
  telegram.push_text(5, "what is the answer?");
  ASSERT_TRUE(model.wait_for_calls(1, std::chrono::seconds(10)));
  ASSERT_NO_FATAL_FAILURE(disk_fill_after_checkpoint(filler));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(telegram.sent_to(chat).size(), 1u) << "nothing goes out before it is kept";

  std::filesystem::remove(filler);
  ASSERT_TRUE(telegram.wait_sent(chat, 2, std::chrono::seconds(30)));
  EXPECT_EQ(telegram.sent_to(chat).back(), "Kept once there was room.");
  ASSERT_TRUE(wait_until([&] {
    return db_gateway_inbox_open(*t.core->db, "telegram")->empty() &&
           db_gateway_outbox_pending(*t.core->db, "telegram")->empty();
  }));
  ASSERT_NO_FATAL_FAILURE(bot_restart());
  model.push(FakeReply::say("The second answer."));
  telegram.push_text(5, "and now?");
  ASSERT_TRUE(telegram.wait_sent(chat, 3, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(telegram.sent_to(chat), (std::vector<std::string>{std::string(kPairedReply), "Kept once there was room.",
                                                               "The second answer."}));
  ASSERT_EQ(model.call_count(), 2u);
  EXPECT_NE(model.calls()[1].request.body.find("Kept once there was room."), std::string::npos)
      << "the next turn sees the first message answered";
}

// The disk fills while a reply's parts go out: what was sent is held in memory, so that a restart meanwhile
// sends none of it again, and it is written once there is room.
TEST_F(InboxUnderPressure, PartsSentWhileTheDiskIsFullAreNotSentAgain) {
  if (!on_small_disk()) return small_disk_rerun();
  QuickRoomRetries quick;
  const std::filesystem::path filler = t.dir.path() / "filler";
  telegram.script_error("sendMessage", {502, R"({"description":"Bad Gateway"})"});
  const std::vector<std::string> parts{repeat("a", 4000), repeat("b", 4000), "c"};
  auto sent = std::async(std::launch::async, [&] { return gateway_send(*t.core, "telegram", chat, parts[0] + parts[1] + parts[2]); });
  ASSERT_TRUE(wait_until([&] { return telegram.requests_of("sendMessage").size() >= 2; }));  // the pairing's, the refused
  ASSERT_NO_FATAL_FAILURE(disk_fill_after_checkpoint(filler));
  ASSERT_TRUE(telegram.wait_sent(chat, 4, std::chrono::seconds(20)));
  EXPECT_TRUE(sent.get());

  ASSERT_NO_FATAL_FAILURE(bot_restart());  // while the disk is still full
  EXPECT_EQ(telegram.sent_to(chat).size(), 4u) << "a part that was sent is not sent again";
  std::filesystem::remove(filler);
  ASSERT_TRUE(wait_until([&] { return db_gateway_outbox_pending(*t.core->db, "telegram")->empty(); }))
      << "the record is written once there is room";
  ASSERT_NO_FATAL_FAILURE(bot_restart());
  std::vector<std::string> want{std::string(kPairedReply)};
  want.insert(want.end(), parts.begin(), parts.end());
  EXPECT_EQ(telegram.sent_to(chat), want);
}
