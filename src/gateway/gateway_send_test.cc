#include "gateway/gateway_send.h"

#include <gtest/gtest.h>

#include "platform/endpoints.h"
#include "storage/secret_store.h"
#include "support/fake_telegram.h"
#include "support/test_core.h"

namespace {
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}
}  // namespace

TEST(TextSplitChunks, CutsAtLineFeedsAndLongLinesAtTheLimit) {
  using V = std::vector<std::string>;
  const std::string line1500 = repeat("a", 1499) + "\n";
  struct Case {
    std::string name, text;
    std::size_t limit;
    V want;
  };
  const Case cases[] = {
      {"empty", "", 10, {"(empty)"}},
      {"blank lines", "\n \n\t\n", 10, {"(empty)"}},
      {"exactly the limit", repeat("x", 4000), 4000, {repeat("x", 4000)}},
      {"one over", repeat("x", 4001), 4000, {repeat("x", 4000), "x"}},
      {"two lines over the limit", line1500 + line1500, 1900, {line1500, line1500}},
      {"two lines within", line1500 + line1500, 3900, {line1500 + line1500}},
      {"short line then a long one", "hi\n" + repeat("y", 25) + "\n", 10,
       {"hi\n", repeat("y", 10), repeat("y", 10), "yyyyy\n"}},
      {"characters, not bytes", repeat("é", 5), 5, {repeat("é", 5)}},
      {"trailing blank lines are not sent alone", "ab\n\n\n", 3, {"ab\n"}},
      {"carriage return stays in the line", "a\r\nb", 10, {"a\r\nb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_split_chunks(c.text, c.limit), c.want) << c.name;
}

TEST(GatewaySend, RefusesBadPlatformsAndChatsBeforeSending) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  endpoint_override("discord", fake.discord_url());
  secret_store_delete("telegram-bot-token");
  secret_store_delete("discord-bot-token");
  secret_store_delete("slack-bot-token");
  struct Case {
    std::string platform, chat, message;
  };
  const Case before_tokens[] = {
      {"Telegram", "1", "Unknown platform Telegram"},
      {"telegram", "1", "Telegram bot token is not set"},
      {"discord", "1", "Discord bot token is not set"},
      {"slack", "C1", "Slack bot token is not set"},
  };
  for (const Case& c : before_tokens) EXPECT_EQ(gateway_send(*t.core, c.platform, c.chat, "hi").error().message, c.message);
  ASSERT_TRUE(secret_store_set("discord-bot-token", "discord-token"));
  EXPECT_EQ(gateway_send(*t.core, "discord", "12a", "hi").error().message, "Invalid Discord channel id");
  EXPECT_TRUE(fake.requests().empty()) << "nothing is sent for a refused send";

  ASSERT_TRUE(gateway_send(*t.core, "discord", "99", repeat("z", 2000)));
  EXPECT_EQ(fake.sent_to("discord:99"), (std::vector<std::string>{repeat("z", 1900), repeat("z", 100)}));
  const Json body = *json_parse(fake.requests().back().body);
  EXPECT_EQ(body["allowed_mentions"], (Json{{"parse", Json::array()}})) << "mentions notify nobody";
  fake.script_error("discord", {429, "{}"});
  EXPECT_EQ(gateway_send(*t.core, "discord", "99", "x").error().message, "Discord send failed (429)");
  secret_store_delete("discord-bot-token");
}

TEST(GatewaySend, TelegramStopsAtTheFirstFailedChunkAndHidesTheToken) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  fake.script_error("sendMessage", {200, "{}"});  // the first chunk goes through
  fake.script_error("sendMessage",
                    {400, json_dump(Json{{"description", "Bad Request: chat not found for bot" + fake.token()}})});
  auto sent = gateway_send(*t.core, "telegram", "5", repeat("q", 4000) + repeat("r", 4000) + repeat("s", 10));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Bad Request: chat not found for bot[bot token]");
  EXPECT_EQ(fake.requests_of("sendMessage").size(), 2u) << "the third chunk is not sent";
  const Json body = *json_parse(fake.requests_of("sendMessage")[0].body);
  EXPECT_EQ(body["chat_id"], "5");
  EXPECT_EQ(body["disable_web_page_preview"], true);

  fake.script_error("sendMessage", {502, "not json"});
  EXPECT_EQ(gateway_send(*t.core, "telegram", "5", "x").error().message, "Telegram send failed");
  secret_store_delete("telegram-bot-token");
}
