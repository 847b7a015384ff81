#include "gateway/slack_bot.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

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
// A read waits this long at most before it looks again; only the stop or a frame ends the wait.
constexpr std::chrono::hours kReadSlice{1};

enum class ConnectionEnd { Reconnect, Stopped, Fatal };

struct Connection {
  ConnectionEnd end = ConnectionEnd::Reconnect;
  std::string fatal_text;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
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

// One Socket Mode connection: a fresh address from apps.connections.open, then envelopes until it ends.
Connection slack_connection(const AppCoreRef& core, const std::string& bot_token, const std::string& app_token,
                            const std::string& bot_user_id, SlackSeenEvents& seen, const Cancel& cancel) {
  auto url = slack_app_token_check(app_token, &cancel);
  if (cancel.cancelled()) return {ConnectionEnd::Stopped, {}};
  if (!url) {
    // A token Slack refuses, or one of the wrong kind, will not work on the next try either.
    if (url.error().find("rejected") != std::string::npos || url.error().find("right kind") != std::string::npos)
      return {ConnectionEnd::Fatal, url.error()};
    return {};
  }
  auto ws = ws_connect(*url, WsOptions{}, &cancel);
  if (!ws) return {cancel.cancelled() ? ConnectionEnd::Stopped : ConnectionEnd::Reconnect, {}};
  while (true) {
    auto frame = ws_read(*ws, Clock::now() + kReadSlice, &cancel);
    if (!frame) {
      if (frame.error().code == "CANCELLED" || cancel.cancelled()) {
        ws_close(*ws, std::nullopt, "", kCloseWait);
        return {ConnectionEnd::Stopped, {}};
      }
      if (frame.error().code == "TIMEOUT") continue;
      return {};
    }
    if (frame->kind == WsKind::Close) return {};
    if (frame->kind != WsKind::Text) continue;
    auto envelope = json_parse(frame->data);
    if (!envelope || !envelope->is_object()) continue;
    if (auto id = json_raw_str_arg(*envelope, "envelope_id")) {
      if (!ws_send_text(*ws, json_dump(Json{{"envelope_id", *id}}), &cancel))
        return {cancel.cancelled() ? ConnectionEnd::Stopped : ConnectionEnd::Reconnect, {}};
    }
    const std::string type = json_str_arg(*envelope, "type");
    if (type == "disconnect") {
      if (json_str_arg(*envelope, "reason") == "link_disabled")
        return {ConnectionEnd::Fatal, std::string(kSlackSocketModeOff)};
      return {};
    }
    if (type != "events_api") continue;
    const Json* payload = member(*envelope, "payload");
    auto message = slack_event_message(payload ? *payload : Json::object(), bot_user_id, seen);
    if (!message) continue;
    gateway_message_spawn(core, std::move(*message), [bot_token](BotMessage& m) { sender_name(bot_token, m); });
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

std::optional<BotMessage> slack_event_message(const Json& payload, std::string_view bot_user_id, SlackSeenEvents& seen) {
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
    *text = replace_all(std::move(*text), fmt::format("<@{}>", bot_user_id), "");
  } else {
    return std::nullopt;
  }
  std::string cleaned = slack_text_unescape(*text);
  if (cleaned.empty()) return std::nullopt;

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
  if (!identity) return fatal(identity.error());
  if (cancel.cancelled()) return bot_registry_remove_if_current(*core, "slack", generation);
  username = identity->user;
  publish(*core, true, username, std::nullopt);

  SlackSeenEvents seen;
  std::int64_t delay = 1;
  while (true) {
    Connection connection = slack_connection(core, token, *app_token, identity->user_id, seen, cancel);
    if (connection.end == ConnectionEnd::Stopped) break;
    if (connection.end == ConnectionEnd::Fatal) return fatal(std::move(connection.fatal_text));
    if (cancel.wait_for(bot_reconnect_unit() * delay)) break;
    delay = bot_reconnect_next(delay);
  }
  bot_registry_remove_if_current(*core, "slack", generation);
}
