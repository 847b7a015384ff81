#include "gateway/discord_bot.h"

#include <chrono>

#include <fmt/format.h>

#include "gateway/bot_address.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/bot_reconnect.h"
#include "gateway/discord_rest.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "platform/text.h"
#include "platform/websocket.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLongestHeartbeatMs = 24 * 3600 * 1000;
constexpr std::chrono::milliseconds kCloseWait{1000};

enum class ConnectionEnd { Reconnect, Stopped, Fatal };

struct Connection {
  ConnectionEnd end = ConnectionEnd::Reconnect;
  std::string fatal_text;
  bool healthy = false;  // it got READY or RESUMED and then delivered an event or answered a heartbeat
};

void publish(AppCore& core, bool running, std::optional<std::string> username, std::optional<std::string> error) {
  gateway_status_set(core, GatewayStatus{"discord", running, std::move(username), std::move(error)});
}

Json sequence_json(const std::optional<std::int64_t>& sequence) { return sequence ? Json(*sequence) : Json(nullptr); }

std::string heartbeat_frame(const std::optional<std::int64_t>& sequence) {
  return json_dump(Json{{"d", sequence_json(sequence)}, {"op", 1}});
}

std::string identify_frame(std::string_view token) {
  const Json properties{{"browser", "kestrova-agent"}, {"device", "kestrova-agent"}, {"os", "linux"}};
  return json_dump(Json{{"d", {{"intents", kDiscordIntents}, {"properties", properties}, {"token", token}}}, {"op", 2}});
}

std::string resume_frame(std::string_view token, const DiscordSession& session) {
  return json_dump(
      Json{{"d", {{"seq", sequence_json(session.sequence)}, {"session_id", session.id}, {"token", token}}}, {"op", 6}});
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Close codes after which Discord will not resume the session: a bad sequence, a timed-out session, and
// the shard and version refusals. (4004, 4013 and 4014 end the bot.)
bool close_ends_session(std::uint16_t code) { return code == 4007 || code == 4009 || (code >= 4010 && code <= 4012); }

// One connection from connect to its end: Hello, then Resume when the session can go on or Identify, then
// heartbeats (each one acknowledged before the next is due, or the connection counts as dead) and
// dispatches.
Connection discord_connection(const AppCoreRef& core, std::string_view token, const DiscordBotUser& me,
                              DiscordSession& session, const Cancel& cancel) {
  const bool resuming = !session.id.empty();
  const std::string url = resuming && !session.resume_url.empty() ? discord_gateway_url(session.resume_url)
                                                                  : discord_gateway_url();
  auto ws = ws_connect(url, WsOptions{}, &cancel);
  if (!ws) {
    if (cancel.cancelled()) return {ConnectionEnd::Stopped, {}};
    session.resume_url.clear();  // an address that cannot be reached: the next try resumes at the main one
    return {};
  }
  if (!resuming) session.sequence.reset();
  Connection result;
  bool hello = false, ready = false, beat_unanswered = false;
  // Until the Hello sets the period, the wait for the Hello itself.
  std::chrono::milliseconds period = bot_reconnect_unit() * kDiscordHelloWaitSeconds;
  Clock::time_point next_beat = Clock::now() + period;
  while (true) {
    auto frame = ws_read(*ws, next_beat, &cancel);
    if (!frame) {
      if (frame.error().code == "CANCELLED" || cancel.cancelled()) {
        ws_close(*ws, std::nullopt, "", kCloseWait);
        return {ConnectionEnd::Stopped, {}};
      }
      if (frame.error().code != "TIMEOUT") return result;
      // No Hello, or no acknowledgement of the last heartbeat: the connection died without closing.
      if (!hello || beat_unanswered) return result;
      if (!ws_send_text(*ws, heartbeat_frame(session.sequence), &cancel)) return result;
      beat_unanswered = true;
      next_beat = Clock::now() + period;
      continue;
    }
    if (frame->kind == WsKind::Close) {
      if (frame->code == 4004) return {ConnectionEnd::Fatal, std::string(kDiscordRejectedToken)};
      if (frame->code == 4013 || frame->code == 4014) return {ConnectionEnd::Fatal, std::string(kDiscordIntentOff)};
      if (frame->code && close_ends_session(*frame->code)) session = {};
      return result;
    }
    if (frame->kind != WsKind::Text) continue;
    auto value = json_parse(frame->data);
    if (!value || !value->is_object()) continue;
    if (auto s = json_int_arg(*value, "s")) session.sequence = *s;
    auto op = json_int_arg(*value, "op");
    if (!op) continue;
    switch (*op) {
      case 10: {  // Hello: the real period, the first beat one period from now, then Resume or Identify
        const Json* d = member(*value, "d");
        hello = true;
        period = std::chrono::milliseconds(discord_heartbeat_ms(d ? *d : Json()));
        next_beat = Clock::now() + period;
        const std::string opening = resuming ? resume_frame(token, session) : identify_frame(token);
        if (!ws_send_text(*ws, opening, &cancel)) return result;
        break;
      }
      case 11:  // Heartbeat ACK
        beat_unanswered = false;
        if (ready) result.healthy = true;
        break;
      case 1:  // the gateway asks for a heartbeat now; a broken connection shows at the next read
        (void)ws_send_text(*ws, heartbeat_frame(session.sequence), &cancel);
        break;
      case 7:  // Reconnect: the session goes on at the next connection
        return result;
      case 9: {  // Invalid Session: "d" true lets the next connection resume; otherwise it identifies
        const Json* d = member(*value, "d");
        if (!d || !d->is_boolean() || !d->get<bool>()) session = {};
        return result;
      }
      case 0: {
        const std::string event = json_str_arg(*value, "t");
        const Json* d = member(*value, "d");
        if (event == "READY") {
          session.id = d ? json_str_arg(*d, "session_id") : "";
          session.resume_url = d ? discord_resume_url(json_str_arg(*d, "resume_gateway_url")) : "";
          ready = true;
          // What an earlier run left unanswered or unsent goes before the new messages.
          gateway_backlog_resume(core, "discord");
        } else if (event == "RESUMED") {
          ready = true;
        } else if (ready) {
          // Events delivered make the connection a working one, however soon it ends afterwards.
          result.healthy = true;
        }
        if (event == "MESSAGE_CREATE" && d) {
          // A message sent again or replayed on a resume is recognised by its id in the inbox.
          if (auto message = discord_message_parse(*d, me.id, me.username))
            gateway_message_spawn(core, std::move(*message));
        }
        break;
      }
      default:  // everything else
        break;
    }
  }
}
}  // namespace

