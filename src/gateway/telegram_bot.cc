#include "gateway/telegram_bot.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "gateway/bot_address.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/bot_message.h"
#include "gateway/chat_commands.h"
#include "gateway/telegram_updates.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "platform/json_lenient.h"
#include "platform/text.h"
#include "storage/db.h"

namespace {
constexpr long kGetMeTimeoutMs = 20'000;
constexpr long kPollTimeoutMs = 45'000;
constexpr int kPollHoldSeconds = 30;
constexpr long kTypingTimeoutMs = 10'000;
constexpr long kSendTimeoutMs = 20'000;
constexpr long kConnectTimeoutMs = 15'000;
constexpr std::uint32_t kMaxFailures = 6;
constexpr std::int64_t kMaxBackoffSeconds = 60;

// One pool kept for the program's life, so that a message's send reuses a connection instead of a TLS
// handshake; each request sets its own time-out.
Result<HttpClient> telegram_http_client() {
  return http_client_kept("telegram", HttpClientConfig{.connect_timeout_ms = kConnectTimeoutMs});
}

Result<std::string> telegram_token_get() {
  auto token = bot_token_get("telegram");
  if (!token) return fail("GATEWAY_SEND_FAILED", "Telegram bot token is not set", 400);
  return std::move(*token);
}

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

void publish(AppCore& core, std::optional<std::string> username, std::optional<std::string> error, bool running) {
  gateway_status_set(core, GatewayStatus{"telegram", running, std::move(username), std::move(error)});
}

// How one poll ended.
enum class PollEnd { Updates, Failed, Cancelled, Rejected, Conflict };

struct PollAnswer {
  PollEnd end = PollEnd::Failed;
  Json updates;                             // the "result" array when end is Updates
  std::optional<std::int64_t> unreadable;   // the first update's id of an answer that could not be read
  std::vector<std::int64_t> skipped;        // Updates: the ids of the updates beside them that could not be read
};

PollAnswer poll_once(const HttpClient& client, std::string_view token, std::int64_t offset, const Cancel& cancel) {
  const Json body{{"allowed_updates", Json::array({"message"})}, {"offset", offset}, {"timeout", kPollHoldSeconds}};
  auto answer = http_send(client, json_post(telegram_method_url(token, "getUpdates"), body, kPollTimeoutMs), &cancel);
  if (cancel.cancelled()) return {PollEnd::Cancelled, {}};
  if (!answer) return {PollEnd::Failed, {}};
  if (answer->status == 401 || answer->status == 404) return {PollEnd::Rejected, {}};
  if (answer->status == 409) return {PollEnd::Conflict, {}};
  // A text of one message that a strict reader refuses (a lone surrogate, bytes that are no UTF-8) must
  // not hold back the whole answer.
  Json value = json_parse_lenient(answer->body).value_or(Json());
  if (!value.is_object() || !value.contains("result") || !value["result"].is_array()) {
    if (answer->status < 200 || answer->status > 299) return {PollEnd::Failed, {}};
    // One update no reader takes must not cost the readable ones beside it: each is read on its own.
    auto each = telegram_updates_read_each(answer->body);
    if (each && (!each->updates.empty() || !each->unreadable.empty()))
      return {PollEnd::Updates, std::move(each->updates), std::nullopt, std::move(each->unreadable)};
    if (auto id = telegram_first_update_id(answer->body)) return {PollEnd::Failed, {}, id};
    return {PollEnd::Failed, {}};
  }
  return {PollEnd::Updates, std::move(value["result"])};
}

// The message record of a stored update: the ids of the updates whose user message is on the disk, the
// newest last, so that an update Telegram sends again after a crash is not answered twice.
constexpr std::string_view kStoredUpdatesKey = "telegramStoredUpdates";
constexpr std::size_t kStoredUpdatesKept = 200;

std::vector<std::int64_t> stored_updates_read(DbGuard& conn) {
  std::vector<std::int64_t> ids;
  auto stmt = Stmt::prepare(conn, "SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return ids;
  stmt->bind(1, kStoredUpdatesKey);
  auto row = stmt->step();
  if (!row || !*row) return ids;
  auto text = stmt->text(0);
  if (!text) return ids;
  const Json value = json_parse(*text).value_or(Json());
  if (!value.is_array()) return ids;
  for (const Json& id : value)
    if (id.is_number_integer()) ids.push_back(id.get<std::int64_t>());
  return ids;
}

void stored_update_add(DbGuard& conn, std::int64_t update_id) {
  std::vector<std::int64_t> ids = stored_updates_read(conn);
  ids.push_back(update_id);
  if (ids.size() > kStoredUpdatesKept) ids.erase(ids.begin(), ids.end() - kStoredUpdatesKept);
  auto stmt = Stmt::prepare(conn, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  if (!stmt) return;
  stmt->bind(1, kStoredUpdatesKey).bind(2, json_dump(Json(ids)));
  (void)stmt->run();
}

std::vector<std::int64_t> stored_updates_load(AppCore& core) {
  auto conn = db_lock(*core.db);
  if (!conn) return {};
  return stored_updates_read(*conn);
}

// The messages of one poll that are not settled yet; `done` fires once they all are (or the bot stops).
struct PollBatch {
  explicit PollBatch(const Cancel& stop) : done(stop.child()) {}
  std::mutex mu;
  int open = 1;  // the poll loop's own share, given up once every message was handed over
  Cancel done;
  void settle_one() {
    std::lock_guard hold(mu);
    if (--open == 0) done.cancel();
  }
};

bool mention_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where "@{username}" stands in the text as a whole mention: not inside a longer name ("@bot_helper") nor
// after a word character ("ada@bot").
std::vector<std::size_t> mention_positions(std::string_view text, std::string_view mention) {
  std::vector<std::size_t> found;
  for (std::size_t at = text.find(mention); at != std::string_view::npos; at = text.find(mention, at + 1)) {
    const std::size_t end = at + mention.size();
    if (at > 0 && mention_char(text[at - 1])) continue;
    if (end < text.size() && mention_char(text[end])) continue;
    found.push_back(at);
  }
  return found;
}

std::string mentions_remove(std::string text, std::string_view mention, const std::vector<std::size_t>& positions) {
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) text.erase(*it, mention.size());
  return text;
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

Result<std::string> telegram_get_me(std::string_view token) {
  auto redacted = [&](const CommandError& error) {
    return fail(error.code.value_or("NETWORK_ERROR"), telegram_redact(error.message, token), 503);
  };
  auto client = telegram_http_client();
  if (!client) return redacted(client.error());
  auto answer = http_send(*client, HttpRequest{.url = telegram_method_url(token, "getMe"), .timeout_ms = kGetMeTimeoutMs});
  if (!answer) return redacted(answer.error());
  auto body = json_parse(answer->body);
  if (!body) return fail("NETWORK_ERROR", "Telegram answered with something that is not JSON", 502);
  if (body->is_object() && body->value("ok", Json()) == Json(true)) {
    const Json* result = object_at(*body, "result");
    return result ? json_str_arg(*result, "username") : std::string();
  }
  // A server error or a rate limit says nothing of the token.
  if (answer->status >= 500 || answer->status == 429)
    return fail("NETWORK_ERROR", fmt::format("Telegram is not answering now (HTTP {})", answer->status), 503);
  if (auto description = json_raw_str_arg(*body, "description"))
    return fail("INVALID_BOT_TOKEN", telegram_redact(*description, token), 400);
  return fail("INVALID_BOT_TOKEN", "Invalid bot token", 400);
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
  if (trim(*text).starts_with("/")) {
    // "/stop@other_bot" is meant for another bot of the chat.
    if (bot_command_for_another(*text, bot_username)) return std::nullopt;
    out.text = *text;
  } else if (direct) {
    out.text = *text;
  } else {
    const std::string mention = fmt::format("@{}", bot_username);
    if (bot_username.empty()) return std::nullopt;
    const std::vector<std::size_t> positions = mention_positions(*text, mention);
    if (positions.empty()) return std::nullopt;
    out.text = std::string(trim(mentions_remove(*text, mention, positions)));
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
    if (!cancel.cancelled()) publish(*core, std::nullopt, me.error().message, false);
    bot_registry_remove_if_current(*core, "telegram", generation);
    return;
  }
  if (cancel.cancelled()) {
    bot_registry_remove_if_current(*core, "telegram", generation);
    return;
  }
  const std::string username = *me;
  publish(*core, username, std::nullopt, true);
  // What an earlier run left unanswered or unsent goes before the new messages.
  gateway_backlog_resume(core, "telegram");

  auto client = telegram_http_client();
  // Updates stored before a restart, which Telegram may send again; later ones never come twice, since
  // the offset only grows.
  const std::vector<std::int64_t> stored = stored_updates_load(*core);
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
    if (answer.end == PollEnd::Failed && answer.unreadable && *answer.unreadable >= offset &&
        *answer.unreadable < std::numeric_limits<std::int64_t>::max()) {
      // An answer no reader can take: its first update is passed over, and the next poll brings the rest.
      fmt::print(stderr, "telegram: skipped update {}, which could not be read\n", *answer.unreadable);
      offset = *answer.unreadable + 1;
      continue;
    }
    if (answer.end == PollEnd::Failed) {
      failures = std::min(failures + 1, kMaxFailures);
      if (cancel.wait_for(std::chrono::seconds(telegram_backoff_seconds(failures)))) break;
      continue;
    }
    // The next poll acknowledges every update below its offset, and Telegram never sends those again: it
    // goes out only once each message of this answer is settled (its user message stored, or its handling
    // over), so that a crash in between loses none of them.
    auto batch = std::make_shared<PollBatch>(cancel);
    std::int64_t next = offset;
    // The first update whose message could not be kept: the offset stays at it, so that Telegram sends
    // it (and what follows it) again. Set on this thread, while its message is handed over.
    auto unkept = std::make_shared<std::int64_t>(std::numeric_limits<std::int64_t>::max());
    for (std::int64_t id : answer.skipped) {
      if (id < offset || id == std::numeric_limits<std::int64_t>::max()) continue;
      fmt::print(stderr, "telegram: skipped update {}, which could not be read\n", id);
      next = std::max(next, id + 1);
    }
    std::optional<GatewayBatch> together(std::in_place, core, "telegram");
    for (const Json& update : answer.updates) {
      // An update is taken at most once: one below the offset was acknowledged already, and one without a
      // usable id could never be acknowledged, so it would come back with every poll.
      auto id = json_int_arg(update, "update_id");
      if (!id || *id < offset || *id == std::numeric_limits<std::int64_t>::max()) {
        fmt::print(stderr, "telegram: skipped an update without a usable update_id\n");
        continue;
      }
      next = std::max(next, *id + 1);
      if (std::ranges::find(stored, *id) != stored.end()) continue;  // answered before a restart
      auto message = telegram_update_message(update, username);
      if (!message) continue;
      {
        std::lock_guard hold(batch->mu);
        ++batch->open;
      }
      BotMessageHooks hooks{.with_message = [id = *id](DbGuard& conn) { stored_update_add(conn, id); },
                            .settled = [batch] { batch->settle_one(); },
                            .unkept = [unkept, id = *id] { *unkept = std::min(*unkept, id); }};
      gateway_message_spawn(core, std::move(*message), nullptr, std::move(hooks));
    }
    together.reset();  // the messages of this answer are taken up now, a chat's together
    batch->settle_one();
    while (!batch->done.wait_for(std::chrono::hours(1))) {
    }
    if (cancel.cancelled()) break;
    next = std::min(next, *unkept);
    if (next == offset && !answer.updates.empty()) {
      // Nothing in the answer could be acknowledged: Telegram would send it straight back.
      failures = std::min(failures + 1, kMaxFailures);
      if (cancel.wait_for(std::chrono::seconds(telegram_backoff_seconds(failures)))) break;
      continue;
    }
    failures = 0;
    offset = next;
  }
  bot_registry_remove_if_current(*core, "telegram", generation);
}

namespace {
void telegram_send_typing(std::string_view chat_id) {
  auto token = telegram_token_get();
  if (!token) return;
  auto client = telegram_http_client();
  if (!client) return;
  const Json body{{"action", "typing"}, {"chat_id", chat_id}};
  (void)http_send(*client, json_post(telegram_method_url(*token, "sendChatAction"), body, kTypingTimeoutMs));
}

// One message to the chat. A 429 carries the wait Telegram asks for in "parameters"."retry_after"; a
// server error or a connection that failed may pass, any other refusal stays.
std::expected<void, SendFailure> telegram_send(AppCore&, std::string_view chat_id, const std::string& message) {
  auto token = telegram_token_get();
  if (!token) return std::unexpected(send_no_credential(token.error().message));
  auto client = telegram_http_client();
  if (!client) return std::unexpected(send_transient(telegram_redact(client.error().message, *token)));
  const Json body{{"chat_id", chat_id}, {"disable_web_page_preview", true}, {"text", message}};
  auto answer = http_send(*client, json_post(telegram_method_url(*token, "sendMessage"), body, kSendTimeoutMs));
  if (!answer) return std::unexpected(send_transient(telegram_redact(answer.error().message, *token)));
  if (answer->status >= 200 && answer->status <= 299) return {};
  const Json value = json_parse(answer->body).value_or(Json());
  std::string text = telegram_redact(json_raw_str_arg(value, "description").value_or("Telegram send failed"), *token);
  if (answer->status == 429) {
    std::optional<double> wait;
    if (const Json* parameters = object_at(value, "parameters")) {
      auto it = parameters->find("retry_after");
      if (it != parameters->end() && it->is_number()) wait = it->get<double>();
    }
    return std::unexpected(send_transient(std::move(text), wait));
  }
  if (answer->status >= 500) return std::unexpected(send_transient(std::move(text)));
  return std::unexpected(send_refused(std::move(text)));
}

std::expected<std::string, std::string> telegram_credential(AppCore&) {
  auto token = bot_token_get("telegram");
  if (!token) return std::unexpected("Add the bot token first");
  return std::move(*token);
}
}  // namespace

constinit const BotAdapter kTelegramAdapter{.name = "telegram",
                                            .label = "Telegram",
                                            .config = &AppConfig::telegram,
                                            .credential = telegram_credential,
                                            .run = telegram_bot_run,
                                            .message_chars = 4000,
                                            .send = telegram_send,
                                            .typing = telegram_send_typing,
                                            .token_check = telegram_get_me};
