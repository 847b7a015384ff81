/*
 * Tests the e-mail bot through its public functions: raw messages go into email_message_handle,
 * replies go through gateway_send, and whole runs go through gateway_start. Outcomes are read back
 * from the gateway status list, the bot entries and the remembered threads. A TestCore is made for
 * each test, but the thread map, the timings and the stored password are reached without it and
 * outlive it. Tests that change these therefore put them back at the end. Those that start tasks
 * wait for them to go idle before reading results.
 */
#include "gateway/email_bot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "gateway/bot_lifecycle.h"
#include "gateway/bot_message.h"
#include "gateway/gateway_send.h"
#include "mail/email_reply.h"
#include "platform/task.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/test_core.h"

namespace {
constexpr std::string_view kOwn = "agent@example.com";
const EmailServerConfig kServer{std::string(kOwn), "", "imap.example.com", 993, "smtp.example.com", 465};

// Builds a raw message. `extra` sits directly before the blank line that ends the headers, so it
// must consist of whole header lines, each with its own CRLF; left empty, the blank line follows
// Subject.
std::string mail(std::string_view from, std::string_view body, std::string_view extra = "") {
  return fmt::format("From: {}\r\nSubject: Hi\r\n{}\r\n{}\r\n", from, extra, body);
}
constexpr std::string_view kVerified = "Authentication-Results: mx.example.com; dmarc=pass header.from=example.org\r\n";

// The e-mail platform is found by its position, 4, in the status list; a change in that order
// breaks this helper and the tests below that index the same way.
std::optional<std::string> email_error(AppCore& core) { return gateway_status_list(core)[4].error; }

// Publishes a running status without an error. Without this between cases, one expecting no error
// would still see the text left by the case before it.
void clear_status(AppCore& core) { email_status_publish(core, true, std::string(kOwn), std::nullopt); }
}  // namespace

TEST(EmailBot, ReportsOnlyUnverifiedMailFromPairedSendersOrPairingRequests) {
  TestCore t;
  ASSERT_TRUE(db_gateway_allow_upsert(*t.core->db, "email", "paired@example.org", "paired@example.org"));
  struct Case {
    std::string name, message;
    std::optional<std::string> error;
  };
  // Each row holds a raw message and the status error it must leave; nullopt means it is dropped
  // silently. The mailbox's own address is written in another case than kOwn, so the match must
  // ignore case, or its /pair text would be reported as a pairing request.
  const Case cases[] = {
      {"a paired sender", mail("paired@example.org", "hello"), email_unverified_text("paired@example.org")},
      {"a paired sender vouched for by a server the mailbox does not use",
       mail("paired@example.org", "/approve", "Authentication-Results: mx.evil.example; dmarc=pass header.from=example.org\r\n"),
       email_unverified_text("paired@example.org")},
      {"a stranger's pairing request", mail("Stranger <s@example.org>", "/pair 123456"), email_unverified_text("s@example.org")},
      {"a stranger", mail("s@example.org", "hello"), std::nullopt},
      {"the mailbox itself", mail("Agent@Example.com", "/pair 1"), std::nullopt},
      {"automatic mail", mail("paired@example.org", "hello", "Auto-Submitted: auto-replied\r\n"), std::nullopt},
      {"list mail", mail("paired@example.org", "hello", "List-Id: <x>\r\n"), std::nullopt},
      {"a verified mail without text", "From: paired@example.org\r\n" + std::string(kVerified) + "\r\n \r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    clear_status(*t.core);
    email_message_handle(t.core, c.message, 1, kServer);
    EXPECT_EQ(email_error(*t.core), c.error) << c.name;
  }
  EXPECT_EQ(gateway_messages_pending(), 0) << "nothing was handed on";
}

TEST(EmailBot, HandsOnVerifiedMailAndRemembersItsThread) {
  TestCore t;
  email_message_handle(t.core,
                       mail("Ada <Ada@Example.org>", "first", std::string(kVerified) + "Message-ID: <a1@x>\r\n"), 7, kServer);
  email_message_handle(t.core,
                       mail("ada@example.org", "second", std::string(kVerified) + "References: <a1@x>\r\nMessage-ID: <a2@x>\r\n"),
                       8, kServer);
  // The messages are handled on tasks that outlive the calls above, so they must end before the
  // thread map is read.
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(10))) << "the handlers of both mails ended";
  {
    auto threads = email_reply_threads().lock();
    ASSERT_TRUE(threads);
    EXPECT_EQ((**threads)["ada@example.org"], (EmailThreadRef{"Hi", "<a2@x>", "<a1@x>"})) << "the later mail replaces the entry";
    (*threads)->clear();
  }
  // A restart forgets what the process held: a reply answered after it still finds the thread on the disk.
  EXPECT_EQ(email_thread_of(*t.core, "ada@example.org"), (EmailThreadRef{"Hi", "<a2@x>", "<a1@x>"}));
  EXPECT_EQ(email_thread_of(*t.core, "bob@example.org"), std::nullopt);
  // With a limit of one hundred senders, 120 newer ones push out ada, who is the oldest.
  for (int i = 0; i < 120; ++i)
    email_thread_remember(*t.core, fmt::format("s{}@example.org", i), EmailThreadRef{"x", fmt::format("<{}@x>", i), ""});
  // Emptying the map makes the lookups below read the disk copy, so they show that the limit holds
  // there too.
  email_reply_threads().lock().value()->clear();
  EXPECT_EQ(email_thread_of(*t.core, "ada@example.org"), std::nullopt) << "only the latest senders are kept";
  EXPECT_EQ(email_thread_of(*t.core, "s119@example.org")->message_id, "<119@x>");
  email_reply_threads().lock().value()->clear();
}