std::string discord_gateway_url(std::string_view base) {
  return fmt::format("{}/?v=10&encoding=json", base.empty() ? endpoint_url("discord-gateway") : std::string(base));
}

std::string discord_resume_url(std::string_view offered) {
  // Only an address of the same kind as the gateway's own (a TLS one for Discord), without a path's
  // query or fragment, replaces it; anything else leaves the resume to the main address.
  const std::string main = endpoint_url("discord-gateway");
  const std::string_view scheme = std::string_view(main).substr(0, main.find("://") + 3);
  if (scheme.size() < 4 || !offered.starts_with(scheme) || offered.size() == scheme.size() ||
      offered.find_first_of("?# \t\r\n") != std::string_view::npos)
    return {};
  while (offered.ends_with('/')) offered.remove_suffix(1);
  return std::string(offered);
}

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

std::optional<BotMessage> discord_message_parse(const Json& d, std::string_view bot_user_id,
                                                std::string_view bot_user_name) {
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
  if (trim(text).empty() || bot_command_for_another(text, bot_user_name)) return std::nullopt;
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
    if (!cancel.cancelled()) publish(*core, false, std::nullopt, me.error().message);
    bot_registry_remove_if_current(*core, "discord", generation);
    return;
  }
  if (cancel.cancelled()) {
    bot_registry_remove_if_current(*core, "discord", generation);
    return;
  }
  publish(*core, true, me->username, std::nullopt);
  DiscordSession session;
  BotReconnectDelay delay;
  while (true) {
    Connection connection = discord_connection(core, token, *me, session, cancel);
    if (connection.end == ConnectionEnd::Stopped) break;
    if (connection.end == ConnectionEnd::Fatal) {
      if (!cancel.cancelled()) publish(*core, false, me->username, std::move(connection.fatal_text));
      break;
    }
    // A connection that had been working was ended by something routine (the platform's own reconnect or
    // refresh, a network change): the waits start again from the shortest.
    if (cancel.wait_for(bot_reconnect_unit() * delay.after(connection.healthy))) break;
  }
  bot_registry_remove_if_current(*core, "discord", generation);
}

namespace {
std::expected<std::string, std::string> discord_credential(AppCore&) {
  auto token = bot_token_get("discord");
  if (!token) return std::unexpected("Add the bot token first");
  return std::move(*token);
}

Result<std::string> discord_token_check(std::string_view token) {
  auto me = TRY(discord_get_me(token));
  return std::move(me.username);
}
}  // namespace

constinit const BotAdapter kDiscordAdapter{.name = "discord",
                                           .label = "Discord",
                                           .config = &AppConfig::discord,
                                           .credential = discord_credential,
                                           .run = discord_bot_run,
                                           .message_chars = kDiscordMessageChars,
                                           .send = discord_send,
                                           .token_check = discord_token_check,
                                           .detail_char = discord_char_escape};
