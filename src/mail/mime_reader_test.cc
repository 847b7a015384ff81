/*
 * Runs the mail reading functions over tables of inputs and compares each result with a fixed
 * expectation. Whole messages come from fixture files and go through read_body, which splits,
 * parses the headers and picks the body text in that order; the single decoders are then called
 * directly on short strings. The last test sends damaged messages through incoming_email_parse
 * instead and looks only for a phrase in the resulting body. The tests share no state, so they can
 * run in any order.
 */
#include "mail/mime_reader.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mail/mail_screening.h"

namespace {
// Binary mode keeps CR LF as stored, which the expected texts depend on. A file that cannot be
// opened gives an empty string, not an error.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_MAIL_FIXTURES) + "/" + std::string(name), std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The header block and body are views into the message, so it must stay alive during the call; the
// returned text is a string of its own. Depth 0 marks the message itself, which leaves the full
// kMimeMaxDepth for nested parts.
std::optional<MimeText> read_body(std::string_view message) {
  const auto [block, body] = mail_split_header_body(message);
  return mime_body_text(mail_headers_parse(block), body, 0);
}
}  // namespace

TEST(MimeReader, ReadsTheTextOfRealisticMails) {
  struct Case {
    std::string file;
    std::optional<MimeText> want;
  };
  // The whole MimeText is compared, so a case also fails when the right words come from the wrong
  // kind of part. The first case expects the plain part although the HTML one comes earlier in the
  // mail.
  const Case cases[] = {
      {"alternative_html_first.eml", MimeText{true, "Café au lait, softbreak\r\n"}},
      {"mixed_html_with_attachment.eml", MimeText{false, "\nCafé\na <b>"}},
      {"windows_1252_quotes.eml", MimeText{true, "\u201cPrice\u201d \u2013 \u20ac 5 \u0081\r\n"}},
      {"five_levels.eml", MimeText{true, "found text\r\n"}},
      {"html_style_unterminated.eml", MimeText{false, "\nOne two\na <b>\nx\nyz &lt;"}},
  };
  for (const Case& c : cases) {
    const std::string message = fixture(c.file);
    // Stops at a missing fixture, which would otherwise show up as a puzzling body mismatch.
    ASSERT_FALSE(message.empty()) << c.file;
    EXPECT_EQ(read_body(message), c.want) << c.file;
  }
}