// Mails are handled on tasks of their own, so senders are remembered at the same moment: none is lost from
// the disk copy that a restart reads.
TEST(EmailBot, SendersRememberedAtOnceAreAllKept) {
  // Eight threads with five senders each make 40 entries, below the limit of one hundred, so a
  // missing one can only be a lost write and not one pushed out by age.
  TestCore t;
  std::vector<std::thread> handlers;
  for (int i = 0; i < 8; ++i)
    handlers.emplace_back([&, i] {
      // `i` is captured by value because the loop goes on changing it while the thread runs; `t`
      // is captured by reference, which holds because the threads are joined before it goes away.
      for (int j = 0; j < 5; ++j)
        email_thread_remember(*t.core, fmt::format("s{}-{}@example.org", i, j), EmailThreadRef{"x", "<m@x>", ""});
    });
  for (std::thread& handler : handlers) handler.join();
  email_reply_threads().lock().value()->clear();
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 5; ++j)
      EXPECT_TRUE(email_thread_of(*t.core, fmt::format("s{}-{}@example.org", i, j))) << i << "-" << j;
  email_reply_threads().lock().value()->clear();
}

TEST(EmailBot, RefusesRepliesItCannotSend) {
  TestCore t;
  secret_store_delete("email-password");
  // With no password stored, this error shows that the recipient is checked before the password is
  // looked up.
  EXPECT_EQ(gateway_send(*t.core, "email", "not an address", "x").error().message, "Invalid email address");
  EXPECT_EQ(gateway_send(*t.core, "email", "ada@example.org>\r\nDATA", "x").error().message, "Invalid email address");
  // Surrounding spaces and capitals are accepted, so this call gets past the address check and
  // stops at the password.
  EXPECT_EQ(gateway_send(*t.core, "email", " Ada@Example.org ", "x").error().message, "Email password is not set");
  ASSERT_TRUE(secret_store_set("email-password", "pw"));
  // A configured address that would break the envelope is refused before any connection is made.
  AppConfig config = *config_load(*t.core->db);
  // The recipient used below is valid, so the refusal can only come from the mailbox's own
  // address, whose line break would start another SMTP command.
  config.email_server = EmailServerConfig{"agent@example.com>\r\nRCPT TO:<x@y.example", "", "imap.invalid", 993,
                                          "smtp.invalid", 465};
  ASSERT_TRUE(config_save(*t.core->db, config));
  // The password is tied to the servers it was saved with; without a matching origin the reply
  // would be refused for that reason instead.
  ASSERT_TRUE(secret_store_origin_set("email-password", email_servers_origin(config.email_server)));
  EXPECT_EQ(gateway_send(*t.core, "email", "ada@example.org", "x").error().message, "Invalid email address");
  secret_store_delete("email-password");
}

