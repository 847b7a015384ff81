/*
 * Runs the real scope list against addresses that must open and addresses that must not, then
 * checks the refusal text. The cases cover exact entries, entries ending in a wildcard, and hosts
 * that only resemble a listed one.
 */
#include "assets/opener_scope.h"

#include <gtest/gtest.h>

TEST(OpenerScope, OnlyListedAddressesOpen) {
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://kestrova.com/signup", true},
      {"https://skills.kestrova.com/s/deep-research", true},
      {"https://a.b.kestrova.com/", true},
      {"https://t.me/BotFather", true},
      {"https://t.me/", false},  // the bot-father entry is exact
      {"https://t.me/BotFather/x", false},
      {"https://console.x.ai", true},  // bare origin and any page
      {"https://console.x.ai/team/keys", true},
      {"https://github.com/openai/codex", true},
      {"https://github.com/openai/codex#install", true},
      {"https://github.com/openai/other", false},
      {"https://myaccount.google.com/apppasswords?hl=en", true},
      {"https://discord.com/developers/applications", true},
      {"https://discord.com/app", false},
      {"https://www.google.com/chrome/", true},
      {"https://www.google.com/search?q=x", false},
      {"mailto:someone@example.com", false},
      {"http://kestrova.com/signup", false},
      {"https://example.com/", false},
      {"HTTPS://kestrova.com/x", false},
      {"", false},
      {"https://kestrova.com@evil.test/", false},
      // The subdomain wildcard stands for labels only: none of these reaches the maker's site.
      {"https://evil.test/x.kestrova.com/", false},
      {"https://evil.test?.kestrova.com/", false},
      {"https://evil.test#.kestrova.com/", false},
      {"https://evil.test@a.kestrova.com/", false},
      {"https://evil.test\\.kestrova.com/", false},
      {"https://.kestrova.com/", false},
      {"https://a..kestrova.com/", false},
      {"https://kestrova.com.evil.test/", false},
  };
  // The address is printed on failure, and the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(opener_url_allowed(opener_url_scope(), c.url), c.allowed) << c.url;
}

TEST(OpenerScope, RefusalNamesTheAddress) {
  EXPECT_EQ(opener_url_check(opener_url_scope(), "https://example.com/x"),
            "Not allowed to open url https://example.com/x");
  EXPECT_EQ(opener_url_check(opener_url_scope(), "https://ollama.com/download"), std::nullopt);
  // This count and the static_assert beside the list must change together when a pattern is added
  // or removed.
  EXPECT_EQ(opener_url_scope().size(), 24u);
}
