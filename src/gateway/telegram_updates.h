// Reading a getUpdates answer update by update. Telegram answers with one JSON text holding every waiting
// update; a single update that no reader can take (text that is no JSON even read leniently) must cost only
// itself, not the readable updates beside it, which the next poll's offset would acknowledge unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json.h"

struct TelegramUpdatesRead {
  Json updates = Json::array();               // the readable updates, in the answer's order
  // The update_id of each update that could not be read (one whose id cannot be found either is left
  // out: only a later update's offset can pass it over).
  std::vector<std::int64_t> unreadable;
};

// The updates of an answer whose text as a whole could not be read: the "result" array is split into its
// elements by following strings and brackets only, and each element is read on its own. None when no
// "result" array can be found at all.
std::optional<TelegramUpdatesRead> telegram_updates_read_each(std::string_view body);

// The first "update_id" in a text: an update's own id, since every update begins with it and no text of a
// message comes before it.
std::optional<std::int64_t> telegram_first_update_id(std::string_view text);
