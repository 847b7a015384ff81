/*
 * Exercises a BridgeListeners value through its free functions alone: add, look up by event name,
 * remove, and write one delivery as JSON. Deliveries are parsed again before comparing, so spacing
 * and member order do not count.
 */
#include "desktop/bridge_listeners.h"

#include <gtest/gtest.h>

#include "platform/json.h"

TEST(BridgeListeners, SubscriptionsByEventUntilUnlisten) {
  BridgeListeners set;
  const auto a = listeners_add(set, "agent-event", 7);
  const auto b = listeners_add(set, "agent-event", 9);
  // Callback 7 now hears two events, so a subscription is told apart by its listener id and not by
  // its callback.
  const auto c = listeners_add(set, "auth-expired", 7);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);

  auto heard = listeners_for(set, "agent-event");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].handler, 7);
  EXPECT_EQ(heard[1].handler, 9);

  EXPECT_FALSE(listeners_remove(set, "auth-expired", a));  // the id belongs to another event
  EXPECT_TRUE(listeners_remove(set, "agent-event", a));
  EXPECT_FALSE(listeners_remove(set, "agent-event", a));
  EXPECT_EQ(listeners_for(set, "agent-event").size(), 1u);
  EXPECT_EQ(listeners_for(set, "auth-expired").size(), 1u);
  EXPECT_TRUE(listeners_for(set, "monitor-updated").empty());
}

TEST(BridgeListeners, DeliveryCarriesEventListenerAndPayload) {
  EventListener listener{3, "gateway-status", 11};
  auto parsed = json_parse(listener_delivery_json(listener, R"({"platform":"telegram","running":true})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (Json{{"event", "gateway-status"}, {"id", 3}, {"payload", {{"platform", "telegram"}, {"running", true}}}}));
  // The quote in the name must be escaped when written; unescaped, it would end the string early
  // and the parse would fail.
  auto quoted = json_parse(listener_delivery_json(EventListener{1, "a\"b", 1}, "null"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ((*quoted)["event"], "a\"b");
}
