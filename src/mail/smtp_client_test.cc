/*
 * Checks the SMTP reply reader, the command helper and the checks of the mailbox settings against
 * fixed inputs. The protocol tests feed scripted server text through an in-memory stream, and one
 * of them also captures what the client wrote. The remaining tests are tables or short lists of
 * inputs with the result each must give, so a changed rule shows up as a single failing row.
 */
#include "mail/smtp_client.h"

#include <gtest/gtest.h>

namespace {
MailConnection scripted(std::string server, std::string* written = nullptr) {
  return mail_conn_new(mail_memory_stream(std::move(server), written, 5));
}
}  // namespace

TEST(SmtpClient, ReadsRepliesAndRefusesWhatIsNotSmtp) {
  struct Case {
    std::string server;
    MailResult<SmtpReply> want;
  };
  // A two-digit code or a line of another protocol is refused as not SMTP. A reply that stops
  // after a continuation line counts as a closed connection instead, because the line that would
  // end it never came.
  const Case cases[] = {
      {"250-first\r\n250-second\r\n250 last\r\n", SmtpReply{250, "first second last"}},
      {"220\r\n", SmtpReply{220, ""}},
      {"354 go ahead  \r\n", SmtpReply{354, "go ahead"}},
      {"25 short\r\n", std::unexpected(std::string(kSmtpNotSmtp))},
      {"* OK imap\r\n", std::unexpected(std::string(kSmtpNotSmtp))},
      {"250-first\r\n", std::unexpected(std::string(kMailClosed))},
      {"", std::unexpected(std::string(kMailClosed))},
  };
  for (const Case& c : cases) {
    MailConnection conn = scripted(c.server);
    EXPECT_EQ(smtp_reply_read(conn), c.want) << c.server;
  }
}

// A server that never ends its reply: bare continuation lines or long ones, each under the line limit.
TEST(SmtpClient, StopsAReplyThatNeverEnds) {
  std::string bare, long_lines;
  // These 1048577 lines carry no text of their own, so they pass the limit only if the blanks that
  // join the lines are counted too.
  for (std::size_t i = 0; i <= kSmtpReplyMaxBytes; ++i) bare += "250-\r\n";
  // Three texts of 524288 bytes make 1572864, over the limit of 1048576, though no single line
  // reaches it.
  for (int i = 0; i < 3; ++i) long_lines += "250-" + std::string(kSmtpReplyMaxBytes / 2, 'x') + "\r\n";
  for (const std::string* server : {&bare, &long_lines}) {
    // The closing line makes the reply complete, so a reader without the limit would succeed here
    // and fail the test.
    MailConnection conn = mail_conn_new(mail_memory_stream(*server + "250 end\r\n", nullptr, 65536));
    EXPECT_EQ(smtp_reply_read(conn), std::unexpected(std::string(kSmtpReplyTooLarge)));
  }
  // 1048566 bytes, one joining blank and the three of "end" make 1048570, six under the limit.
  std::string fits = "250-" + std::string(kSmtpReplyMaxBytes - 10, 'x') + "\r\n250 end\r\n";
  MailConnection conn = mail_conn_new(mail_memory_stream(fits, nullptr, 65536));
  EXPECT_TRUE(smtp_reply_read(conn)) << "a long reply under the limit is read";
}

TEST(SmtpClient, NamesTheFailedCommandAndHidesCredentials) {
  std::string written;
  // One scripted reply for each command below, in the order they are sent.
  MailConnection conn = scripted("501 Syntax error\r\n535 5.7.8 Bad credentials\r\n250 ok\r\n", &written);
  EXPECT_EQ(smtp_command(conn, "EHLO kestrova-agent", {250}).error(), "EHLO failed (501 Syntax error)");
  const std::string auth = "AUTH PLAIN " + smtp_auth_plain_payload("ada", "secret");
  EXPECT_EQ(smtp_command(conn, auth, {235}).error(), "Sign-in failed (535 5.7.8 Bad credentials)");
  EXPECT_EQ(smtp_command(conn, "RCPT TO:<a@b.c>", {250, 251})->code, 250);
  // The refused commands were written as well, each ended by its own CRLF.
  EXPECT_EQ(written, "EHLO kestrova-agent\r\n" + auth + "\r\nRCPT TO:<a@b.c>\r\n");
  // NUL, ada, NUL and secret are 11 bytes: three groups of three and two left over, hence 16
  // characters with one padding sign.
  EXPECT_EQ(smtp_auth_plain_payload("ada", "secret"), "AGFkYQBzZWNyZXQ=");
}

TEST(SmtpClient, ChecksAddressesAndHostNames) {
  const std::pair<std::string, bool> addresses[] = {
      {"ada@example.com", true},
      {"a@b@example.com", true},
      {"@example.com", false},
      {"ada@localhost", false},
      {"ada@-example.com", false},
      {"ada@example.com.", true},
      {"a da@example.com", false},
      {"ada@example.com\r\nRCPT TO:<x@y.z>", false},
      {"ada>@example.com", false},
      {"ada\"@example.com", false},
      {"ada,b@example.com", false},
      {"ad\u0085a@example.com", false},
      {std::string(242, 'a') + "@example.com", true},
      {std::string(243, 'a') + "@example.com", false},
  };
  for (const auto& [address, want] : addresses) EXPECT_EQ(email_address_valid(address), want) << address;
  const std::pair<std::string, bool> hosts[] = {
      {"imap.example.com", true}, {"-imap.example.com", false}, {".example.com", false}, {"example.com-", true},
      {"", false}, {std::string(254, 'a'), false}, {"ex_ample.com", false}, {"exämple.com", false},
  };
  for (const auto& [host, want] : hosts) EXPECT_EQ(host_name_valid(host), want) << host;
}

TEST(SmtpClient, NormalisesAndChecksTheAccountSettings) {
  auto valid = email_account_validate({" Ada@Example.COM ", " ada ", "IMAP.Example.com", 0, " smtp.example.com", 0});
  ASSERT_TRUE(valid);
  EXPECT_EQ(*valid, (EmailServerConfig{"ada@example.com", "ada", "imap.example.com", 993, "smtp.example.com", 465}));
  // A port that is set stays as given, and an empty sign-in name is accepted.
  EXPECT_EQ(email_account_validate({"ada@example.com", "", "imap.example.com", 143, "smtp.example.com", 587})->smtp_port, 587);
  EXPECT_EQ(email_account_validate({"", "", "imap.example.com", 0, "smtp.example.com", 0}).error(),
            "Enter the email address the agent will use");
  EXPECT_EQ(email_account_validate({"a@example.com", "", "imap example", 0, "smtp.example.com", 0}).error(),
            "Enter the mail server names (for example imap.gmail.com)");
  // The tab sits inside the name, where trimming cannot remove it, so the check has to refuse it.
  EXPECT_EQ(email_account_validate({"a@example.com", "a\tb", "imap.example.com", 0, "smtp.example.com", 0}).error(),
            "Invalid sign-in name");
}

TEST(SmtpClient, NormalisesPastedPasswords) {
  // The no-break space counts as white space. One capital letter is enough to keep the inner
  // blanks, since the text is then no longer 16 lower-case letters.
  const std::pair<std::string, std::string> cases[] = {
      {"abcd efgh ijkl mnop", "abcdefghijklmnop"},
      {" abcd\u00a0efgh ijkl mnop\n", "abcdefghijklmnop"},
      {"  my pass word  ", "my pass word"},
      {"Abcd efgh ijkl mnop", "Abcd efgh ijkl mnop"},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(email_password_normalize(in), want) << in;
}
