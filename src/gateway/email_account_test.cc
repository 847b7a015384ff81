#include "gateway/email_account.h"

#include <gtest/gtest.h>

#include "mail/smtp_client.h"
#include "storage/secret_store.h"
#include "support/network_isolation.h"
#include "support/test_core.h"

namespace {
EmailServerConfig mailbox(std::string address, std::string imap, std::string smtp, std::string username = "") {
  return EmailServerConfig{.address = std::move(address), .username = std::move(username), .imap_host = std::move(imap),
                           .imap_port = 993, .smtp_host = std::move(smtp), .smtp_port = 465};
}
}  // namespace

// A mail provider's servers get a mailbox's password only for that provider's own addresses, or when the
// record names the sign-in (as the set-up steps do when the user picks the provider for another domain).
TEST(EmailAccount, APasswordGoesOnlyToServersChosenForTheAddress) {
  struct Case {
    EmailServerConfig server;
    bool chosen;
  } cases[] = {
      {mailbox("me@example.org", "imap.gmail.com", "smtp.gmail.com"), false},
      {mailbox("Me@Example.org ", " IMAP.Gmail.com", "smtp.gmail.com"), false},
      {mailbox("me@example.org", "mail.example.org", "smtp.gmail.com"), false},
      {mailbox("me@example.org", "imap.gmail.com", "mail.example.org"), false},
      {mailbox("me@gmail.com.example.org", "imap.gmail.com", "smtp.gmail.com"), false},
      {mailbox("me@gmail.com", "imap.mail.me.com", "smtp.mail.me.com"), false},
      {mailbox("me@icloud.com", "imap.fastmail.com", "smtp.fastmail.com"), false},
      {mailbox("me@example.org", "imap.mail.yahoo.com", "smtp.mail.yahoo.com"), false},
      {mailbox("me@gmail.com", "imap.gmail.com", "smtp.gmail.com"), true},
      {mailbox("me@GoogleMail.com", "imap.gmail.com", "smtp.gmail.com"), true},
      {mailbox("me@mac.com", "imap.mail.me.com", "smtp.mail.me.com"), true},
      {mailbox("me@yahoo.co.uk", "imap.mail.yahoo.com", "smtp.mail.yahoo.com"), true},
      {mailbox("me@ymail.com", "imap.mail.yahoo.com", "smtp.mail.yahoo.com"), true},
      {mailbox("me@fastmail.fm", "imap.fastmail.com", "smtp.fastmail.com"), true},
      {mailbox("me@example.org", "mail.example.org", "mail.example.org"), true},
      {mailbox("me@example.org", "imap.gmail.com", "smtp.gmail.com", "me@example.org"), true},
  };
  for (const Case& c : cases) {
    auto server = email_account_validate(c.server);
    ASSERT_TRUE(server) << c.server.address;
    auto chosen = email_servers_chosen(*server);
    EXPECT_EQ(chosen.has_value(), c.chosen) << c.server.address << " " << c.server.imap_host << " " << c.server.smtp_host;
    if (!chosen) {
      EXPECT_EQ(chosen.error().code, "VALIDATION_ERROR");
    }
  }
}

// The set-up command refuses before it connects anywhere and stores nothing. Run only where nothing can
// leave the machine: without the check, the command would look up a provider's server.
TEST(EmailAccount, SetUpRefusesAProvidersServersForAnotherDomain) {
  if (!network_isolated()) GTEST_SKIP() << "needs a network namespace with the loopback interface only";
  TestCore t;
  secret_store_delete("email-password");
  auto saved = email_set_account_async(*t.core, mailbox("me@example.org", "imap.gmail.com", "smtp.gmail.com"), "app password");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "VALIDATION_ERROR") << saved.error().message;
  EXPECT_NE(saved.error().message.find("me@example.org is not a Gmail address"), std::string::npos) << saved.error().message;
  EXPECT_FALSE(secret_store_has("email-password"));
}
