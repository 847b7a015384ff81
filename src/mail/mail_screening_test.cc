/*
 * Checks the pure functions of mail screening against tables of literal mails, headers and
 * addresses. Each test loops over its cases and prints the case's name or input on failure, so one
 * run shows all the failing rows. The cases that decide about the sender first build a MailTrust
 * with mail_trust_for and pass it to sender_verified along with hand-made headers, which leaves
 * the MIME reader out of the result. The last test runs a whole raw mail through
 * incoming_email_parse, where the steps meet. There is no fixture and no shared mutable state, so
 * the tests can run in any order.
 */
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
  // The Base64 text w4lsaXNl holds the bytes C3 89 6C 69 73 65, which are "Élise" in UTF-8. An
  // empty trust will do, because only the display name is looked at.
  EXPECT_EQ(incoming_email_parse("From: =?UTF-8?B?w4lsaXNl?= <elise@example.fr>\r\n\r\nhi", MailTrust{}).from_name, "Élise");
}

namespace {
// A mailbox on a server of its own: its receiving side names itself under corp.example.
const EmailServerConfig kOwnServer{"bot@corp.example", "", "imap.corp.example", 993, "smtp.corp.example", 465};

// Makes one header per value, with the first value as the topmost header. The name is written in
// lowercase because mail_headers_parse stores names that way and mail_header_get compares them
// exactly.
MailHeaders results(std::initializer_list<std::string> values) {
  MailHeaders out;
  for (const std::string& value : values) out.push_back({"authentication-results", value});
  return out;
}
}  // namespace

TEST(MailScreening, BelievesOnlyAPassForTheSendersDomain) {
  struct Case {
    std::string name;
    MailHeaders headers;
    std::string from;
    bool want;
  };
  // A trusted id in front of the results, so that the rows using it turn only on the method, the
  // result and the domain.
  const std::string mx = "mx.corp.example; ";
  // The row with comments everywhere also keeps a raw line fold in its value. mail_headers_parse
  // would have joined those lines, so here the grammar reader itself has to take CR and LF as
  // white space. Its header.b value contains "+", "/" and "=", none of which may end the property
  // early.
  const Case cases[] = {
      {"dkim for the parent domain", results({mx + "dkim=pass header.d=example.com"}), "a@mail.example.com", true},
      {"dkim header.i with an at sign", results({mx + "dkim=pass header.i=@example.com"}), "a@example.com", true},
      {"spf for the domain", results({mx + "spf=pass smtp.mailfrom=x@Example.com"}), "a@example.com", true},
      {"spf for an unrelated domain", results({mx + "spf=pass smtp.mailfrom=other.org"}), "a@example.com", false},
      {"dmarc for the domain", results({mx + "dmarc=pass header.from=example.com"}), "a@example.com", true},
      {"dmarc without header.from", results({mx + "dmarc=pass"}), "a@example.com", false},
      {"dmarc for another domain", results({mx + "dmarc=pass header.from=evil.com"}), "a@example.com", false},
      {"a later result vouches", results({mx + "dmarc=pass header.from=evil.com; spf=pass smtp.mailfrom=a@example.com"}),
       "a@example.com", true},
      {"a failing dkim", results({mx + "dkim=fail header.d=example.com"}), "a@example.com", false},
      {"the domain is a suffix without a dot", results({mx + "dkim=pass header.d=ample.com"}), "a@example.com", false},
      {"a subdomain of the sender vouched", results({mx + "dkim=pass header.d=mail.example.com"}), "a@example.com", true},
      {"no header", {}, "a@example.com", false},
      {"no domain", results({mx + "dmarc=pass header.from=example.com"}), "nobody", false},
      {"a quoted value", results({mx + "dkim=pass header.d=\"example.com\""}), "a@example.com", true},
      {"a version, capitals and comments everywhere",
       results({"MX.Corp.Example 1 (edge);\r\n dkim=pass (2048-bit key) header.i=@example.com header.s=k1 header.b=Ab+/c=d; "
                "spf=pass (corp.example: domain of a@example.com designates 192.0.2.1) SMTP.MailFrom=a@example.com; "
                "DMARC=Pass (p=NONE) Header.From=Example.COM"}),
       "a@example.com", true},
      {"a quoted id", results({"\"mx.corp.example\"; dkim=pass header.d=example.com"}), "a@example.com", true},
  };
  const MailTrust trust = mail_trust_for(kOwnServer);
  for (const Case& c : cases) EXPECT_EQ(sender_verified(c.headers, c.from, trust), c.want) << c.name;
}

