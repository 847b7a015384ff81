/*
 * Derives the keys that name a chat and its messages, and finds or creates the session behind a
 * chat. Both session functions look up by the key from origin_key_format, which is also stored in
 * each new session, so its format must stay the same for existing chats to be found. They differ
 * on a database error: bot_session_resolve passes it on, chat_session_find reports no session.
 */
#include "gateway/chat_session.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace {
constexpr std::size_t kEventIdMaxBytes = 200;

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte, with a leading zero where needed (10 gives "0a"), so a SHA-256 digest is
  // always 64 characters.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}
}  // namespace

std::string origin_key_format(std::string_view platform, bool is_direct, std::string_view chat_id) {
  return fmt::format("agent:main:{}:{}:{}", platform, is_direct ? "dm" : "group", chat_id);
}

std::string bot_event_id(const BotMessage& message) {
  // Joined by hand: it is on the road to a chat message's acknowledgement.
  std::string id;
  // The 2 is for the two colons.
  id.reserve(message.platform.size() + message.chat_id.size() + message.message_id.size() + 2);
  id.append(message.platform).append(1, ':').append(message.chat_id).append(1, ':').append(message.message_id);
  // An id of exactly 200 bytes is kept as it is. The hash covers the whole joined text, so a long
  // id still depends on chat and message; for "discord" the short form is 15 + 64 = 79 bytes.
  if (id.size() <= kEventIdMaxBytes) return id;
  return fmt::format("{}:sha256:{}", message.platform, sha256_hex(id));
}

Result<Session> bot_session_resolve(AppCore& core, const BotMessage& message, const AppConfig& config,
                                    bool force_new) {
  const std::string key = origin_key_format(message.platform, message.is_direct, message.chat_id);
  if (!force_new) {
    // A failed lookup returns its error here rather than going on to start a second conversation
    // for the chat.
    if (auto found = TRY(db_session_by_origin_key(*core.db, key))) return std::move(*found);
  }
  const BotConfig* bot = bot_config_for_platform(config, message.platform);
  if (!bot) return fail("VALIDATION_ERROR", "Unknown platform", 400);
  // Read once, so a new session's creation and update times are equal.
  const std::int64_t now = now_ms();
  Session session{.id = uuid_v4(),
                  .title = fmt::format("{} · {}", platform_label(message.platform), message.chat_title),
                  .engine = bot->engine,
                  .workdir = bot->workdir,
                  .origin = message.platform,
                  .origin_key = key,
                  .permission_mode = config.permission_mode,
                  .created_at = now,
                  .updated_at = now,
                  .agent_id = bot->agent_id};
  // Stored before it is returned, so a caller never receives a session that the database refused.
  TRY(db_session_insert(*core.db, session));
  return session;
}

std::optional<Session> chat_session_find(AppCore& core, const BotMessage& message) {
  auto found = db_session_by_origin_key(*core.db, origin_key_format(message.platform, message.is_direct, message.chat_id));
  if (!found) return std::nullopt;
  // The lookup itself may have found nothing, so this can also be empty.
  return *found;
}
