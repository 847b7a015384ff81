// What the handling of a chat message and the chat commands share: the message itself, the keys that name
// its chat and its event, and the chat's session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/result.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"

// What every platform adapter hands to the common handler; all texts are the handler's own copies.
struct BotMessage {
  std::string platform;
  std::string chat_id;
  std::string chat_title;
  std::string user_id;
  std::string user_name;
  std::string text;
  std::string message_id;  // empty when the platform gives none
  bool is_direct = false;  // a one-to-one chat with the bot
  std::string inbox_id;    // the key of its inbox entry once it is kept there; empty while it is not
  bool operator==(const BotMessage&) const = default;
};

// "agent:main:{platform}:{dm|group}:{chat id}": a bot session's origin key and the key of a chat's approvals.
std::string origin_key_format(std::string_view platform, bool is_direct, std::string_view chat_id);
// "{platform}:{chat}:{message}", or "{platform}:sha256:{hex}" of that text when it is over 200 bytes.
std::string bot_event_id(const BotMessage& message);

// The chat's newest session, or a new one made from the platform's bot settings when `force_new` is set
// or the chat has none.
[[nodiscard]] Result<Session> bot_session_resolve(AppCore& core, const BotMessage& message, const AppConfig& config,
                                                  bool force_new);
// The chat's newest session; none when it has none (a database error counts as none).
std::optional<Session> chat_session_find(AppCore& core, const BotMessage& message);
