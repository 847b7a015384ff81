#include "gateway/slack_bot.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "gateway/bot_address.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/bot_reconnect.h"
#include "gateway/slack_api.h"
#include "platform/json_fields.h"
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

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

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
    auto envelope = json_parse(frame->data);
    if (!envelope || !envelope->is_object()) continue;
    const std::string type = json_str_arg(*envelope, "type");
    const std::optional<std::string> envelope_id = json_raw_str_arg(*envelope, "envelope_id");
    // Sent once, when the message is written where a kill does not reach it (or at the latest after the
    // envelope is read); false when it failed.
    std::optional<bool> acked;
    auto acknowledge = [&] {
      if (!acked) acked = !envelope_id || ws_send_text(*ws, slack_acknowledgement(*envelope_id), &cancel);
      return *acked;
    };
    if (type == "events_api") {
      const Json* payload = member(*envelope, "payload");
      auto message = slack_event_message(payload ? *payload : Json::object(), identity.user_id, identity.user, seen);
      auto prepare = [bot_token](BotMessage& m) { sender_name(bot_token, m); };
      if (message) {
        // Slack never sends an acknowledged envelope again: the message is written to the arrivals journal
        // first (one append, without waiting for the database), then acknowledged, then kept in the inbox
        // and queued for its chat. A message that could be kept nowhere is not acknowledged, and its event
        // is forgotten here: Slack sends the envelope again.
        auto unkept = [&] {
          acked = true;
          if (auto event_id = json_raw_str_arg(payload ? *payload : Json::object(), "event_id")) seen.forget(*event_id);
        };
        gateway_message_spawn_journaled(core, std::move(*message), std::move(prepare),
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
      if (json_str_arg(*envelope, "reason") == "link_disabled")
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
  if (std::find(ids_.begin(), ids_.end(), event_id) != ids_.end()) return false;
  ids_.push_back(event_id);
  if (ids_.size() > kSlackRememberedEvents) ids_.pop_front();
  return true;
}

void SlackSeenEvents::forget(const std::string& event_id) { std::erase(ids_, event_id); }

std::chrono::milliseconds slack_ping_period() { return std::chrono::milliseconds(g_ping_ms.load()); }
void slack_ping_period_set(std::chrono::milliseconds period) { g_ping_ms.store(period.count()); }

std::optional<BotMessage> slack_event_message(const Json& payload, std::string_view bot_user_id,
                                              std::string_view bot_user_name, SlackSeenEvents& seen) {
  if (auto event_id = json_raw_str_arg(payload, "event_id"); event_id && !seen.first_time(*event_id))
    return std::nullopt;
  const Json* event = member(payload, "event");
  if (!event || !event->is_object() || event->contains("bot_id") || event->contains("subtype")) return std::nullopt;
  auto user = json_raw_str_arg(*event, "user");
  auto channel = json_raw_str_arg(*event, "channel");
  auto text = json_raw_str_arg(*event, "text");
  auto type = json_raw_str_arg(*event, "type");
  if (!user || !channel || !text || !type || *user == bot_user_id) return std::nullopt;

  bool direct = false;
  if (*type == "message") {
    if (json_str_arg(*event, "channel_type") != "im") return std::nullopt;
    direct = true;
  } else if (*type == "app_mention") {
    if (channel->starts_with("D")) return std::nullopt;
    *text = slack_mention_remove(*text, bot_user_id);
  } else {
    return std::nullopt;
  }
  std::string cleaned = slack_text_unescape(*text);
  if (cleaned.empty() || bot_command_for_another(cleaned, bot_user_name)) return std::nullopt;

  BotMessage out;
  out.platform = "slack";
  out.chat_id = *channel;
  out.user_id = *user;
  out.user_name = *user;
  out.chat_title = direct ? *user : fmt::format("#{}", *channel);
  out.text = std::move(cleaned);
  if (const Json* client_id = member(*event, "client_msg_id"))
    out.message_id = client_id->is_string() ? client_id->get<std::string>() : "";
  else
    out.message_id = json_raw_str_arg(*event, "ts").value_or("");
  out.is_direct = direct;
  return out;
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