// Text the sender wrote, inside a result or in a header of its own, never vouches for the sender.
TEST(MailScreening, IsNotFooledByHeadersTheSenderWrote) {
  // Rows with quotes and comments hold text that a plain split at ";" would misread. In
  // smtp.mailfrom="x; dkim=pass header.d=example.com; y"@evil.example the whole quoted part
  // belongs to one address at evil.example; cut at the semicolons, it would yield a DKIM pass for
  // example.com. In the two rows that never close, the pass stands before the break and still does
  // not count, since a value that was not read to its end is dropped as a whole.
  const std::pair<std::string, MailHeaders> cases[] = {
      {"a quoted local part holding a result",
       results({"mx.corp.example; spf=pass smtp.mailfrom=\"x;dmarc=pass\"@evil.example"})},
      {"a quoted local part naming the domain",
       results({"mx.corp.example; spf=pass smtp.mailfrom=\"x; dkim=pass header.d=example.com; y\"@evil.example"})},
      {"an escaped quote inside the quoted string",
       results({"mx.corp.example; spf=pass smtp.mailfrom=\"x\\\"; dkim=pass header.d=example.com\"@evil.example"})},
      {"a comment holding a result",
       results({"mx.corp.example; spf=fail (ok; dkim=pass header.d=example.com) smtp.mailfrom=evil.example"})},
      {"a nested comment", results({"mx.corp.example; spf=fail (a (b); dkim=pass header.d=example.com) x.y=z"})},
      {"an escaped parenthesis inside the comment",
       results({"mx.corp.example; spf=fail (a \\) ; dkim=pass header.d=example.com) smtp.mailfrom=evil.example"})},
      {"a comment that never closes", results({"mx.corp.example; dkim=pass header.d=example.com (x"})},
      {"a quoted string that never closes", results({"mx.corp.example; dkim=pass header.d=example.com x.y=\"z"})},
      {"an address that names two domains", results({"mx.corp.example; spf=pass smtp.mailfrom=x@evil.example@example.com"})},
      {"a server the mailbox does not use", results({"mx.evil.example; dmarc=pass header.from=example.com"})},
      {"a name that only ends like the mailbox's", results({"evilcorp.example; dmarc=pass header.from=example.com"})},
      {"a name that only begins like the mailbox's",
       results({"mx.corp.example.evil.example; dmarc=pass header.from=example.com"})},
      {"a large provider the mailbox is not at", results({"mx.google.com; dmarc=pass header.from=example.com"})},
      {"a header without a server name", results({"dmarc=pass header.from=example.com"})},
      {"no result", results({"mx.corp.example; none"})},
      {"a copy of the receiving side's name below its own header",
       results({"mx.corp.example; dmarc=fail header.from=example.com", "mx.corp.example; dmarc=pass header.from=example.com"})},
  };
  const MailTrust trust = mail_trust_for(kOwnServer);
  for (const auto& [name, headers] : cases) EXPECT_FALSE(sender_verified(headers, "a@example.com", trust)) << name;

  // The receiving side's own headers still count when a stranger's sits above or beside them.
  EXPECT_TRUE(sender_verified(results({"mx.evil.example; dmarc=fail", "mx.corp.example; dkim=pass header.d=example.com"}),
                              "a@example.com", trust));
}

