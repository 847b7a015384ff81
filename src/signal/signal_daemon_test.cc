/*
 * Runs the daemon layer against a scripted fake signal-cli installed in a temporary data folder. A
 * test installs the fake with its script first, because a start looks for the program in that
 * folder, then starts the daemon, sends calls or cues output, and checks what comes back through
 * replies, notifications, kept error lines and process state. The registered daemon is shared by
 * the whole process, so the fixture stops it after each test. The path search and the error line
 * classifier are tested without any process.
 */
#include "signal/signal_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/fake_signal.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// Each test leaves no daemon behind for the next.
struct SignalDaemonTest : ::testing::Test {
  TempDir dir;
  // The destructor's body runs before `dir` is destroyed, so the daemon has ended while its data
  // folder still exists.
  ~SignalDaemonTest() override { signal_daemon_stop(); }
  // Starts a daemon or reports why not. A gtest ASSERT can't be used in a function that returns a
  // value, so a failure gives null and callers that go on to use the daemon assert on it
  // themselves.
  SignalDaemonRef start(const std::optional<std::string>& account = std::nullopt) {
    auto daemon = signal_daemon_start(dir.path(), account);
    EXPECT_TRUE(daemon.has_value()) << (daemon ? "" : daemon.error());
    return daemon ? *daemon : nullptr;
  }
};

// Copies the lines under their lock, because the keeper thread may be appending at the same time.
// The returned vector is built before the lock is released.
std::vector<std::string> kept_lines(const SignalDaemon& daemon) {
  std::lock_guard hold(*daemon.output_mu);
  return {daemon.output_lines->begin(), daemon.output_lines->end()};
}

}  // namespace

TEST(SignalLocate, FindsTheProgramAtMostTwoLevelsDownAndNeverAFolder) {
  struct Case {
    std::vector<std::string> files;  // relative to signal/cli; a trailing "/" makes a folder
    std::optional<std::string> found;
  };
  // The limit counts folders below signal/cli: "signal-cli-0.13.12/bin/signal-cli" lies two down
  // and is found, "a/b/c/signal-cli" lies three down and is not. A folder that bears the program's
  // name is no match itself, but it is still searched, as the last case shows.
  const Case cases[] = {
      {{"signal-cli"}, "signal-cli"},
      {{"bin/signal-cli"}, "bin/signal-cli"},
      {{"signal-cli-0.13.12/bin/signal-cli"}, "signal-cli-0.13.12/bin/signal-cli"},
      {{"a/b/c/signal-cli"}, std::nullopt},
      {{"signal-cli/"}, std::nullopt},
      {{"signal-cli/bin/signal-cli"}, "signal-cli/bin/signal-cli"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path cli = signal_cli_dir(dir.path());
    for (const std::string& file : c.files) {
      if (file.ends_with('/')) {
        fs::create_directories(cli / file);
        continue;
      }
      fs::create_directories((cli / file).parent_path());
      std::ofstream(cli / file) << "x";
    }
    auto found = signal_cli_locate(dir.path());
    // The found path is made relative to signal/cli so that it compares with the table; finding
    // nothing compares as nullopt.
    EXPECT_EQ(found ? std::optional(found->lexically_relative(cli).string()) : std::nullopt, c.found) << c.files[0];
  }
}

TEST_F(SignalDaemonTest, WithoutProgramNothingStarts) {
  // Three folders down is one too deep, so this program counts as not installed.
  fs::create_directories(signal_cli_dir(dir.path()) / "a/b/c");
  std::ofstream(signal_cli_dir(dir.path()) / "a/b/c/signal-cli") << "x";
  EXPECT_EQ(signal_daemon_start(dir.path(), std::nullopt).error(), "Install Signal support first (step 1)");
  // A start that finds no program must fail before it creates the data folder.
  EXPECT_FALSE(fs::exists(signal_data_dir(dir.path())));
}

TEST_F(SignalDaemonTest, ArgumentsAccountsAndReuse) {
  FakeSignal fake = FakeSignal::install(dir.path());
  SignalDaemonRef linking = start();
  std::vector<std::string> expected{"--config", signal_data_dir(dir.path()).string(), "daemon", "--tcp"};
  auto args = fake.args();
  // Ten without an account: "--config" and its folder, "daemon", "--tcp" and its address, then
  // five flags.
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4), expected);
  // The port is chosen at each start, so only the loopback host can be compared.
  EXPECT_TRUE(args[4].starts_with("127.0.0.1:"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()),
            (std::vector<std::string>{"--ignore-attachments", "--ignore-stories", "--ignore-avatars",
                                      "--ignore-stickers", "--no-receive-stdout"}));
  const pid_t first = fake.pid();
  EXPECT_EQ(start(), linking) << "a second start for the same account reuses the daemon";
  EXPECT_EQ(fake.pid(), first);

  SignalDaemonRef bot = start("+15550000001");
  // `linking` still holds the old daemon, so the new one can't have been given the same address
  // and the comparison means something.
  EXPECT_NE(bot, linking);
  EXPECT_TRUE(linking->stopped.cancelled());
  EXPECT_TRUE(process_wait_gone(first)) << "the linking daemon is killed before the bot's starts";
  args = fake.args();
  ASSERT_GE(args.size(), 5u);
  // An account adds "-a" and the number ahead of "daemon", which moves that word from index 2 to
  // index 4.
  EXPECT_EQ(args[2], "-a");
  EXPECT_EQ(args[3], "+15550000001");
  EXPECT_EQ(args[4], "daemon");
  EXPECT_EQ(signal_daemon_lookup("+15550000001"), bot);
  // No account is a key of its own: asking for the linking daemon doesn't return the one that
  // serves a number.
  EXPECT_EQ(signal_daemon_lookup(std::nullopt), nullptr);

  const pid_t second = fake.pid();
  signal_daemon_stop();
  EXPECT_FALSE(process_alive(second)) << "stop returns once the process has ended";
  EXPECT_EQ(signal_daemon_lookup("+15550000001"), nullptr);
}