TEST(MimeReader, SplitsHeadersAndJoinsFoldedLines) {
  // The LF LF at offset 4 comes before the CR LF CR LF, yet the split must happen at the later
  // one, so the blank line stays inside the header block.
  const std::string message = "A: 1\n\nbody\r\n\r\nmore";
  EXPECT_EQ(mail_split_header_body(message).first, "A: 1\n\nbody") << "CR LF CR LF is searched first";
  EXPECT_EQ(mail_split_header_body("A: 1\n\nb").second, "b");
  EXPECT_EQ(mail_split_header_body("A: 1").second, "");

  // A continuation line with no header before it and a line without a colon are both dropped.
  // Repeated names stay as separate entries in their order, which is why the lookup below gives
  // "1" and not "2".
  const MailHeaders headers = mail_headers_parse(" stray\r\nSubJect:  Hi \r\n\tthere\r\nno colon\r\nX-A: 1\r\nx-a: 2");
  EXPECT_EQ(headers, (MailHeaders{{"subject", "Hi there"}, {"x-a", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(mail_header_get(headers, "x-a"), "1");
  EXPECT_EQ(mail_header_get(headers, "X-A"), std::nullopt) << "callers pass lowercase names";
}

TEST(MimeReader, DecodesEncodedWords) {
  // Blanks between two neighbouring encoded words vanish, so the one in "Hello world" comes from
  // the second payload. With "and" between them the written blanks stay, giving two before
  // "world". The "!!!" word is well formed but its payload decodes to nothing, so it disappears,
  // while an unknown encoding letter leaves the word as written.
  const std::pair<std::string, std::string> cases[] = {
      {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=", "Hello world"},
      {"=?UTF-8?B?SGVsbG8=?= and =?UTF-8?B?IHdvcmxk?=", "Hello and  world"},
      {"=?utf-8?q?caf=C3=A9_noir?=", "café noir"},
      {"=?UTF-8*en?b?SGk=?=", "Hi"},
      {"=?iso-8859-1?Q?=E9?=", "é"},
      {"=?windows-1252?Q?=80?=", "€"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?BB?abc?=", "=?UTF-8?BB?abc?="},
      {"a =?UTF-8?B?!!!?= b", "a  b"},
      {"=?unterminated", "=?unterminated"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mail_header_decode(in), want) << in;
}

TEST(MimeReader, ReadsParametersBase64AndQuotedPrintable) {
  EXPECT_EQ(mime_param_get("multipart/mixed; boundary=\"a b\"", "BOUNDARY"), "a b");
  // The cut leaves "x with a lone opening quote, and that quote is still removed.
  EXPECT_EQ(mime_param_get("multipart/mixed;boundary=\"x;y\"", "boundary"), "x") << "a quoted ; still cuts";
  EXPECT_EQ(mime_param_get("text/plain; flag; charset=latin1", "charset"), "latin1");
  EXPECT_EQ(mime_param_get("text/plain", "charset"), std::nullopt);

  // Decoding is all or nothing here. "SGVsbG9=" fails because the 9 stands for 111101 and its last
  // two bits, left over after the final byte, are not zero; the 8 in "SGVsbG8=" is 111100 and
  // passes. A single character carries 6 bits, too few for a byte.
  const std::pair<std::string, std::string> base64[] = {
      {"SGVs\r\nbG8=", "Hello"}, {"SGVsbG8", "Hello"}, {"SGVsbG9=", ""}, {"SGV*bG8=", ""}, {"S", ""}, {"", ""},
  };
  for (const auto& [in, want] : base64) EXPECT_EQ(mail_base64_decode(in), want) << in;

  // An equals sign before CR LF or a bare LF is a soft break and goes away with it. Hex digits
  // count in either case, and an incomplete or invalid escape stays as text.
  const std::pair<std::string, std::string> qp[] = {
      {"a=\r\nb=\nc", "abc"}, {"=41=4a=4A", "AJJ"}, {"end=4", "end=4"}, {"x=", "x="}, {"=ZZ", "=ZZ"}, {"a_b", "a_b"},
  };
  for (const auto& [in, want] : qp) EXPECT_EQ(mail_qp_decode(in, false), want) << in;
  EXPECT_EQ(mail_qp_decode("a_b", true), "a b");
}

TEST(MimeReader, DecodesTheLatinFamilyWindows1252AndUtf8) {
  // Bytes 0x80 to 0x9f are where the two families differ: 0x80 is a control character in Latin-1
  // and the euro sign in windows-1252. Byte 0xe9 is the same letter in both.
  const std::string high = "\x80\x81\x93\x9f\xe9";
  EXPECT_EQ(mail_charset_decode(high, "ISO-8859-1"), "\u0080\u0081\u0093\u009f\u00e9");
  EXPECT_EQ(mail_charset_decode(high, "latin1"), "\u0080\u0081\u0093\u009f\u00e9");
  EXPECT_EQ(mail_charset_decode(high, "Windows-1252"), "\u20ac\u0081\u201c\u0178\u00e9")
      << "curly quotes and the euro sign, unassigned bytes keep their Latin-1 value";
  EXPECT_EQ(mail_charset_decode(high, "cp1252"), "\u20ac\u0081\u201c\u0178\u00e9");
  // 0xe9 opens a three-byte UTF-8 sequence, but "t" cannot continue it, so only that byte becomes
  // U+FFFD and the "t" survives.
  EXPECT_EQ(mail_charset_decode("\xe9t\xc3\xa9", "koi8-r"), "\ufffdt\u00e9") << "unknown charsets read as UTF-8";
  EXPECT_EQ(mail_charset_decode("\xe9", " latin1"), "\ufffd") << "names are not trimmed";
}

TEST(MimeReader, TurnsHtmlIntoText) {
  // Entities are decoded once, so "&amp;lt;" ends as "&lt;" and not as "<". An opening p, div or
  // pre, a br and a closing p each give a line break in these cases; a closing div gives none. Tag
  // names match in any letter case.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>one&nbsp;two</p><style>x</style>a &lt;b&gt;", "\none two\na <b>"},
      {"&amp;lt;", "&lt;"},
      {"<style>é ü</style>after", "after"},
      {"a<BR/>b<Div>c</div>d<pre>e", "a\nb\ncd\ne"},
      {"<script>alert(1)</script>ok &quot;q&quot; &#39;s&#39;", "ok \"q\" 's'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mail_html_to_text(in), want) << in;
}

TEST(MimeReader, KeepsAPartsFinalLineEndAndSkipsOtherTypes) {
  const MailHeaders multipart{{"content-type", "multipart/mixed; boundary=z"}};
  EXPECT_EQ(mime_body_text(multipart, "--z\r\nContent-Type: text/plain\r\n\r\nbody\r\n--z--", 0), (MimeText{true, "body\r\n"}));
  // A type that is not text gives no result at all, while a missing Content-Type counts as plain
  // text.
  EXPECT_EQ(mime_body_text({{"content-type", "image/png"}}, "x", 0), std::nullopt);
  EXPECT_EQ(mime_body_text({}, "no type", 0), (MimeText{true, "no type"}));
}

// A body whose structure is broken reaches the agent as the text it holds, as mail readers show it; a
// nesting too deep to open and a giant line are read in one pass.
TEST(MimeReader, ReadsTheTextOfBrokenStructures) {
  const std::string head = "From: a@example.com\nSubject: broken\n";
  const std::string mixed = head + "Content-Type: multipart/mixed; boundary=b\n\n";
  const std::string text_part = "--b\nContent-Type: text/plain\n";
  // No level is ever closed. The dot ends each boundary so that none is the start of another, as
  // l1 would be of l10.
  std::string deep = head;
  for (int level = 0; level < 20000; ++level)
    deep += fmt::format("Content-Type: multipart/mixed; boundary=\"l{}.\"\n\n--l{}.\n", level, level);
  deep += "Content-Type: text/plain\n\ndeepest text\n";
  // The text is only a phrase the body must contain, so line ends and surrounding leftovers are
  // not pinned down. Unlike mail_base64_decode, the body reader skips stray characters, and it
  // carries on after padding in the middle: "SGk=" gives "Hi" and the rest " there".
  const struct Case {
    const char* what;
    std::string message;
    const char* text;
  } cases[] = {
      {"unclosed multipart", mixed + text_part + "\nunclosed text\n", "unclosed text"},
      {"unclosed after another part", mixed + "--b\nContent-Type: image/png\n\nPNG\n" + text_part + "\nsecond part\n",
       "second part"},
      {"one delimiter and no headers", mixed + "--b\r\nonly one delimiter", "only one delimiter"},
      {"stray base64 characters",
       mixed + text_part + "Content-Transfer-Encoding: base64\n\nSGVsbG8g!d29y*bG\n-QgdGhlcmU=\n--b--\n", "Hello world there"},
      {"base64 pieces padded each", head + "Content-Transfer-Encoding: base64\n\nSGk=IHRoZXJl\n", "Hi there"},
      {"multipart without boundary", fixture("multipart_without_boundary.eml"), "no boundary given"},
      {"empty boundary", head + "Content-Type: multipart/mixed; boundary=\"\"\n\n--\nempty boundary\n----\n", "empty boundary"},
      {"boundary never used", head + "Content-Type: multipart/alternative; boundary=abc\n\n--xyz\nContent-Type: text/plain\n\n"
                                     "other boundary\n--xyz--\n", "other boundary"},
      {"only a closing delimiter", mixed + "x--b\r\n\r\nnot at a line start\r\n--b--", "not at a line start"},
      {"six levels", fixture("six_levels.eml"), "deep text"},
      {"20,000 levels", deep, "deepest text"},
      {"a part without headers", mixed + "--b\nno headers here\n--b--\n", "no headers here"},
      {"headers broken off", mixed + text_part + "the text starts here\n--b--\n", "the text starts here"},
      {"an empty part first", mixed + "--b\n\n" + text_part + "\nafter an empty one\n--b--\n", "after an empty one"},
      {"a giant line, unclosed", mixed + text_part + "\n" + std::string(1 << 20, 'x') + " giant end", "giant end"},
  };
  const MailTrust trust = mail_trust_for(EmailServerConfig{"me@example.com", "", "imap.example.com", 993, "smtp.example.com", 465});
  for (const Case& c : cases) {
    const IncomingEmail mail = incoming_email_parse(c.message, trust);
    // The body is cut to 300 bytes in the failure message, since some cases run to a megabyte or
    // thousands of levels.
    EXPECT_NE(mail.body.find(c.text), std::string::npos) << c.what << ": " << mail.body.substr(0, 300);
  }
}
