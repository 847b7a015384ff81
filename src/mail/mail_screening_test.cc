#include "mail/mail_screening.h"

#include <gtest/gtest.h>

TEST(MailScreening, ParsesFromValues) {
  using P = std::pair<std::string, std::string>;
  const std::pair<std::string, P> cases[] = {
      {"\"Ada Lovelace\" <Ada@Example.ORG>", {"ada@example.org", "Ada Lovelace"}},
      {"bob@example.com", {"bob@example.com", ""}},
      {"<Bob@Example.com>", {"bob@example.com", ""}},
      {"a@example.com, b@example.com", {"a@example.com", ""}},
      {"", {"", ""}},
      {"Odd > name <x@y.z", {"odd > name <x@y.z", ""}},
  };
  for (const auto& [from, want] : cases) EXPECT_EQ(mail_from_parse(from), want) << from;
  EXPECT_EQ(incoming_email_parse("From: =?UTF-8?B?w4lsaXNl?= <elise@example.fr>\r\n\r\nhi").from_name, "Élise");
}

TEST(MailScreening, TrustsOnlyTheFirstAuthenticationResultsForTheSendersDomain) {
  struct Case {
    std::string name;
    MailHeaders headers;
    std::string from;
    bool want;
  };
  const auto ar = [](std::string value) { return MailHeaders{{"authentication-results", std::move(value)}}; };
  const Case cases[] = {
      {"dkim for the parent domain", ar("mx.example.net; dkim=pass header.d=example.com"), "a@mail.example.com", true},
      {"dkim header.i with an at sign", ar("mx; dkim=pass header.i=@example.com"), "a@example.com", true},
      {"spf for an unrelated domain", ar("mx; spf=pass smtp.mailfrom=other.org"), "a@example.com", false},
      {"dmarc without header.from", ar("mx; dmarc=pass"), "a@example.com", true},
      {"dmarc for another domain", ar("mx; dmarc=pass header.from=evil.com"), "a@example.com", false},
      {"a later piece vouches", ar("mx; dmarc=pass header.from=evil.com; spf=pass smtp.mailfrom=(x@Example.com)"),
       "a@example.com", true},
      {"a failing dkim", ar("mx; dkim=fail header.d=example.com"), "a@example.com", false},
      {"the domain is a suffix without a dot", ar("mx; dkim=pass header.d=ample.com"), "a@example.com", false},
      {"a subdomain of the sender vouched", ar("mx; dkim=pass header.d=mail.example.com"), "a@example.com", true},
      {"no header", {}, "a@example.com", false},
      {"no domain", ar("mx; dmarc=pass"), "nobody", false},
      {"only the first header counts",
       MailHeaders{{"authentication-results", "mx; dkim=fail"}, {"authentication-results", "mx; dmarc=pass"}},
       "a@example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sender_verified(c.headers, c.from), c.want) << c.name;
}

TEST(MailScreening, RecognisesAutomaticAndListMail) {
  struct Case {
    MailHeaders headers;
    std::string from;
    bool want;
  };
  const Case cases[] = {
      {{{"auto-submitted", " No "}}, "a@example.com", false},
      {{{"auto-submitted", "auto-replied"}}, "a@example.com", true},
      {{{"precedence", "Bulk"}}, "a@example.com", true},
      {{{"precedence", "first-class"}}, "a@example.com", false},
      {{{"list-id", "<l.example.com>"}}, "a@example.com", true},
      {{{"list-unsubscribe", "<mailto:x>"}}, "a@example.com", true},
      {{{"x-autoreply", "yes"}}, "a@example.com", true},
      {{}, "noreply-alerts@example.com", true},
      {{}, "no-reply@example.com", true},
      {{}, "donotreply@example.com", true},
      {{}, "mailer-daemon@example.com", true},
      {{}, "postmaster1@example.com", false},
      {{}, "ada@example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_is_automatic(c.headers, c.from), c.want) << c.from;
}

TEST(MailScreening, CleansBodiesOfQuotesAndSignatures) {
  const std::pair<std::string, std::string> cases[] = {
      {"New text\r\n\r\nOn Mon, Ada wrote:\r\n> old\r\n", "New text"},
      {"one\n> quoted\ntwo  \n  three", "one\ntwo\n  three"},
      {"body\n-- \nsig", "body"},
      {"body\n--\nkept", "body\n--\nkept"},
      {"top\n-----Original Message-----\nold", "top"},
      {"\n\n  text\n\n", "text"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(email_body_clean(in), want) << in;
}

TEST(MailScreening, BuildsThePromptFromSubjectAndBody) {
  struct Case {
    std::string subject, body, want;
  };
  const Case cases[] = {
      {"Re: RE:Fwd:  Plans", "See you", "Plans\n\nSee you"},
      {"Anything", "\n /pair 123456 \nmore", "/pair 123456"},
      {"", "Only body", "Only body"},
      {"/status", "ignored body", "/status"},
      {"Subject only", "", "Subject only"},
      {"re :odd", "b", "re :odd\n\nb"},
  };
  for (const Case& c : cases) {
    IncomingEmail mail;
    mail.subject = c.subject;
    mail.body = c.body;
    EXPECT_EQ(email_prompt_text(mail), c.want) << c.subject;
  }
  const std::pair<std::string, std::string> prefixes[] = {
      {" re: fwd: RE: topic", "topic"}, {"Aw: 답장: 회신:x", "x"}, {"Fw:", ""}, {"re :x", "re :x"}, {"Regarding", "Regarding"},
  };
  for (const auto& [in, want] : prefixes) EXPECT_EQ(subject_reply_prefix_strip(in), want) << in;
}

TEST(MailScreening, ReadsAWholeIncomingMail) {
  const IncomingEmail mail = incoming_email_parse(
      "From: Ada <ADA@example.com>\r\nSubject:  Re: Hello \r\nMessage-ID:  <m1@x> \r\nReferences: <m0@x>\r\n"
      "Authentication-Results: mx; dmarc=pass header.from=example.com\r\n\r\nHi there\r\n> old\r\n");
  EXPECT_EQ(mail.from, "ada@example.com");
  EXPECT_EQ(mail.subject, "Re: Hello");
  EXPECT_EQ(mail.message_id, "<m1@x>");
  EXPECT_EQ(mail.references, "<m0@x>");
  EXPECT_EQ(mail.body, "Hi there");
  EXPECT_TRUE(mail.verified);
  EXPECT_FALSE(mail.automatic);
  const IncomingEmail empty = incoming_email_parse("garbage without headers");
  EXPECT_EQ(empty.from, "");
  EXPECT_EQ(email_prompt_text(empty), "");
}
