#include "gateway/telegram_bot.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "gateway/gateway_send.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "platform/text.h"

namespace {
constexpr long kGetMeTimeoutMs = 20'000;
constexpr long kPollTimeoutMs = 45'000;
constexpr int kPollHoldSeconds = 30;
constexpr long kTypingTimeoutMs = 10'000;
constexpr long kSendTimeoutMs = 20'000;
constexpr std::size_t kTelegramChunkChars = 4000;
constexpr std::uint32_t kMaxFailures = 6;
constexpr std::int64_t kMaxBackoffSeconds = 60;

HttpRequest json_post(std::string url, const Json& body, long timeout_ms) {
  return HttpRequest{.method = "POST",
                     .url = std::move(url),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = json_dump(body),
                     .timeout_ms = timeout_ms};
}

// An id as Telegram sends it: a number in its decimal form, a text unchanged; none for anything else.
std::optional<std::string> id_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return json_dump(*it);
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

const Json* object_at(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

std::string remove_all(std::string text, std::string_view needle) {
  if (needle.empty()) return text;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
    text.erase(at, needle.size());
  return text;
}

void publish(AppCore& core, std::optional<std::string> username, std::optional<std::string> error, bool running) {
  gateway_status_set(core, GatewayStatus{"telegram", running, std::move(username), std::move(error)});
}

// How one poll ended.
enum class PollEnd { Updates, Failed, Cancelled, Rejected, Conflict };

struct PollAnswer {
  PollEnd end = PollEnd::Failed;
  Json updates;  // the "result" array when end is Updates
};

PollAnswer poll_once(const HttpClient& client, std::string_view token, std::int64_t offset, const Cancel& cancel) {
  const Json body{{"allowed_updates", Json::array({"message"})}, {"offset", offset}, {"timeout", kPollHoldSeconds}};
  auto answer = http_send(client, json_post(telegram_method_url(token, "getUpdates"), body, kPollTimeoutMs), &cancel);
  if (cancel.cancelled()) return {PollEnd::Cancelled, {}};
  if (!answer) return {PollEnd::Failed, {}};
  if (answer->status == 401 || answer->status == 404) return {PollEnd::Rejected, {}};
  if (answer->status == 409) return {PollEnd::Conflict, {}};
  Json value = json_parse(answer->body).value_or(Json());
  if (!value.is_object() || !value.contains("result") || !value["result"].is_array()) return {PollEnd::Failed, {}};
  return {PollEnd::Updates, std::move(value["result"])};
}
}  // namespace

std::string telegram_redact(std::string_view text, std::string_view token) {
  std::string out(text);
  if (token.empty()) return out;
  for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at)) {
    out.replace(at, token.size(), "[bot token]");
    at += std::string_view("[bot token]").size();
  }
  return out;
}

std::string telegram_method_url(std::string_view token, std::string_view method) {
  return fmt::format("{}/bot{}/{}", endpoint_url("telegram"), token, method);
}

std::expected<std::string, std::string> telegram_get_me(std::string_view token) {
  auto client = telegram_http_client();
  if (!client) return std::unexpected(telegram_redact(client.error().message, token));
  auto answer = http_send(*client, HttpRequest{.url = telegram_method_url(token, "getMe"), .timeout_ms = kGetMeTimeoutMs});
  if (!answer) return std::unexpected(telegram_redact(answer.error().message, token));
  auto body = json_parse(answer->body);
  if (!body) return std::unexpected("Telegram answered with something that is not JSON");
  if (body->is_object() && body->value("ok", Json()) == Json(true)) {
    const Json* result = object_at(*body, "result");
    return result ? json_str_arg(*result, "username") : std::string();
  }
  if (auto description = json_raw_str_arg(*body, "description")) return std::unexpected(telegram_redact(*description, token));
  return std::unexpected("Invalid bot token");
}

std::int64_t telegram_backoff_seconds(std::uint32_t failures) {
  return std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(failures, 30), kMaxBackoffSeconds);
}

