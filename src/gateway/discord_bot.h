// The Discord bot: a session on the Discord gateway (a WebSocket of JSON text frames) kept alive with
// heartbeats, turning each message addressed to the bot into a chat message for the common handler. A
// connection whose heartbeat goes unanswered counts as dead; the next connection resumes the session
// (so that Discord replays what was sent meanwhile) unless Discord refused to let it go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "gateway/bot_message.h"
#include "platform/cancel.h"
#include "platform/json.h"

inline constexpr std::string_view kDiscordRejectedToken = "Discord rejected the bot token";
inline constexpr std::string_view kDiscordIntentOff =
    "Turn on Message Content Intent for this bot in the Discord developer portal";
// GUILDS, GUILD_MESSAGES, DIRECT_MESSAGES and MESSAGE_CONTENT.
inline constexpr int kDiscordIntents = 37377;
// The heartbeat period when the gateway's Hello names none (or an unusable one), in milliseconds.
inline constexpr std::int64_t kDiscordDefaultHeartbeatMs = 41'250;

// How long a new connection waits for the gateway's Hello, in reconnect units (seconds when shipped).
inline constexpr std::int64_t kDiscordHelloWaitSeconds = 60;

// What lets the next connection resume the session: READY's session id and resume address, and the last
// sequence number seen. An empty id means the next connection identifies afresh.
struct DiscordSession {
  std::string id;
  std::string resume_url;
  std::optional<std::int64_t> sequence;
};

// "{base}/?v=10&encoding=json", the base being the discord-gateway address unless one is given.
std::string discord_gateway_url(std::string_view base = {});
// READY's resume address when it is one to use (same scheme as the gateway's, no query), without a
// trailing slash; empty otherwise.
std::string discord_resume_url(std::string_view offered);

// The bot task started by gateway_start; runs until cancelled, a refused token or a refused intent.
void discord_bot_run(const AppCoreRef& core, std::string token, Cancel cancel, std::uint64_t generation);

// The "d" object of a MESSAGE_CREATE as a chat message for the bot; none when it is not for the bot
// (another bot, a server-channel message without the bot's mention, a command naming another bot, nothing
// left to say, missing ids).
std::optional<BotMessage> discord_message_parse(const Json& d, std::string_view bot_user_id,
                                                std::string_view bot_user_name);
// The text with every occurrence of each needle removed, the needles taken in order.
std::string text_remove_all(std::string_view text, const std::vector<std::string>& needles);

// The period a Hello's "d" sets: its "heartbeat_interval" when a positive integer (a day at most), else
// the default.
std::int64_t discord_heartbeat_ms(const Json& hello_d);

// Runs the bot, sends through the REST API and writes approvals' details escaped from markdown.
extern const BotAdapter kDiscordAdapter;