TEST(EmailBot, EndsWithTheValidationTextWhenTheSettingsAreIncomplete) {
  TestCore t;
  ASSERT_TRUE(secret_store_set("email-password", "pw"));
  // Starting succeeds even with incomplete settings: they are checked in the task, which reports
  // the problem through the status and then ends.
  ASSERT_TRUE(gateway_start(t.core, "email"));
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  const GatewayStatus status = gateway_status_list(*t.core)[4];
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.username, std::nullopt);
  EXPECT_EQ(status.error, "Enter the email address the agent will use");
  EXPECT_TRUE((*t.core->gateway.lock())->bots.empty()) << "the task removed its entry";
  secret_store_delete("email-password");
}

TEST(EmailBot, PausesLongerAfterEachFailureUpToTwoMinutes) {
  std::vector<std::int64_t> pauses{email_bot_timings().first_backoff_s};
  while (pauses.size() < 9) pauses.push_back(email_backoff_next(pauses.back()));
  // Doubling gives 2, 4, 8, 16, 32, 64; the next step would be 128 and is cut to 120, where it
  // stays.
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 120, 120, 120}));
}

TEST(EmailBot, RetriesAnUnreachableServerUntilStopped) {
  TestCore t;
  // Shrinks the first pauses from 2 s and 4 s to 10 ms and 20 ms, so that several attempts fit
  // into the 300 ms sleep. It is set before the start because the task reads it from another
  // thread.
  email_bot_timings().backoff_unit = std::chrono::milliseconds(5);
  AppConfig config = *config_load(*t.core->db);
  // A closed loopback port: every connection fails at once and counts as transient.
  config.email_server = EmailServerConfig{"agent@example.com", "", "127.0.0.1", 1, "127.0.0.1", 1};
  ASSERT_TRUE(config_save(*t.core->db, config));
  ASSERT_TRUE(secret_store_set("email-password", "pw"));
  ASSERT_TRUE(secret_store_origin_set("email-password", email_servers_origin(config.email_server)));
  ASSERT_TRUE(gateway_start(t.core, "email"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE((*t.core->gateway.lock())->bots.contains("email")) << "still trying";
  EXPECT_EQ(email_error(*t.core), std::nullopt) << "transient failures are not shown";
  gateway_stop(*t.core, "email");
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(5))) << "a stop during a pause ends the task at once";
  // Restored only after the task has ended, so nothing reads the timings while they are written.
  email_bot_timings() = EmailBotTimings{};
  secret_store_delete("email-password");
}

// The mail servers in the settings can be rewritten outside the program. The password then stays home:
// the bot stops with a text that sends the user to Settings, a reply is refused, and nothing connects to
// the rewritten server.
TEST(EmailBot, ThePasswordGoesOnlyToTheServersItWasSavedWith) {
  TestCore t;
  // Non-blocking, so that the accept at the end returns at once when no connection is waiting
  // instead of hanging the test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero, which lets the kernel choose a free one; getsockname reads
  // it back below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into this queue without an accept, so even a brief attempt by
  // the bot or the reply would still be found at the end.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = static_cast<std::uint16_t>(ntohs(addr.sin_port));

  AppConfig config = *config_load(*t.core->db);
  config.email_server = EmailServerConfig{"agent@example.com", "", "imap.example.com", 993, "smtp.example.com", 465};
  ASSERT_TRUE(secret_store_set("email-password", "pw"));
  // The origin is recorded for the example.com servers first; only the saved settings are then
  // pointed at the listener, which creates the mismatch under test.
  ASSERT_TRUE(secret_store_origin_set("email-password", email_servers_origin(config.email_server)));
  config.email_server.imap_host = config.email_server.smtp_host = "127.0.0.1";
  config.email_server.imap_port = config.email_server.smtp_port = port;
  ASSERT_TRUE(config_save(*t.core->db, config));

  ASSERT_TRUE(gateway_start(t.core, "email"));
  ASSERT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  const std::optional<std::string> error = gateway_status_list(*t.core)[4].error;
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("changed outside Settings"), std::string::npos) << *error;
  EXPECT_TRUE((*t.core->gateway.lock())->bots.empty());
  // The reply path makes the same origin check by itself, with no bot running.
  auto reply = gateway_send(*t.core, "email", "ada@example.org", "x");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("changed outside Settings"), std::string::npos) << reply.error().message;
  // Checked only after the bot task has ended and the reply has returned, so neither can still
  // connect later.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "nothing connected to the rewritten server";
  ::close(listener);
  secret_store_delete("email-password");
  secret_store_origin_set("email-password", "");
}
