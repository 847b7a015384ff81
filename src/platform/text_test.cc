#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(utf8_next(s, i));
  return out;
}

// Each maximal invalid subpart becomes exactly one U+FFFD; valid characters around it survive.
TEST(Utf8, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9 \xF0\x9F\x98\x80", "h\xC3\xA9 \xF0\x9F\x98\x80"},  // valid 2- and 4-byte characters
      {"a" + kBad + "b", "a" + kBad + "b"},                         // a real U+FFFD stays one
      {"\x80", kBad},                                               // lone continuation byte
      {"\x80\xBF", kBad + kBad},
      {"\xC0\xAF", kBad + kBad},                      // overlong "/": C0 never starts a sequence
      {"\xC1\xBF", kBad + kBad},
      {"\xE0\x80\xAF", kBad + kBad + kBad},           // overlong 3-byte form
      {"\xED\xA0\x80", kBad + kBad + kBad},           // surrogate U+D800
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xF5\x80", kBad + kBad},
      {"\xFF", kBad},
      {"\xF0\x9F\x98" "x", kBad + "x"},               // cut 4-byte character: one replacement
      {"\xE2\x82", kBad},                             // cut at the end
      {"\xC3", kBad},
      {"\xE2\x82\xC3\xA9", kBad + "\xC3\xA9"},        // cut, then a valid character
      {"nul\0ok"s, "nul\0ok"s},
      // The example sequence of the Unicode standard's U+FFFD substitution practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kBad + kBad + kBad + "b" + kBad + "c" + kBad + kBad + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in))) << testing::PrintToString(c.in);
    // The character count agrees with the decoded form, so a length limit cannot be dodged with bad bytes.
    EXPECT_EQ(char_count(c.in), char_count(c.out)) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, NextDecodesScalarValuesAndAdvancesPastBadPrefixes) {
  EXPECT_EQ(decode_all("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(decode_all("\xF0\x9F\x98" "x"), (std::vector<char32_t>{0xFFFD, U'x'}));
  EXPECT_EQ(decode_all("\xF4\x8F\xBF\xBF"), (std::vector<char32_t>{0x10FFFF}));
  EXPECT_EQ(decode_all("\xEE\x80\x80"), (std::vector<char32_t>{0xE000}));
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0x10FFFF}})
    utf8_append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
}

TEST(Text, CharCountCountsScalarValues) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7u);
  EXPECT_EQ(char_count(std::string(1000, '\x80')), 1000u);
}

TEST(Text, TruncateCharsNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80" "b";  // a, é (2 bytes), 😀 (4 bytes), b
  const struct {
    std::size_t n;
    std::string out;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {4, text},
      {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(text, c.n), c.out) << "n = " << c.n;
  EXPECT_EQ(truncate_chars("", 5), "");
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1), "\xF0\x9F\x98\x80");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n a\n", "a"},
      {"\xE3\x80\x80" "a\xE3\x80\x80" "b\xE3\x80\x80", "a\xE3\x80\x80" "b"},  // U+3000 ideographic space
      {"\xC2\xA0" "x\xC2\xA0", "x"},                                    // U+00A0 no-break space
      {"\xC2\x85" "x\xE2\x80\xA8", "x"},                                // U+0085, U+2028
      {"\xE2\x80\x83x\xE2\x80\x8A", "x"},                               // U+2003, U+200A
      {"\xC2\xA0\xE3\x80\x80 ", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B zero width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // nor is the byte order mark
      // Invalid bytes read as replacement characters, which are kept, whatever white space follows.
      {" \xE3\x80 \t", "\xE3\x80"},                  // a character cut short by an ASCII byte
      {"x\xE3\x80", "x\xE3\x80"},                     // cut short by the end
      {"x\x80\xC2\xA0 ", "x\x80"},                    // a stray continuation byte, then spaces
      {"x\xC2\xA0y \xC2\xA0", "x\xC2\xA0y"},        // white space inside stays
      {"\xC2\xA0\xC2", "\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, SplitWhitespaceSplitsOnUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace(""), Words{});
  EXPECT_EQ(split_whitespace(" \xE3\x80\x80 "), Words{});
  EXPECT_EQ(split_whitespace("a\xE3\x80\x80" "b\xC2\xA0 c  "), (Words{"a", "b", "c"}));
  EXPECT_EQ(split_whitespace("\xC3\xA9t\xC3\xA9\tn\xC3\xA9"), (Words{"\xC3\xA9t\xC3\xA9", "n\xC3\xA9"}));
  EXPECT_EQ(split_whitespace("\xE2\x80\x8Bx y"), (Words{"\xE2\x80\x8Bx", "y"}));
}

TEST(Text, ToLowerUnicodeUsesSimpleLowerCaseMapping) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ABC-xyz 09", "abc-xyz 09"},
      {"\xE2\x84\xAA", "k"},                        // Kelvin sign U+212A
      {"Agent", "agent"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},      // ÀÉ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},      // ΣΑ
      {"\xD0\x96", "\xD0\xB6"},                      // Ж
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // no case
      {"a\xFF", "a" + kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_EQ(to_lower_ascii("\xE2\x84\xAA" "AB"), "\xE2\x84\xAA" "ab");
}

TEST(Text, TrailingSlashesAndWebSchemes) {
  EXPECT_EQ(trim_trailing_slashes("https://x.test///"), "https://x.test");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_TRUE(starts_with_web_scheme("http://a"));
  EXPECT_TRUE(starts_with_web_scheme("https://a"));
  EXPECT_FALSE(starts_with_web_scheme("HTTPS://a"));
  EXPECT_FALSE(starts_with_web_scheme("ftp://a"));
}

}  // namespace