std::optional<BotMessage> telegram_update_message(const Json& update, std::string_view bot_username) {
  const Json* message = object_at(update, "message");
  if (!message) return std::nullopt;
  auto text = json_raw_str_arg(*message, "text");
  if (!text) return std::nullopt;
  const Json* chat = object_at(*message, "chat");
  if (!chat) return std::nullopt;
  const auto type = json_raw_str_arg(*chat, "type");
  const bool direct = !type || *type == "private";
  const Json* from = object_at(*message, "from");
  if (!from || json_flag_arg(*from, "is_bot")) return std::nullopt;

  BotMessage out;
  if (direct || trim(*text).starts_with("/")) {
    out.text = *text;
  } else {
    const std::string mention = fmt::format("@{}", bot_username);
    if (bot_username.empty() || text->find(mention) == std::string::npos) return std::nullopt;
    out.text = std::string(trim(remove_all(*text, mention)));
  }
  if (auto username = json_raw_str_arg(*from, "username"))
    out.user_name = "@" + *username;
  else
    out.user_name = json_raw_str_arg(*from, "first_name").value_or("");
  out.chat_title = json_raw_str_arg(*chat, "title").value_or(out.user_name);
  auto chat_id = id_text(*chat, "id");
  auto user_id = id_text(*from, "id");
  if (!chat_id || !user_id) return std::nullopt;
  out.chat_id = std::move(*chat_id);
  out.user_id = std::move(*user_id);
  out.message_id = id_text(*message, "message_id").value_or("");
  out.platform = "telegram";
  out.is_direct = direct;
  return out;
}

void telegram_bot_run(const AppCoreRef& core, std::string token, Cancel cancel, std::uint64_t generation) {
  auto me = telegram_get_me(token);
  if (!me) {
    if (!cancel.cancelled()) publish(*core, std::nullopt, me.error(), false);
    bot_registry_remove_if_current(*core, "telegram", generation);
    return;
  }
  if (cancel.cancelled()) {
    bot_registry_remove_if_current(*core, "telegram", generation);
    return;
  }
  const std::string username = *me;
  publish(*core, username, std::nullopt, true);

  auto client = telegram_http_client();
  std::int64_t offset = 0;
  std::uint32_t failures = 0;
  while (client) {
    PollAnswer answer = poll_once(*client, token, offset, cancel);
    if (answer.end == PollEnd::Cancelled) break;
    if (answer.end == PollEnd::Rejected || answer.end == PollEnd::Conflict) {
      publish(*core, username,
              std::string(answer.end == PollEnd::Rejected ? kTelegramRejectedToken : kTelegramConflict), false);
      break;
    }
    if (answer.end == PollEnd::Failed) {
      failures = std::min(failures + 1, kMaxFailures);
      if (cancel.wait_for(std::chrono::seconds(telegram_backoff_seconds(failures)))) break;
      continue;
    }
    failures = 0;
    for (const Json& update : answer.updates) {
      if (auto id = json_int_arg(update, "update_id")) offset = std::max(offset, *id + 1);
      if (auto message = telegram_update_message(update, username)) gateway_message_spawn(core, std::move(*message));
    }
  }
  bot_registry_remove_if_current(*core, "telegram", generation);
}

void telegram_send_typing(std::string_view chat_id) {
  auto token = telegram_token_get();
  if (!token) return;
  auto client = telegram_http_client();
  if (!client) return;
  const Json body{{"action", "typing"}, {"chat_id", chat_id}};
  (void)http_send(*client, json_post(telegram_method_url(*token, "sendChatAction"), body, kTypingTimeoutMs));
}

std::expected<void, std::string> telegram_send(std::string_view chat_id, std::string_view text) {
  auto token = telegram_token_get();
  if (!token) return std::unexpected(token.error().message);
  auto client = telegram_http_client();
  if (!client) return std::unexpected(telegram_redact(client.error().message, *token));
  const std::string url = telegram_method_url(*token, "sendMessage");
  for (const std::string& chunk : text_split_chunks(text, kTelegramChunkChars)) {
    const Json body{{"chat_id", chat_id}, {"disable_web_page_preview", true}, {"text", chunk}};
    auto answer = http_send(*client, json_post(url, body, kSendTimeoutMs));
    if (!answer) return std::unexpected(telegram_redact(answer.error().message, *token));
    if (answer->status < 200 || answer->status > 299) {
      auto description = json_raw_str_arg(json_parse(answer->body).value_or(Json()), "description");
      return std::unexpected(telegram_redact(description.value_or("Telegram send failed"), *token));
    }
  }
  return {};
}
