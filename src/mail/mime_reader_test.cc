#include "mail/mime_reader.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_MAIL_FIXTURES) + "/" + std::string(name), std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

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
  const Case cases[] = {
      {"alternative_html_first.eml", MimeText{true, "Café au lait, softbreak\r\n"}},
      {"mixed_html_with_attachment.eml", MimeText{false, "\nCafé\na <b>"}},
      {"windows_1252_quotes.eml", MimeText{true, "\u201cPrice\u201d \u2013 \u20ac 5 \u0081\r\n"}},
      {"five_levels.eml", MimeText{true, "found text\r\n"}},
      {"six_levels.eml", std::nullopt},
      {"multipart_without_boundary.eml", std::nullopt},
      {"html_style_unterminated.eml", MimeText{false, "\nOne two\na <b>\nx\nyz &lt;"}},
  };
  for (const Case& c : cases) {
    const std::string message = fixture(c.file);
    ASSERT_FALSE(message.empty()) << c.file;
    EXPECT_EQ(read_body(message), c.want) << c.file;
  }
}

TEST(MimeReader, SplitsHeadersAndJoinsFoldedLines) {
  const std::string message = "A: 1\n\nbody\r\n\r\nmore";
  EXPECT_EQ(mail_split_header_body(message).first, "A: 1\n\nbody") << "CR LF CR LF is searched first";
  EXPECT_EQ(mail_split_header_body("A: 1\n\nb").second, "b");
  EXPECT_EQ(mail_split_header_body("A: 1").second, "");

  const MailHeaders headers = mail_headers_parse(" stray\r\nSubJect:  Hi \r\n\tthere\r\nno colon\r\nX-A: 1\r\nx-a: 2");
  EXPECT_EQ(headers, (MailHeaders{{"subject", "Hi there"}, {"x-a", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(mail_header_get(headers, "x-a"), "1");
  EXPECT_EQ(mail_header_get(headers, "X-A"), std::nullopt) << "callers pass lowercase names";
}

TEST(MimeReader, DecodesEncodedWords) {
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
  EXPECT_EQ(mime_param_get("multipart/mixed;boundary=\"x;y\"", "boundary"), "x") << "a quoted ; still cuts";
  EXPECT_EQ(mime_param_get("text/plain; flag; charset=latin1", "charset"), "latin1");
  EXPECT_EQ(mime_param_get("text/plain", "charset"), std::nullopt);

  const std::pair<std::string, std::string> base64[] = {
      {"SGVs\r\nbG8=", "Hello"}, {"SGVsbG8", "Hello"}, {"SGVsbG9=", ""}, {"SGV*bG8=", ""}, {"S", ""}, {"", ""},
  };
  for (const auto& [in, want] : base64) EXPECT_EQ(mail_base64_decode(in), want) << in;

  const std::pair<std::string, std::string> qp[] = {
      {"a=\r\nb=\nc", "abc"}, {"=41=4a=4A", "AJJ"}, {"end=4", "end=4"}, {"x=", "x="}, {"=ZZ", "=ZZ"}, {"a_b", "a_b"},
  };
  for (const auto& [in, want] : qp) EXPECT_EQ(mail_qp_decode(in, false), want) << in;
  EXPECT_EQ(mail_qp_decode("a_b", true), "a b");
}

TEST(MimeReader, DecodesTheLatinFamilyWindows1252AndUtf8) {
  const std::string high = "\x80\x81\x93\x9f\xe9";
  EXPECT_EQ(mail_charset_decode(high, "ISO-8859-1"), "\u0080\u0081\u0093\u009f\u00e9");
  EXPECT_EQ(mail_charset_decode(high, "latin1"), "\u0080\u0081\u0093\u009f\u00e9");
  EXPECT_EQ(mail_charset_decode(high, "Windows-1252"), "\u20ac\u0081\u201c\u0178\u00e9")
      << "curly quotes and the euro sign, unassigned bytes keep their Latin-1 value";
  EXPECT_EQ(mail_charset_decode(high, "cp1252"), "\u20ac\u0081\u201c\u0178\u00e9");
  EXPECT_EQ(mail_charset_decode("\xe9t\xc3\xa9", "koi8-r"), "\ufffdt\u00e9") << "unknown charsets read as UTF-8";
  EXPECT_EQ(mail_charset_decode("\xe9", " latin1"), "\ufffd") << "names are not trimmed";
}

TEST(MimeReader, TurnsHtmlIntoText) {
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
  EXPECT_EQ(mime_body_text({{"content-type", "image/png"}}, "x", 0), std::nullopt);
  EXPECT_EQ(mime_body_text({}, "no type", 0), (MimeText{true, "no type"}));
  EXPECT_EQ(mime_body_text(multipart, "--z\r\nonly one delimiter", 0), std::nullopt);
  EXPECT_EQ(mime_body_text(multipart, "x--z\r\n\r\nnot at a line start\r\n--z--", 0), std::nullopt);
}
