#include "gateway/slack_bot.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "gateway/bot_address.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/bot_reconnect.h"
#include "gateway/slack_api.h"
#include "platform/json_cursor.h"
#include "platform/text.h"
#include "platform/websocket.h"
#include "storage/secret_store.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kCloseWait{1000};
// A connection that answers nothing, not even a pong, for this many ping periods is dead.
constexpr int kSilentPeriods = 2;

std::atomic<std::int64_t> g_ping_ms{10'000};

enum class ConnectionEnd { Reconnect, Stopped, Fatal };

struct Connection {
  ConnectionEnd end = ConnectionEnd::Reconnect;
  std::string fatal_text;
  bool healthy = false;  // it got Slack's "hello" and then an envelope or a pong
};

// {"envelope_id":"…"}, as json_dump would write it.
std::string slack_acknowledgement(std::string_view envelope_id) {
  std::string out = "{\"envelope_id\":";
  json_string_append(out, envelope_id);
  out += '}';
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
    out.append(text.substr(0, at)).append(to);
    text.remove_prefix(at + from.size());
  }
  return out.append(text);
}

// The text without the bot's mentions, "<@ID>" or the older "<@ID|name>"; a mention of a longer id that
// begins with the bot's stays.
std::string slack_mention_remove(std::string text, std::string_view bot_user_id) {
  const std::string open = fmt::format("<@{}", bot_user_id);
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const std::size_t after = at + open.size();
    std::size_t end = std::string::npos;
    if (after < text.size() && text[after] == '>') end = after + 1;
    else if (after < text.size() && text[after] == '|' && text.find_first_of("<>", after) != std::string::npos &&
             text[text.find_first_of("<>", after)] == '>')
      end = text.find_first_of("<>", after) + 1;
    if (end == std::string::npos) {
      at = after;
      continue;
    }
    text.erase(at, end - at);
  }
  return text;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void publish(AppCore& core, bool running, std::optional<std::string> username, std::optional<std::string> error) {
  gateway_status_set(core, GatewayStatus{"slack", running, std::move(username), std::move(error)});
}

// The sender's name in place of the user id; a direct chat is titled with it too.
void sender_name(const std::string& bot_token, BotMessage& message) {
  message.user_name = slack_user_name(bot_token, message.user_id);
  if (message.is_direct) message.chat_title = message.user_name;
}

// One Socket Mode connection: a fresh address from apps.connections.open, then envelopes until it ends. A
// ping goes out every period; a connection that answers nothing for two periods (a laptop that slept, a
// network that changed) counts as dropped.
Connection slack_connection(const AppCoreRef& core, const std::string& bot_token, const std::string& app_token,
                            const SlackBotIdentity& identity, SlackSeenEvents& seen, const Cancel& cancel) {
  auto url = slack_app_token_check(app_token, &cancel);
  if (cancel.cancelled()) return {ConnectionEnd::Stopped, {}};
  if (!url) {
    // A token Slack refuses, or one of the wrong kind, will not work on the next try either.
    const std::string& reason = url.error().message;
    if (reason.find("rejected") != std::string::npos || reason.find("right kind") != std::string::npos)
      return {ConnectionEnd::Fatal, reason};
    return {};
  }
  Connection result;
  bool hello = false;
  Clock::time_point heard = Clock::now();
  WsOptions options;
  options.on_control = [&](WsControl kind, std::string_view) {
    heard = Clock::now();
    if (kind == WsControl::Pong && hello) result.healthy = true;
  };
  auto ws = ws_connect(*url, options, &cancel);
  if (!ws) return {cancel.cancelled() ? ConnectionEnd::Stopped : ConnectionEnd::Reconnect, {}};
  // A failed send: the connection is gone (or the bot is stopping).
  auto lost = [&]() -> Connection {
    return {cancel.cancelled() ? ConnectionEnd::Stopped : ConnectionEnd::Reconnect, {}, result.healthy};
  };
  const std::chrono::milliseconds period = slack_ping_period();
  heard = Clock::now();
  Clock::time_point next_ping = heard + period;
  while (true) {
    auto frame = ws_read(*ws, std::min(next_ping, heard + period * kSilentPeriods), &cancel);
    if (!frame) {
      if (frame.error().code == "CANCELLED" || cancel.cancelled()) {
        ws_close(*ws, std::nullopt, "", kCloseWait);
        return {ConnectionEnd::Stopped, {}};
      }
      if (frame.error().code != "TIMEOUT") return result;
      const Clock::time_point now = Clock::now();
      if (now >= heard + period * kSilentPeriods) return result;
      if (now >= next_ping) {
        if (!ws_ping(*ws, "", &cancel)) return lost();
        next_ping = now + period;
      }
      continue;
    }
    heard = Clock::now();
    if (frame->kind == WsKind::Close) return result;
    if (frame->kind != WsKind::Text) continue;
    std::optional<SlackEnvelope> envelope = slack_envelope_read(frame->data);
    if (!envelope) continue;
    const std::string& type = envelope->type;
    // Sent once, when the message is written where a kill does not reach it (or at the latest after the
    // envelope is read); false when it failed.
    std::optional<bool> acked;
    auto acknowledge = [&] {
      if (!acked)
        acked = !envelope->envelope_id || ws_send_text(*ws, slack_acknowledgement(*envelope->envelope_id), &cancel);
      return *acked;
    };
    if (type == "events_api") {
      auto message = slack_event_message(envelope->event_id, std::move(envelope->event), identity.user_id,
                                         identity.user, seen);
      if (message) {
        // Slack never sends an acknowledged envelope again: the message is written to the arrivals journal
        // first (one append, without waiting for the database), then acknowledged, then kept in the inbox
        // and queued for its chat. A message that could be kept nowhere is not acknowledged, and its event
        // is forgotten here: Slack sends the envelope again.
        auto unkept = [&] {
          acked = true;
          if (envelope->event_id) seen.forget(*envelope->event_id);
        };
        gateway_message_spawn_journaled(core, std::move(*message),
                                        [bot_token](BotMessage& m) { sender_name(bot_token, m); },
                                        BotMessageHooks{.arrived = [&] { (void)acknowledge(); }, .unkept = unkept});
      }
    }
    if (!acknowledge()) return lost();
    // Delivering events is working, however short the connection's life: Slack refreshes its connections
    // every few minutes, and those ends must not grow the wait before the next one.
    if (hello && type != "hello" && type != "disconnect") result.healthy = true;
    if (type == "hello") {
      // What an earlier run left unanswered or unsent goes before the new messages.
      if (!hello) gateway_backlog_resume(core, "slack");
      hello = true;
    }
    if (type == "disconnect") {
      if (envelope->reason == "link_disabled")
        return {ConnectionEnd::Fatal, std::string(kSlackSocketModeOff)};
      return result;
    }
  }
}
}  // namespace

