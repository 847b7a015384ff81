/*
 * Keeps the event listeners in one list, picks those of an event, and builds the message that
 * carries a payload to each.
 */
#include "desktop/bridge_listeners.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json.h"

std::int64_t listeners_add(BridgeListeners& set, std::string event, std::int64_t handler) {
  // Removal never lowers the counter, so an id is not handed out twice.
  const std::int64_t id = set.next_id++;
  set.listeners.push_back(EventListener{id, std::move(event), handler});
  return id;
}

bool listeners_remove(BridgeListeners& set, std::string_view event, std::int64_t id) {
  return std::erase_if(set.listeners, [&](const EventListener& l) { return l.id == id && l.event == event; }) > 0;
}

std::vector<EventListener> listeners_for(const BridgeListeners& set, std::string_view event) {
  std::vector<EventListener> out;
  for (const EventListener& l : set.listeners)
    if (l.event == event) out.push_back(l);
  return out;
}

// The payload goes in unchanged and must already be valid JSON; only the event name is quoted and
// escaped here.
std::string listener_delivery_json(const EventListener& listener, std::string_view payload_json) {
  return fmt::format("{{\"event\":{},\"id\":{},\"payload\":{}}}", json_dump(Json(listener.event)), listener.id,
                     payload_json);
}
