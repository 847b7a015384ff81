#include "gateway/discord_bot.h"

#include <chrono>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "gateway/bot_reconnect.h"
#include "gateway/discord_rest.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "platform/text.h"
#include "platform/websocket.h"

namespace {
using Clock = std::chrono::steady_clock;

// Until the gateway's Hello sets the real period, no heartbeat is due.
constexpr std::chrono::milliseconds kPreHelloPeriod = std::chrono::hours(1);
constexpr std::int64_t kLongestHeartbeatMs = 24 * 3600 * 1000;
constexpr std::chrono::milliseconds kCloseWait{1000};

enum class ConnectionEnd { Reconnect, Stopped, Fatal };

struct Connection {
  ConnectionEnd end = ConnectionEnd::Reconnect;
  std::string fatal_text;
};

void publish(AppCore& core, bool running, std::optional<std::string> username, std::optional<std::string> error) {
  gateway_status_set(core, GatewayStatus{"discord", running, std::move(username), std::move(error)});
}

std::string heartbeat_frame(const std::optional<std::int64_t>& sequence) {
  return json_dump(Json{{"d", sequence ? Json(*sequence) : Json(nullptr)}, {"op", 1}});
}

std::string identify_frame(std::string_view token) {
  const Json properties{{"browser", "kestrova-agent"}, {"device", "kestrova-agent"}, {"os", "linux"}};
  return json_dump(Json{{"d", {{"intents", kDiscordIntents}, {"properties", properties}, {"token", token}}}, {"op", 2}});
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// One connection from connect to its end: Hello, Identify, heartbeats and dispatches.
Connection discord_connection(const AppCoreRef& core, std::string_view token, const DiscordBotUser& me,
                              const Cancel& cancel) {
  auto ws = ws_connect(discord_gateway_url(), WsOptions{}, &cancel);
  if (!ws) return {cancel.cancelled() ? ConnectionEnd::Stopped : ConnectionEnd::Reconnect, {}};
  std::optional<std::int64_t> sequence;
  std::chrono::milliseconds period = kPreHelloPeriod;
  Clock::time_point next_beat = Clock::now() + period;
  while (true) {
    auto frame = ws_read(*ws, next_beat, &cancel);
    if (!frame) {
      if (frame.error().code == "CANCELLED" || cancel.cancelled()) {
        ws_close(*ws, std::nullopt, "", kCloseWait);
        return {ConnectionEnd::Stopped, {}};
      }
      if (frame.error().code != "TIMEOUT") return {};
      if (!ws_send_text(*ws, heartbeat_frame(sequence), &cancel)) return {};
      next_beat = Clock::now() + period;
      continue;
    }
    if (frame->kind == WsKind::Close) {
      if (frame->code == 4004) return {ConnectionEnd::Fatal, std::string(kDiscordRejectedToken)};
      if (frame->code == 4013 || frame->code == 4014) return {ConnectionEnd::Fatal, std::string(kDiscordIntentOff)};
      return {};
    }
    if (frame->kind != WsKind::Text) continue;
    auto value = json_parse(frame->data);
    if (!value || !value->is_object()) continue;
    if (auto s = json_int_arg(*value, "s")) sequence = *s;
    auto op = json_int_arg(*value, "op");
    if (!op) continue;
    switch (*op) {
      case 10: {  // Hello: the real period, the first beat one period from now, then Identify
        const Json* d = member(*value, "d");
        period = std::chrono::milliseconds(discord_heartbeat_ms(d ? *d : Json()));
        next_beat = Clock::now() + period;
        if (!ws_send_text(*ws, identify_frame(token), &cancel)) return {};
        break;
      }
      case 1:  // the gateway asks for a heartbeat now; a broken connection shows at the next read
        (void)ws_send_text(*ws, heartbeat_frame(sequence), &cancel);
        break;
      case 7:  // Reconnect
      case 9:  // Invalid Session: there is no resume, the next connection identifies afresh
        return {};
      case 0: {
        if (json_str_arg(*value, "t") != "MESSAGE_CREATE") break;
        const Json* d = member(*value, "d");
        if (!d) break;
        if (auto message = discord_message_parse(*d, me.id)) gateway_message_spawn(core, std::move(*message));
        break;
      }
      default:  // heartbeat ACKs and everything else
        break;
    }
  }
}
}  // namespace

std::string discord_gateway_url() { return fmt::format("{}/?v=10&encoding=json", endpoint_url("discord-gateway")); }

std::int64_t discord_heartbeat_ms(const Json& hello_d) {
  auto interval = json_int_arg(hello_d, "heartbeat_interval");
  // 0 would beat without pause, and a period beyond a day is no period a gateway means.
  if (!interval || *interval <= 0 || *interval > kLongestHeartbeatMs) return kDiscordDefaultHeartbeatMs;
  return *interval;
}

std::string text_remove_all(std::string_view text, const std::vector<std::string>& needles) {
  std::string out(text);
  for (const std::string& needle : needles) {
    if (needle.empty()) continue;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at)) out.erase(at, needle.size());
  }
  return out;
}

std::optional<BotMessage> discord_message_parse(const Json& d, std::string_view bot_user_id) {
  const Json* author = member(d, "author");
  if (!author || json_flag_arg(*author, "bot")) return std::nullopt;
  auto content = json_raw_str_arg(d, "content");
  if (!content) return std::nullopt;
  const Json* guild = member(d, "guild_id");
  const bool direct = !guild || guild->is_null();
  std::string text;
  if (direct) {
    text = *content;
  } else {
    const std::string plain = fmt::format("<@{}>", bot_user_id);
    const std::string nick = fmt::format("<@!{}>", bot_user_id);
    if (bot_user_id.empty() || (content->find(plain) == std::string::npos && content->find(nick) == std::string::npos))
      return std::nullopt;
    text = std::string(trim(text_remove_all(*content, {plain, nick})));
  }
  if (trim(text).empty()) return std::nullopt;
  auto channel = json_raw_str_arg(d, "channel_id");
  auto user = json_raw_str_arg(*author, "id");
  if (!channel || !user) return std::nullopt;

  BotMessage out;
  out.platform = "discord";
  out.chat_id = std::move(*channel);
  out.user_id = std::move(*user);
  out.user_name = json_raw_str_arg(*author, "username").value_or("");
  out.chat_title = direct ? out.user_name : fmt::format("#{}", out.chat_id);
  out.text = std::move(text);
  out.message_id = json_raw_str_arg(d, "id").value_or("");
  out.is_direct = direct;
  return out;
}

void discord_bot_run(const AppCoreRef& core, std::string token, Cancel cancel, std::uint64_t generation) {
  auto me = discord_get_me(token);
  if (!me) {
    if (!cancel.cancelled()) publish(*core, false, std::nullopt, me.error());
    bot_registry_remove_if_current(*core, "discord", generation);
    return;
  }
  if (cancel.cancelled()) {
    bot_registry_remove_if_current(*core, "discord", generation);
    return;
  }
  publish(*core, true, me->username, std::nullopt);
  std::int64_t delay = 1;
  while (true) {
    Connection connection = discord_connection(core, token, *me, cancel);
    if (connection.end == ConnectionEnd::Stopped) break;
    if (connection.end == ConnectionEnd::Fatal) {
      if (!cancel.cancelled()) publish(*core, false, me->username, std::move(connection.fatal_text));
      break;
    }
    if (cancel.wait_for(bot_reconnect_unit() * delay)) break;
    delay = bot_reconnect_next(delay);
  }
  bot_registry_remove_if_current(*core, "discord", generation);
}