// A receiving server removes only the headers under its own id; a header under a sibling or parent id
// (another host of the same domain, the domain itself, another host of the same provider) below the
// topmost trusted one may have come with the mail, so only that topmost header counts.
TEST(MailScreening, OnlyTheTopmostTrustedHeaderCounts) {
  struct Case {
    std::string name;
    EmailServerConfig server;
    MailHeaders headers;
  };
  // Fastmail's receiving hosts name themselves under messagingengine.com, not under the domain of
  // the IMAP host. The trusted ids of this mailbox therefore can't be derived from its host names
  // and have to come from what mail_trust_for knows about the provider.
  const EmailServerConfig fastmail{"me@fastmail.com", "", "imap.fastmail.com", 993, "smtp.fastmail.com", 465};
  const EmailServerConfig yahoo{"me@yahoo.com", "", "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465};
  const std::string forged = "dkim=pass header.d=example.com";
  // A topmost trusted header uses up the only chance even when it says nothing useful: "none", a
  // failing check or an unclosed comment does not hand the decision to the next header. The row
  // with one header per check shows the price of the rule, as a DKIM pass in the second trusted
  // header is refused as well.
  const Case cases[] = {
      {"the parent id", kOwnServer, results({"mx.corp.example; dkim=fail header.d=example.com", "corp.example; " + forged})},
      {"a sibling id", kOwnServer, results({"mx.corp.example; dkim=fail header.d=example.com", "x.corp.example; " + forged})},
      {"a sibling id below a result-less header", kOwnServer, results({"mx.corp.example; none", "x.corp.example; " + forged})},
      {"one header per check", kOwnServer,
       results({"spf.corp.example; spf=none", "dkim.corp.example; dkim=pass header.d=example.com"})},
      {"a broken topmost header", kOwnServer, results({"mx.corp.example; dkim=pass (x", "mx2.corp.example; " + forged})},
      {"a sibling host at Fastmail", fastmail,
       results({"mx1.messagingengine.com; dkim=fail header.d=example.com", "mx6.messagingengine.com; " + forged})},
      {"the provider's domain at Fastmail", fastmail,
       results({"mx1.messagingengine.com; dkim=fail header.d=example.com", "messagingengine.com; " + forged})},
      {"a sibling host at Yahoo", yahoo,
       results({"atlas220.free.mail.bf1.yahoo.com; dkim=fail header.d=example.com", "yahoo.com; " + forged})},
  };
  // The trust is built per row because the rows belong to different mailboxes.
  for (const Case& c : cases) EXPECT_FALSE(sender_verified(c.headers, "a@example.com", mail_trust_for(c.server))) << c.name;
  // The topmost trusted header still vouches, with strangers' headers above it and anything below it.
  EXPECT_TRUE(sender_verified(results({"mx.evil.example; dkim=fail", "x.corp.example; " + forged, "mx.corp.example; dkim=fail"}),
                              "a@example.com", mail_trust_for(kOwnServer)));
  EXPECT_TRUE(sender_verified(results({"mx1.messagingengine.com; " + forged, "mx2.messagingengine.com; dkim=fail"}),
                              "a@example.com", mail_trust_for(fastmail)));
}

// A domain signs for its own subdomains and parents, but a public suffix is nobody's: a pass for "com",
// "co.uk" or "github.io" says nothing about a sender under it.
TEST(MailScreening, APublicSuffixDoesNotAlign) {
  const std::string mx = "mx.corp.example; ";
  const struct {
    std::string result, from;
    bool want;
  } cases[] = {
      {"dkim=pass header.d=com", "a@example.com", false},
      {"dkim=pass header.i=@com", "a@example.com", false},
      {"dkim=pass header.d=co.uk", "a@example.co.uk", false},
      {"dkim=pass header.d=co.uk", "a@mail.example.co.uk", false},
      {"dkim=pass header.d=github.io", "a@someone.github.io", false},
      {"spf=pass smtp.mailfrom=x@org", "a@example.org", false},
      {"dmarc=pass header.from=uk", "a@example.co.uk", false},
      {"dkim=pass header.d=example.co.uk", "a@mail.example.co.uk", true},
      {"dkim=pass header.d=example.co.uk", "a@example.co.uk", true},
      {"dkim=pass header.d=someone.github.io", "a@someone.github.io", true},
      {"dkim=pass header.d=mail.example.com", "a@example.com", true},
  };
  const MailTrust trust = mail_trust_for(kOwnServer);
  for (const auto& c : cases)
    EXPECT_EQ(sender_verified(results({mx + c.result}), c.from, trust), c.want) << c.result << " for " << c.from;
}

TEST(MailScreening, TrustsTheServersTheMailboxReceivesMailThrough) {
  struct Case {
    std::string name;
    EmailServerConfig server;
    std::vector<std::string> trusted, untrusted;
  };
  const Case cases[] = {
      {"its own server", kOwnServer, {"corp.example", "mx.corp.example", "imap.corp.example", "MX2.Corp.Example"},
       {"mx.google.com", "example", "xcorp.example", "corp.example.org", ""}},
      {"a large provider", {"me@gmail.com", "", "imap.gmail.com", 993, "smtp.gmail.com", 465},
       {"mx.google.com"}, {"gmail.com", "imap.gmail.com", "google.com", "mx.corp.example"}},
      {"a custom domain at a large provider", {"me@corp.example", "", "imap.gmail.com", 993, "smtp.gmail.com", 465},
       {"mx.google.com"}, {"corp.example", "mx.corp.example"}},
      {"a provider's address received on another server", {"me@gmail.com", "", "mail.home.example", 993, "mail.home.example", 465},
       {"home.example", "mx.home.example"}, {"gmail.com", "mx.google.com"}},
      {"servers named by number", {"me@corp.example", "", "192.0.2.7", 993, "[2001:db8::1]", 465},
       {"mx.corp.example"}, {"192.0.2.7", "0.2.7", "2.7"}},
  };
  for (const Case& c : cases) {
    const MailTrust trust = mail_trust_for(c.server);
    for (const std::string& id : c.trusted) EXPECT_TRUE(mail_authserv_trusted(trust, id)) << c.name << ": " << id;
    for (const std::string& id : c.untrusted) EXPECT_FALSE(mail_authserv_trusted(trust, id)) << c.name << ": " << id;
  }
  // A receiving side that writes no server name: only the topmost header is its own.
  const MailTrust microsoft = mail_trust_for({"me@corp.example", "", "outlook.office365.com", 993, "smtp.office365.com", 587});
  // The value starts straight with a result, so there is no authserv-id to compare. Its comments
  // contain spaces and some results follow the semicolon without a blank, which the reader must
  // accept.
  const std::string pass = "spf=pass (sender IP is 192.0.2.1) smtp.mailfrom=example.com; dkim=none (message not signed) "
                           "header.d=none;dmarc=pass action=none header.from=example.com;compauth=pass reason=100";
  EXPECT_TRUE(sender_verified(results({pass}), "a@example.com", microsoft));
  // The same passing value, now in second place, is ignored: without a name nothing ties it to the
  // receiving side but its position at the top.
  EXPECT_FALSE(sender_verified(results({"spf=fail smtp.mailfrom=example.com", pass}), "a@example.com", microsoft));
  // A mailbox whose server does name itself gets nothing from a header without a name.
  EXPECT_FALSE(sender_verified(results({pass}), "a@example.com", mail_trust_for(kOwnServer)));
}

// Pins the parsed form itself, which sender_verified only shows indirectly.
TEST(MailScreening, ReadsAuthenticationResultsByTheirGrammar) {
  // The "1" after the id and the "/1" after dkim are version numbers and leave no trace in the
  // result. The final semicolon neither adds an empty result nor makes the value incomplete.
  const AuthResults read = auth_results_parse(
      "mx.corp.example 1; spf=pass (a; b) smtp.mailfrom=\"x;y\"@Evil.example; dkim/1=pass reason=\"good; sig\" "
      "header.d=example.com;");
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(read.authserv_id, "mx.corp.example");
  EXPECT_EQ(read.results,
            (std::vector<AuthResult>{{"spf", "pass", {{"smtp.mailfrom", "x;y@evil.example"}}},
                                     {"dkim", "pass", {{"reason", "good; sig"}, {"header.d", "example.com"}}}}));
  // Both an open comment after a good result and a method without a result leave complete false.
  EXPECT_FALSE(auth_results_parse("mx; dkim=pass header.d=example.com (").complete);
  EXPECT_FALSE(auth_results_parse("mx; dkim=").complete);
  EXPECT_FALSE(auth_results_parse("(never closed").authserv_id);
}

// Either the headers or the sender's local part is enough to mark a mail as automatic.
TEST(MailScreening, RecognisesAutomaticAndListMail) {
  struct Case {
    MailHeaders headers;
    std::string from;
    bool want;
  };
  // Auto-Submitted is the one header here with a value that means a person wrote the mail: "no",
  // whatever its case and surrounding blanks. The list headers count by being there. Of the local
  // parts, noreply-alerts matches by its beginning, while postmaster1 shows that postmaster needs
  // the whole name.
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
  // A signature starts at "-- " with its trailing blank, and a bare "--" is ordinary text. Blanks
  // at line ends are also removed from the output, so the signature test has to see the line
  // before that trim, or the two rows would look the same. Indentation is kept inside the text, as
  // in "  three", but goes at its very start.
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
  // A command replaces the rest: when the subject starts with "/", or the first line of the body
  // with text in it does, the prompt is that line alone. Otherwise subject and body are joined by
  // an empty line, and an empty one of the two leaves no empty line behind.
  const Case cases[] = {
      {"Re: RE:Fwd:  Plans", "See you", "Plans\n\nSee you"},
      {"Anything", "\n /pair 123456 \nmore", "/pair 123456"},
      {"", "Only body", "Only body"},
      {"/status", "ignored body", "/status"},
      {"Subject only", "", "Subject only"},
      {"re :odd", "b", "re :odd\n\nb"},
  };
  for (const Case& c : cases) {
    // Only subject and body are filled in. verified stays false and the prompt is still built, so
    // email_prompt_text does not check the sender and its caller has to.
    IncomingEmail mail;
    mail.subject = c.subject;
    mail.body = c.body;
    EXPECT_EQ(email_prompt_text(mail), c.want) << c.subject;
  }
  // Markers are removed one after another until none is left, with or without a blank after the
  // colon. A blank before the colon or a word that merely begins like a marker, such as
  // "Regarding", stops the removal.
  const std::pair<std::string, std::string> prefixes[] = {
      {" re: fwd: RE: topic", "topic"}, {"Aw: 답장: 회신:x", "x"}, {"Fw:", ""}, {"re :x", "re :x"}, {"Regarding", "Regarding"},
  };
  for (const auto& [in, want] : prefixes) EXPECT_EQ(subject_reply_prefix_strip(in), want) << in;
}

TEST(MailScreening, ReadsAWholeIncomingMail) {
  const IncomingEmail mail = incoming_email_parse(
      "From: Ada <ADA@example.com>\r\nSubject:  Re: Hello \r\nMessage-ID:  <m1@x> \r\nReferences: <m0@x>\r\n"
      "Authentication-Results: mx.corp.example; dmarc=pass header.from=example.com\r\n\r\nHi there\r\n> old\r\n",
      mail_trust_for(kOwnServer));
  EXPECT_EQ(mail.from, "ada@example.com");
  // The reply marker stays in the stored subject; it is taken off only when the prompt is built.
  EXPECT_EQ(mail.subject, "Re: Hello");
  EXPECT_EQ(mail.message_id, "<m1@x>");
  EXPECT_EQ(mail.references, "<m0@x>");
  EXPECT_EQ(mail.body, "Hi there");
  EXPECT_TRUE(mail.verified);
  EXPECT_FALSE(mail.automatic);
  // With no empty line, mail_split_header_body takes the whole text as headers and leaves the body
  // empty, and without a colon mail_headers_parse finds no header in it. Such input gives empty
  // fields rather than an error.
  const IncomingEmail empty = incoming_email_parse("garbage without headers", mail_trust_for(kOwnServer));
  EXPECT_EQ(empty.from, "");
  EXPECT_EQ(email_prompt_text(empty), "");
}
