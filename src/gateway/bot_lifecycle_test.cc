#include "gateway/bot_lifecycle.h"

#include <gtest/gtest.h>

#include "cloud/cloud.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_telegram.h"
#include "support/test_core.h"

namespace {
bool registered(AppCore& core) { return (*core.gateway.lock())->bots.contains("telegram"); }
}  // namespace

TEST(BotPlacement, ABotLeasedToTheCloudDoesNotStartHereWhileNobodyIsSignedIn) {
  TestCore t;
  FakeTelegram fake;
  endpoint_override("telegram", fake.base_url());
  ASSERT_TRUE(secret_store_set("telegram-bot-token", fake.token()));
  const std::string key = bot_key("telegram", bot_fingerprint(fake.token()));

  // Signed out (or after an expired sign-in), with the cloud known or not: the lease holds.
  for (bool known : {true, false}) {
    cloud_cache_save(*t.core->db, CloudCache{known, {{key, "cloud"}}});
    auto refused = bot_start_async(t.core, "telegram");
    ASSERT_FALSE(refused) << known;
    EXPECT_EQ(refused.error().code, "BOT_RUNS_IN_CLOUD");
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().message, "This bot runs in Corvane Cloud. Move it back to this computer first.");
    EXPECT_FALSE(config_load(*t.core->db)->telegram.enabled) << "a refused start turns nothing on";
    EXPECT_FALSE(registered(*t.core));
  }
  ASSERT_TRUE(bot_enabled_set(*t.core, "telegram", true));
  gateway_start_enabled(t.core);
  EXPECT_FALSE(registered(*t.core)) << "the start-up leaves it off as well";

  // Brought back to this computer, it starts.
  cloud_cache_save(*t.core->db, CloudCache{true, {{key, "desktop"}}});
  ASSERT_TRUE(bot_start_async(t.core, "telegram"));
  EXPECT_TRUE(registered(*t.core));
  gateway_stop(*t.core, "telegram");
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(10)));
  secret_store_delete("telegram-bot-token");
}

// The interface folds "gateway-status" events into the list `bot_status` answered: both carry a bot's
// state with the same fields in the same order.
TEST(GatewayStatusEvent, CarriesTheFieldsInTheOrderOfTheStatusList) {
  TestCore t;
  const GatewayStatus status{"telegram", true, std::string("corvane_bot"), std::nullopt};
  const std::size_t before = t.events.size();
  gateway_status_set(*t.core, status);
  ASSERT_EQ(t.events.size(), before + 1);
  EXPECT_EQ(t.events[before].first, "gateway-status");
  EXPECT_EQ(t.event_texts[before], R"({"platform":"telegram","running":true,"username":"corvane_bot","error":null})");
  EXPECT_EQ(t.event_texts[before], json_dump(gateway_status_serialize(status))) << "as bot_status lists it";
}
