#include "platform/url.h"

#include <gtest/gtest.h>

TEST(Url, EncodeKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g+h", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string_view("\0%", 2), "%00%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}