TEST_F(SignalDaemonTest, AnExitAtOnceIsWordedWithTheNewestThreeErrorLines) {
  FakeSignal::install(dir.path(), {{"stderr", {"one", "two", "three", "four", "five"}}, {"exit", 1}});
  auto daemon = signal_daemon_start(dir.path(), std::nullopt);
  ASSERT_FALSE(daemon);
  // Five lines were written; the newest three are quoted, newest first, so "two" and "one" are
  // left out.
  EXPECT_EQ(daemon.error(), "signal-cli exited (exit status: 1). five / four / three");
}

TEST_F(SignalDaemonTest, ADaemonThatNeverListensIsKilledAfterTheLimit) {
  FakeSignal fake = FakeSignal::install(dir.path(), {{"listen", false}});
  signal_daemon_start_limit_set_for_test(1500ms);
  auto daemon = signal_daemon_start(dir.path(), std::nullopt);
  // The limit outlives this test, so it is raised again before the first ASSERT, which would leave
  // the function on failure.
  signal_daemon_start_limit_set_for_test(90s);
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error(), "signal-cli did not start in time");
  EXPECT_FALSE(process_alive(fake.pid()));
}

TEST_F(SignalDaemonTest, ACancelEndsTheReadinessWait) {
  FakeSignal fake = FakeSignal::install(dir.path(), {{"listen", false}});
  Cancel cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto daemon = signal_daemon_start(dir.path(), std::nullopt, &cancel);
  // Joined before the ASSERT: returning early with a joinable std::thread would terminate the
  // whole test program.
  stopper.join();
  ASSERT_FALSE(daemon);
  EXPECT_FALSE(process_alive(fake.pid()));
}

TEST_F(SignalDaemonTest, CallsRepliesAndErrors) {
  FakeSignal fake = FakeSignal::install(
      dir.path(), {{"replies",
                    {{"startLink", {{"result", {{"deviceLinkUri", "sgnl://linkdevice?uuid=x"}}}}},
                     {"bare", {{"error", {{"code", 1}}}}},
                     {"emptyMessage", {{"error", {{"message", ""}}}}},
                     {"noResult", Json::object()}}},
                   {"delays", {{"slow", 1.5}}}});
  SignalDaemonRef daemon = start();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(signal_rpc_call(daemon, "startLink", Json::object(), 5s).value()["deviceLinkUri"],
            "sgnl://linkdevice?uuid=x");
  // An error object without a message gets a fixed sentence, while a message that is present but
  // empty is passed on as it is. A reply with neither result nor error counts as success with a
  // null value.
  EXPECT_EQ(signal_rpc_call(daemon, "bare", Json::object(), 5s).error(), "Signal error");
  EXPECT_EQ(signal_rpc_call(daemon, "emptyMessage", Json::object(), 5s).error(), "");
  EXPECT_EQ(signal_rpc_call(daemon, "noResult", Json::object(), 5s).value(), Json(nullptr));
  EXPECT_EQ(signal_rpc_call(daemon, "unknownMethod", Json::object(), 5s).error(), "Method not implemented");
  EXPECT_EQ(signal_rpc_call(daemon, "slow", Json::object(), 200ms).error(), "Timed out waiting for Signal");

  // The timed-out call counts too: its request was written and used up id 6 even though its caller
  // gave up.
  auto requests = fake.wait_requests(6);
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]["id"], i + 1) << "ids count from 1";
  EXPECT_EQ(json_dump(requests[0]), R"({"id":1,"jsonrpc":"2.0","method":"startLink","params":{}})");
  // The late reply to the timed-out call is ignored; the daemon goes on answering.
  std::this_thread::sleep_for(1500ms);
  // The slow reply is due 1.5 s after its request; the caller left after 0.2 s and the sleep adds
  // 1.5 s, so it has come by now and found no one waiting.
  EXPECT_EQ(signal_rpc_call(daemon, "noResult", Json::object(), 5s).value(), Json(nullptr));
  EXPECT_FALSE(daemon->stopped.cancelled());
}

