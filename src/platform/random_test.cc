/*
 * Checks random tokens and UUIDs by their form and by two draws differing, and the base64
 * functions against fixed vectors, round trips and refusals. Real system randomness is used, so no
 * random value is compared with an expected text.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Random, TokenIs43Base64UrlCharactersAndFreshEachTime) {
  const auto first = random_token();
  const auto second = random_token();
  ASSERT_TRUE(first && second);
  for (const std::string& token : {*first, *second}) {
    EXPECT_EQ(token.size(), 43u) << token;
    EXPECT_EQ(token.find_first_not_of(kUrlAlphabet), std::string::npos) << token;
    // 43 characters carry 258 bits, of which 32 bytes use 256, so the decoder has two left over.
    const auto bytes = base64url_decode(token);
    ASSERT_TRUE(bytes) << token;
    EXPECT_EQ(bytes->size(), 32u);
  }
  EXPECT_NE(*first, *second);
}

TEST(Random, UuidV4HasItsFormVersionAndVariant) {
  const std::string a = uuid_v4(), b = uuid_v4();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(id[i], '-') << id;
      else
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
    }
    // Twelve digits and two hyphens precede the high digit of byte 6; byte 8 starts at position
    // 19, where leading bits 10 allow just 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
}

// The test vectors of RFC 4648, section 10, and bytes that hit the two alphabet-specific characters.
TEST(Random, UuidFormAcceptsOnlyTheHyphenatedHexForm) {
  EXPECT_TRUE(uuid_form(uuid_v4()));
  EXPECT_TRUE(uuid_form("0F0E0D0C-0B0A-4908-8706-050403020100"));
  // The near misses are one digit short, one digit too long, a hyphen moved to the end with the
  // length kept, a g as last digit, and a path fragment in place of the first digits.
  for (const char* bad : {"", "../../etc", "0f0e0d0c-0b0a-4908-8706-05040302010", "0f0e0d0c-0b0a-4908-8706-0504030201000",
                          "0f0e0d0c0b0a-4908-8706-050403020100-", "0f0e0d0c-0b0a-4908-8706-05040302010g",
                          "../e0d0c-0b0a-4908-8706-050403020100"})
    EXPECT_FALSE(uuid_form(bad)) << bad;
}

TEST(Base64, KnownVectorsBothAlphabets) {
  const struct {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  // The bytes FB FF BF split into 62, 63, 62, 63, the two values on which the alphabets differ.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.standard);
    EXPECT_EQ(base64url_encode(as_bytes(c.bytes)), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
  }
}

TEST(Base64, UrlDecoderAcceptsPadding) {
  EXPECT_EQ(base64url_decode("Zg=="), "f");
  EXPECT_EQ(base64url_decode("Zm8="), "fo");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 69 cover each remainder modulo 3, with byte values beyond ASCII too.
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(as_bytes(bytes))), bytes) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(as_bytes(bytes))), bytes) << n;
    bytes += static_cast<char>(n * 37 + 200);
  }
}

TEST(Base64, RefusesTextOutsideItsAlphabetOrOfImpossibleLength) {
  // Zg==Zg== loses its trailing padding and is then refused at the inner =; Z and Zm9vY are
  // refused for their length, 1 modulo 4.
  for (std::string_view bad : {"Z", "Zm9vY", "Zm9v!", "Zm 9v", "Zg==Zg==", "-_-_"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  for (std::string_view bad : {"Z", "+/+/", "Zm9v.", "Zg=Zg"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}

}  // namespace
