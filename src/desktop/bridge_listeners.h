// The page's event subscriptions: which page callback hears which back-end event. The page subscribes
// through the event plugin's listen and ends a subscription with unlisten; a new page (a reload) starts
// with none. Used on the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct EventListener {
  std::int64_t id = 0;       // the listener id answered to the page
  std::string event;         // the event name
  std::int64_t handler = 0;  // the page callback id
};

struct BridgeListeners {
  std::int64_t next_id = 1;
  std::vector<EventListener> listeners;
};

// Adds a subscription and answers its listener id.
std::int64_t listeners_add(BridgeListeners& set, std::string event, std::int64_t handler);
// Ends the subscription `id` of `event`; false when there was none.
bool listeners_remove(BridgeListeners& set, std::string_view event, std::int64_t id);
// The subscriptions to one event, in the order they were made.
std::vector<EventListener> listeners_for(const BridgeListeners& set, std::string_view event);
// What one delivery hands the page callback: {"event", "id", "payload"}.
std::string listener_delivery_json(const EventListener& listener, std::string_view payload_json);