std::string slack_text_unescape(std::string_view text) {
  std::string out = replace_all(std::string(text), "&lt;", "<");
  out = replace_all(std::move(out), "&gt;", ">");
  out = replace_all(std::move(out), "&amp;", "&");
  out = std::string(trim(out));
  if (out.size() >= 2 && out[0] == '!' && ascii_letter(out[1])) out[0] = '/';
  return out;
}

bool SlackSeenEvents::first_time(const std::string& event_id) {
  if (!ids_.insert(event_id).second) return false;
  order_.push_back(event_id);
  if (order_.size() > kSlackRememberedEvents) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void SlackSeenEvents::forget(const std::string& event_id) {
  if (ids_.erase(event_id)) std::erase(order_, event_id);
}

std::chrono::milliseconds slack_ping_period() { return std::chrono::milliseconds(g_ping_ms.load()); }
void slack_ping_period_set(std::chrono::milliseconds period) { g_ping_ms.store(period.count()); }

std::optional<BotMessage> slack_event_message(const std::optional<std::string>& event_id, SlackEvent event,
                                              std::string_view bot_user_id, std::string_view bot_user_name,
                                              SlackSeenEvents& seen) {
  if (event_id && !seen.first_time(*event_id)) return std::nullopt;
  if (!event.present || event.has_bot_id || event.has_subtype) return std::nullopt;
  if (!event.user || !event.channel || !event.text || !event.type || *event.user == bot_user_id) return std::nullopt;

  bool direct = false;
  if (*event.type == "message") {
    if (event.channel_type != "im") return std::nullopt;
    direct = true;
  } else if (*event.type == "app_mention") {
    if (event.channel->starts_with("D")) return std::nullopt;
    *event.text = slack_mention_remove(std::move(*event.text), bot_user_id);
  } else {
    return std::nullopt;
  }
  std::string cleaned = slack_text_unescape(*event.text);
  if (cleaned.empty() || bot_command_for_another(cleaned, bot_user_name)) return std::nullopt;

  BotMessage out;
  out.platform = "slack";
  out.chat_title = direct ? *event.user : fmt::format("#{}", *event.channel);
  out.chat_id = std::move(*event.channel);
  out.user_id = *event.user;
  out.user_name = std::move(*event.user);
  out.text = std::move(cleaned);
  if (event.has_client_msg_id)
    out.message_id = event.client_msg_id.value_or("");
  else
    out.message_id = event.ts.value_or("");
  out.is_direct = direct;
  return out;
}

namespace {
// A member's value into `field` when it is a string; passed over (and `field` emptied) otherwise.
ReadOr<void> string_into(JsonCursor& in, std::optional<std::string>& field) {
  field.reset();
  if (in.peek() != '"') return in.skip_value();
  auto text = in.read_string();
  if (!text) return std::unexpected(std::move(text).error());
  field = std::move(*text);
  return {};
}

ReadOr<void> event_read(JsonCursor& in, SlackEvent& event) {
  event = SlackEvent{};
  if (in.peek() != '{') return in.skip_value();
  event.present = true;
  return in.read_object([&](const std::string& key) -> ReadOr<void> {
    if (key == "user") return string_into(in, event.user);
    if (key == "channel") return string_into(in, event.channel);
    if (key == "text") return string_into(in, event.text);
    if (key == "type") return string_into(in, event.type);
    if (key == "channel_type") return string_into(in, event.channel_type);
    if (key == "ts") return string_into(in, event.ts);
    if (key == "client_msg_id") {
      event.has_client_msg_id = true;
      return string_into(in, event.client_msg_id);
    }
    if (key == "bot_id") event.has_bot_id = true;
    if (key == "subtype") event.has_subtype = true;
    return in.skip_value();
  });
}

ReadOr<void> payload_read(JsonCursor& in, SlackEnvelope& envelope) {
  envelope.event_id.reset();
  envelope.event = SlackEvent{};
  if (in.peek() != '{') return in.skip_value();
  return in.read_object([&](const std::string& key) -> ReadOr<void> {
    if (key == "event_id") return string_into(in, envelope.event_id);
    if (key == "event") return event_read(in, envelope.event);
    return in.skip_value();
  });
}
}  // namespace

std::optional<SlackEnvelope> slack_envelope_read(std::string_view text) {
  JsonCursor in(text);
  if (in.peek() != '{') return std::nullopt;
  SlackEnvelope envelope;
  std::optional<std::string> type, reason;
  auto read = in.read_object([&](const std::string& key) -> ReadOr<void> {
    if (key == "type") return string_into(in, type);
    if (key == "envelope_id") return string_into(in, envelope.envelope_id);
    if (key == "reason") return string_into(in, reason);
    if (key == "payload") return payload_read(in, envelope);
    return in.skip_value();
  });
  if (!read || !in.at_end()) return std::nullopt;
  envelope.type = std::move(type).value_or("");
  envelope.reason = std::move(reason).value_or("");
  return envelope;
}

void slack_event_handle(const AppCoreRef& core, const std::string& bot_token, BotMessage message) {
  sender_name(bot_token, message);
  gateway_message_handle(core, message);
}

void slack_bot_run(const AppCoreRef& core, std::string token, Cancel cancel, std::uint64_t generation) {
  std::optional<std::string> username;
  auto fatal = [&](std::string text) {
    if (!cancel.cancelled()) publish(*core, false, username, std::move(text));
    bot_registry_remove_if_current(*core, "slack", generation);
  };
  auto app_token = secret_store_get("slack-app-token");
  if (!app_token) return fatal("Add the app-level token first");
  auto identity = slack_bot_token_check(token, &cancel);
  if (!identity) return fatal(identity.error().message);
  if (cancel.cancelled()) return bot_registry_remove_if_current(*core, "slack", generation);
  username = identity->user;
  publish(*core, true, username, std::nullopt);

  SlackSeenEvents seen;
  BotReconnectDelay delay;
  while (true) {
    Connection connection = slack_connection(core, token, *app_token, *identity, seen, cancel);
    if (connection.end == ConnectionEnd::Stopped) break;
    if (connection.end == ConnectionEnd::Fatal) return fatal(std::move(connection.fatal_text));
    // A connection that had been working was ended by something routine (the platform's own reconnect or
    // refresh, a network change): the waits start again from the shortest.
    if (cancel.wait_for(bot_reconnect_unit() * delay.after(connection.healthy))) break;
  }
  bot_registry_remove_if_current(*core, "slack", generation);
}

namespace {
std::expected<std::string, std::string> slack_credential(AppCore&) {
  auto bot = secret_store_get("slack-bot-token");
  if (!secret_store_has("slack-app-token") || !bot) return std::unexpected("Add both Slack tokens first");
  return std::move(*bot);
}
}  // namespace

constinit const BotAdapter kSlackAdapter{.name = "slack",
                                         .label = "Slack",
                                         .config = &AppConfig::slack,
                                         .credential = slack_credential,
                                         .run = slack_bot_run,
                                         .message_chars = kSlackMessageChars,
                                         .send = slack_send,
                                         .command_sign = '!',
                                         .detail_char = slack_code_char,
                                         .detail_fence = "```"};