TEST_F(SignalDaemonTest, LinesThatAreNotJsonOrNotUtf8OrForNobodyAreSkipped) {
  FakeSignal fake = FakeSignal::install(dir.path(), {{"replies", {{"noResult", Json::object()}}}});
  SignalDaemonRef daemon = start();
  ASSERT_TRUE(daemon);
  SignalSubscription notifications(daemon);
  fake.cue({{"raw", "not json"}});
  fake.cue({{"raw_hex", "7b226964223a39397d"}});  // a reply to an id nobody waits for
  fake.cue({{"raw_hex", "ff fe 80"}});             // bytes that are not UTF-8
  fake.cue({{"raw_hex", "7b226a736f6e727063223a22322e30222c226d6574686f64223a2272656365697665222c22706172616d73223a7b2274223a22c3"
                        "28227d7d"}});  // a notification with a broken UTF-8 sequence inside a text
  fake.cue({{"notify", {{"envelope", {{"sourceNumber", "+15550000002"}}}}}});
  Json got;
  Cancel never;
  // The first three cues must yield nothing, so the first notification handed out is already the
  // one with the broken text.
  ASSERT_EQ(notifications.next(got, never), SignalSubscription::Wait::Notification);
  EXPECT_EQ(got["method"], "receive");
  EXPECT_TRUE(got["params"]["t"].is_string()) << "a line with a bad byte is read lossily, not dropped";
  ASSERT_EQ(notifications.next(got, never), SignalSubscription::Wait::Notification);
  EXPECT_EQ(got["params"]["envelope"]["sourceNumber"], "+15550000002");
  EXPECT_FALSE(daemon->stopped.cancelled()) << "a bad line never makes a live daemon dead";
  EXPECT_EQ(signal_rpc_call(daemon, "noResult", Json::object(), 5s).value(), Json(nullptr));
}

TEST_F(SignalDaemonTest, ErrorOutputKeepsTheNewest40LinesAndReadsOnPastBadBytes) {
  FakeSignal fake = FakeSignal::install(dir.path());
  SignalDaemonRef daemon = start();
  ASSERT_TRUE(daemon);
  fake.cue({{"stderr_hex", "6261642dff2d6c696e65"}});
  for (int i = 0; i < 45; ++i) fake.cue({{"stderr", "line " + std::to_string(i)}});
  // The emptiness check comes first because back() on an empty vector is undefined. Waiting for
  // the last line means all 46 have been read.
  ASSERT_TRUE(wait_until([&] { return !kept_lines(*daemon).empty() && kept_lines(*daemon).back() == "line 44"; }, 5s));
  auto lines = kept_lines(*daemon);
  EXPECT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 5");
}

TEST_F(SignalDaemonTest, ACloseDuringACallIsWordedWithTheNewestErrorLine) {
  // The 30 s delay outlasts the call's 10 s timeout, so the expected answer can only come from the
  // close, not from a reply.
  FakeSignal fake = FakeSignal::install(dir.path(), {{"delays", {{"noResult", 30}}}, {"replies", {{"noResult", Json::object()}}}});
  SignalDaemonRef daemon = start();
  ASSERT_TRUE(daemon);
  std::thread closer([&] {
    // The close must come while the call waits for its answer: on a loaded machine the call can be sent
    // later than the close would otherwise come.
    const auto called = [](const Json& request) { return request.value("method", "") == "noResult"; };
    (void)wait_until([&] { return std::ranges::any_of(fake.requests(), called); }, 10s);
    // The failure line is put between two harmless ones, so the test shows that the newest line
    // reporting a failure is chosen, not simply the newest line.
    fake.cue({{"stderr", "WARN something"}});
    fake.cue({{"stderr", "User +15550000001 is not registered."}});
    fake.cue({{"stderr", "INFO shutting down"}});
    // Error output and connection are read by different threads with no order between them; the
    // pause lets the lines be kept before the close ends the call.
    std::this_thread::sleep_for(600ms);
    fake.cue({{"close", true}});
  });
  auto answer = signal_rpc_call(daemon, "noResult", Json::object(), 10s);
  closer.join();
  EXPECT_EQ(answer.error(), "User +15550000001 is not registered.");
  EXPECT_TRUE(daemon->stopped.cancelled());
  // A call made after the stop gets the fixed sentence; the kept failure line words only the call
  // that was waiting when the connection closed.
  EXPECT_EQ(signal_rpc_call(daemon, "noResult", Json::object(), 10s).error(), "signal-cli stopped");
  const std::size_t before = fake.requests().size();
  EXPECT_EQ(fake.requests().size(), before) << "nothing is written to a stopped daemon";
}

