#include "platform/json_lenient.h"

#include <gtest/gtest.h>

TEST(JsonParseLenient, MendsLoneSurrogatesAndStrayBytesOnly) {
  struct Case {
    std::string text;
    std::optional<Json> want;
  };
  const Case cases[] = {
      {R"({"t":"a\ud800b"})", Json{{"t", "a\uFFFDb"}}},                  // a lone high surrogate
      {R"({"t":"\udc00"})", Json{{"t", "\uFFFD"}}},                      // a lone low surrogate
      {R"({"t":"\ud800\u0041"})", Json{{"t", "\uFFFDA"}}},               // a high one before no low one
      {R"({"t":"\ud83d\ude00"})", Json{{"t", "\U0001F600"}}},            // a whole pair stays
      {R"({"t":"\\ud800"})", Json{{"t", "\\ud800"}}},                    // an escaped backslash is text
      {"{\"t\":\"a\xff" "b\"}", Json{{"t", "a\uFFFDb"}}},                // a byte that is no UTF-8
      {R"({"t":"\ud800)", std::nullopt},                                 // cut short: still unreadable
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_parse_lenient(c.text), c.want) << c.text;
}
