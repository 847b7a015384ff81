/*
 * Checks the reply mail from its pieces up to the finished text: framing, subject, header lines,
 * Base64 body, header cleaning and date format, and also the refusal of a bad envelope address. A
 * fixed draft supplies the addresses, Message-ID and date, so a composed mail can be compared byte
 * for byte after two helpers split it at its first empty line. The date test changes the time zone
 * of the whole process and puts it back at the end.
 */
#include "mail/email_reply.h"

#include <gtest/gtest.h>

#include "platform/random.h"

namespace {
EmailReplyDraft draft(std::string text, std::optional<EmailThreadRef> thread = std::nullopt) {
  return {"agent@example.com", "ada@example.org", std::move(text), std::move(thread), "<id@kestrova-agent>",
          "Sun, 13 Dec 2026 10:00:00 +0000"};
}

// The +2 keeps the CR LF of the last header line, so that line can be matched with its ending like
// the others.
std::string header_block(const std::string& mail) { return mail.substr(0, mail.find("\r\n\r\n") + 2); }
std::string body_of(const std::string& mail) { return mail.substr(mail.find("\r\n\r\n") + 4); }
}  // namespace

TEST(EmailReply, FramesDataWithDotStuffing) {
  // The empty message still gets a CR LF before the closing dot, while ".\r\n" already ends in one
  // and gets no second. The bare LF in "x\ny" stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\n.b\r\n..c", "a\r\n..b\r\n...c\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"x\ny", "x\ny\r\n.\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(smtp_data_frame(in), want) << in;
}

TEST(EmailReply, ChoosesTheSubject) {
  // Markers go repeatedly and in either case, so "re: FWD:re:Plans" loses three; "re : x" keeps
  // its start because a space precedes the colon.
  const std::pair<std::optional<EmailThreadRef>, std::string> cases[] = {
      {std::nullopt, "Corvane"},
      {EmailThreadRef{"re: FWD:re:Plans", "<m>", ""}, "Re: Plans"},
      {EmailThreadRef{"", "<m>", ""}, "Re: Corvane"},
      {EmailThreadRef{"Re:", "<m>", ""}, "Re: Corvane"},
      {EmailThreadRef{"re : x", "<m>", ""}, "Re: re : x"},
  };
  for (const auto& [thread, want] : cases) EXPECT_EQ(email_reply_subject(thread), want);
}

TEST(EmailReply, WritesHeadersThreadingAndTheBody) {
  const std::string plain = email_reply_compose(draft("hi"));
  EXPECT_EQ(header_block(plain),
            "From: Corvane <agent@example.com>\r\nTo: <ada@example.org>\r\nSubject: Corvane\r\n"
            "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <id@kestrova-agent>\r\n"
            "Auto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n");

  const std::string threaded = email_reply_compose(draft("x", EmailThreadRef{"Été\n", "<m1@x>", ""}));
  // The encoded word decodes to "Re: Été": the line feed is gone before encoding.
  EXPECT_NE(threaded.find("Subject: =?UTF-8?B?UmU6IMOJdMOp?=\r\n"), std::string::npos) << threaded;
  EXPECT_NE(threaded.find("In-Reply-To: <m1@x>\r\nReferences: <m1@x>\r\n"), std::string::npos);
  const std::string with_refs = email_reply_compose(draft("x", EmailThreadRef{"s\t", "<m2@x>", "<m0@x> <m1@x>"}));
  EXPECT_NE(with_refs.find("Subject: Re: s\r\n"), std::string::npos);
  EXPECT_NE(with_refs.find("References: <m0@x> <m1@x> <m2@x>\r\n"), std::string::npos);
  // Without a message id the older references are left out too.
  const std::string no_id = email_reply_compose(draft("x", EmailThreadRef{"s", "", "<m0@x>"}));
  EXPECT_EQ(no_id.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(no_id.find("References"), std::string::npos);

  EXPECT_EQ(body_of(email_reply_compose(draft("a\nb\r\nc\rd"))), base64_encode(as_bytes("a\r\nb\r\nc\rd")) + "\r\n");
  EXPECT_EQ(body_of(email_reply_compose(draft(""))), "");
  const auto body_lines = [](std::size_t bytes) {
    const std::string body = body_of(email_reply_compose(draft(std::string(bytes, 'q'))));
    std::size_t lines = 0;
    for (std::size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at + 2)) ++lines;
    return lines;
  };
  // 57 bytes make exactly 76 Base64 characters, one full line; 100,000 bytes need 1754 full lines
  // and a shorter one.
  EXPECT_EQ(body_lines(57), 1u);
  EXPECT_EQ(body_lines(58), 2u);
  EXPECT_EQ(body_lines(114), 2u);
  EXPECT_EQ(body_lines(100'000), 1755u) << "never split into several mails";
}

TEST(EmailReply, CleansHeaderValues) {
  // U+0085 takes two bytes in UTF-8, so the cleaning has to go by character, not by byte.
  EXPECT_EQ(header_value_clean("a\r\nb\tc\x7f\u0085d é"), "abcd é");
}

TEST(EmailReply, RefusesAnEnvelopeAddressThatIsNotAnAddress) {
  // Checked before any connection: the host is never contacted.
  const EmailServerConfig server{"agent@example.com>\r\nRCPT TO:<x@evil.example", "", "imap.invalid", 993, "smtp.invalid", 465};
  EXPECT_EQ(email_reply_deliver(server, "pw", "ada@example.org", "x").error(), kInvalidEmailAddress);
}

TEST(EmailReply, FormatsDates) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned.
  const std::string before = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(mail_date_format(1'797'156'000), "Sun, 13 Dec 2026 10:00:00 +0000");
  // POSIX counts hours west of Greenwich as positive, so EST5 prints as -0500.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(mail_date_format(1'797'156'000), "Sun, 13 Dec 2026 05:00:00 -0500");
  // A variable that was unset is unset again, since an empty TZ is not the same as none.
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