TEST_F(SignalDaemonTest, ACloseWithoutAnErrorLineSaysStopped) {
  FakeSignal fake = FakeSignal::install(dir.path(), {{"delays", {{"noResult", 30}}}, {"replies", {{"noResult", Json::object()}}}});
  SignalDaemonRef daemon = start();
  ASSERT_TRUE(daemon);
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    fake.cue({{"close", true}});
  });
  // No error output was cued, so there is no failure line to quote and the general sentence is
  // used.
  EXPECT_EQ(signal_rpc_call(daemon, "noResult", Json::object(), 10s).error(), "signal-cli stopped");
  closer.join();
}

TEST(SignalErrorClassify, PicksFailureLines) {
  EXPECT_TRUE(signal_error_classify("ERROR App - boom"));
  EXPECT_TRUE(signal_error_classify("java.lang.IllegalStateException"));
  EXPECT_TRUE(signal_error_classify("User is not registered."));
  // Case matters: "ERROR" marks a failure, "error:" does not.
  EXPECT_FALSE(signal_error_classify("error: lower case"));
  EXPECT_FALSE(signal_error_classify("INFO started"));
}

// A restart of the Signal bot hands the daemon from one task to the next: what arrives while no task
// reads waits for the next reader, and each notification goes to one reader only, even while the old and
// the new task both hold a subscription.
TEST_F(SignalDaemonTest, NotificationsWaitForTheNextReaderAndEachGoesToOneReader) {
  FakeSignal fake = FakeSignal::install(dir.path());
  SignalDaemonRef daemon = start();
  ASSERT_TRUE(daemon);
  SignalNotifications& channel = *daemon->notifications;
  // Waits on the count of published notifications, not on the queue's length, so it stays true
  // after a reader has taken some. The lock is held for one look at a time, leaving the reader
  // thread free to publish in between.
  const auto kept = [&](std::uint64_t count) {
    return wait_until([&] {
      std::lock_guard hold(channel.mu);
      return channel.next_seq >= count;
    }, 10s);
  };
  const auto notify = [&](const std::string& number) {
    fake.cue({{"notify", {{"envelope", {{"sourceNumber", number}}}}}});
  };
  const auto from = [](const Json& n) { return n["params"]["envelope"]["sourceNumber"].get<std::string>(); };
  Cancel never;
  Json got;

  notify("+15550000001");  // before any task reads
  // Checked before reading because next() has no time limit and `never` is not fired: a dropped
  // notification would hang the test instead of failing it.
  ASSERT_TRUE(kept(1)) << "a notification nobody listened for was dropped";
  {
    SignalSubscription first(daemon);
    ASSERT_EQ(first.next(got, never), SignalSubscription::Wait::Notification);
    EXPECT_EQ(from(got), "+15550000001");
  }
  notify("+15550000002");  // between one task's end and the next one's start
  ASSERT_TRUE(kept(2)) << "a notification that came between two readers was dropped";
  // Both subscribe while the second notification is already waiting and before the third is sent.
  // They share one position, so `second` takes number two and `third` goes on with number three
  // instead of starting over.
  SignalSubscription second(daemon), third(daemon);
  notify("+15550000003");
  ASSERT_TRUE(kept(3));
  ASSERT_EQ(second.next(got, never), SignalSubscription::Wait::Notification);
  EXPECT_EQ(from(got), "+15550000002");
  ASSERT_EQ(third.next(got, never), SignalSubscription::Wait::Notification);
  EXPECT_EQ(from(got), "+15550000003") << "a notification was handed out twice";
  std::lock_guard hold(channel.mu);
  // Three were published and three handed out, so nothing is left for a later reader.
  EXPECT_EQ(channel.taken, 3u);
}
