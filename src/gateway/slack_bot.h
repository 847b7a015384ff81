// The Slack bot: Slack events over a Socket Mode WebSocket (no public address needed). Every envelope is
// acknowledged first; direct messages and mentions of the bot become chat messages for the common
// handler, each handled on a task of its own after its sender's name is known. Replies go out through
// gateway_send, not through this connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "gateway/bot_message.h"
#include "platform/cancel.h"
#include "platform/json.h"

inline constexpr std::string_view kSlackSocketModeOff =
    "Socket Mode is turned off for this Slack app. Turn it on in the app settings";
inline constexpr std::size_t kSlackRememberedEvents = 500;

// How often the bot pings Slack on a quiet connection (10 s; tests shorten it). A connection that answers
// nothing for two periods counts as dropped.
std::chrono::milliseconds slack_ping_period();
void slack_ping_period_set(std::chrono::milliseconds period);

// The bot task started by gateway_start with the bot token; reads the app-level token itself.
void slack_bot_run(const AppCoreRef& core, std::string token, Cancel cancel, std::uint64_t generation);

// The text the agent sees: Slack's three escapes undone (the ampersand last), trimmed, and a leading "!"
// before an ASCII letter turned into "/" (Slack keeps "/" for its own commands).
std::string slack_text_unescape(std::string_view text);

// The ids of the events handled lately, the oldest dropped beyond kSlackRememberedEvents.
class SlackSeenEvents {
 public:
  // True the first time an id is seen (it is remembered then); false for a repeat.
  bool first_time(const std::string& event_id);
  // Takes an id back, so that its event is taken when it comes again.
  void forget(const std::string& event_id);

 private:
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> ids_;
};

// The members of an envelope's payload.event that the bot reads. A string member is there only when it is
// a string; the others count by their presence.
struct SlackEvent {
  bool present = false;  // payload.event is an object
  std::optional<std::string> user, channel, text, type, channel_type, ts, client_msg_id;
  bool has_client_msg_id = false;
  bool has_bot_id = false;
  bool has_subtype = false;
};

// The members of a Socket Mode envelope that the bot reads, taken from its text in one pass without
// building the document: it is read on the way to the acknowledgement, and an events_api envelope carries
// much the bot never reads (blocks, authorizations). Repeated keys count as the document's last one.
struct SlackEnvelope {
  std::string type;  // empty when not a string
  std::optional<std::string> envelope_id;
  std::string reason;  // of a "disconnect"
  std::optional<std::string> event_id;  // payload.event_id
  SlackEvent event;
};
// None when the text is not a JSON object.
std::optional<SlackEnvelope> slack_envelope_read(std::string_view text);

// The event of an "events_api" envelope as a chat message for the bot, with the user id standing for the
// sender's name; none when it is skipped (a repeat, a bot's or an edited message, a channel message
// without a mention, a mention in a direct chat, a command naming another bot, nothing left to say,
// missing members).
std::optional<BotMessage> slack_event_message(const std::optional<std::string>& event_id, SlackEvent event,
                                              std::string_view bot_user_id, std::string_view bot_user_name,
                                              SlackSeenEvents& seen);

// Names the sender (users.info once per process) and runs the common handler.
void slack_event_handle(const AppCoreRef& core, const std::string& bot_token, BotMessage message);

// Runs the bot over Socket Mode and sends through the Web API. Slack keeps "/" for its own commands, so the
// chat commands are written with "!"; approvals' details go in code blocks.
extern const BotAdapter kSlackAdapter;
