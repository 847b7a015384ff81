#include "gateway/bot_message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/chat_commands.h"
#include "gateway/gateway_send.h"
#include "gateway/telegram_bot.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/task.h"
#include "platform/text.h"
#include "runs/run_registry.h"
#include "storage/schedules_store.h"
#include "storage/settings_store.h"
#include "turn/turn.h"

namespace {
constexpr std::size_t kEventIdMaxBytes = 200;
// Where a user tops up credits; named in the not-enough-credits reply.
constexpr std::string_view kTopUpAddress = "https://kestrova.com/account";

std::atomic<int> g_messages_pending{0};

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void pair_answer(AppCore& core, const BotMessage& message, std::string_view typed) {
  if (pairing_code_check(core, message.platform, typed)) {
    (void)db_gateway_allow_upsert(*core.db, message.platform, message.user_id, message.user_name);
    (void)db_gateway_chat_upsert(*core.db, message.platform, message.chat_id, message.chat_title);
    emit_gateway_paired(core, message);
    gateway_send_await(core, message, bot_text_adapt(message.platform, kPairedReply));
    return;
  }
  // Only a direct chat on a platform where the sender is a person with a chat learns of a wrong code.
  if (message.is_direct && message.platform != "email" && message.platform != "signal")
    gateway_send_await(core, message, kPairingRefusedReply);
}

// The charge of step "credits": an empty text when the run may go on, else the reply that stops it.
std::string charge_refusal(AppCore& core, const BotMessage& message) {
  auto charged = gateway_message_charge(core, message.platform, bot_event_id(message));
  if (charged) return {};
  const CommandError& error = charged.error();
  if (error.status == 402)
    return fmt::format(
        "Not enough Kestrova credits for this bot message. Top up at {}, or sign out of Corvane to run the bot "
        "without credits.",
        kTopUpAddress);
  auth_expired_check(core, error);
  return fmt::format("Could not check Kestrova credits ({}). Try again in a moment.", error.code.value_or("error"));
}

std::string run_reply(const Result<std::string>& answer) {
  if (answer) return trim(*answer).empty() ? "Done." : *answer;
  if (answer.error().code == "CANCELLED") return "Stopped.";
  return fmt::format("Error: {}", answer.error().message);
}
}  // namespace

std::string origin_key_format(std::string_view platform, bool is_direct, std::string_view chat_id) {
  return fmt::format("agent:main:{}:{}:{}", platform, is_direct ? "dm" : "group", chat_id);
}

std::string bot_event_id(const BotMessage& message) {
  std::string id = fmt::format("{}:{}:{}", message.platform, message.chat_id, message.message_id);
  if (id.size() <= kEventIdMaxBytes) return id;
  return fmt::format("{}:sha256:{}", message.platform, sha256_hex(id));
}

void gateway_message_spawn(const AppCoreRef& core, BotMessage message) {
  gateway_message_spawn(core, std::move(message), nullptr);
}

void gateway_message_spawn(const AppCoreRef& core, BotMessage message, std::function<void(BotMessage&)> prepare) {
  ++g_messages_pending;
  auto spawned = task_spawn("bot-message", [core, message = std::move(message), prepare = std::move(prepare)]() mutable {
    if (prepare) prepare(message);
    gateway_message_handle(core, message);
    --g_messages_pending;
  });
  if (!spawned) --g_messages_pending;
}

int gateway_messages_pending() { return g_messages_pending.load(); }

void gateway_message_handle(const AppCoreRef& core, const BotMessage& message) {
  const std::optional<BotCommand> command = bot_command_parse(message.text);
  if (command && command->name == "pair") return pair_answer(*core, message, command->argument);

  // A sender who is not allowed never reaches an engine and leaves no row.
  auto allowed = db_gateway_allow_count(*core->db, message.platform, message.user_id);
  if (!allowed || !*allowed) return;
  // The chat's row is refreshed on every road; a message that reaches a turn has it written with the
  // user's message, in the turn's first write to the disk.
  bool chat_refreshed = false;
  auto chat_refresh = [&] {
    if (!chat_refreshed) (void)db_gateway_chat_upsert(*core->db, message.platform, message.chat_id, message.chat_title);
    chat_refreshed = true;
  };
  auto reply_alone = [&](std::string_view text) {
    chat_refresh();
    gateway_send_await(*core, message, text);
  };
  auto config = config_load(*core->db);
  if (!config) return chat_refresh();

  if (command && chat_command_known(command->name)) {
    chat_refresh();
    return chat_command_answer(core, message, *config, *command);
  }

  auto session = bot_session_resolve(*core, message, *config, /*force_new=*/false);
  if (!session) return reply_alone(session.error().message);
  const auto running = runs_running_list(*core);
  if (std::find(running.begin(), running.end(), session->id) != running.end())
    return reply_alone(bot_text_adapt(message.platform, kBusyReply));
  if (std::string refusal = charge_refusal(*core, message); !refusal.empty()) return reply_alone(refusal);
  // The typing indicator goes out while the turn starts, and is waited for before the answer is sent, so
  // that it never arrives after the answer.
  std::future<void> typing;
  if (message.platform == "telegram")
    typing = task_start("bot-typing", [chat_id = message.chat_id] { telegram_send_typing(chat_id); });

  auto with_message = [&](DbGuard& conn) {
    (void)db_gateway_chat_upsert(conn, message.platform, message.chat_id, message.chat_title);
    chat_refreshed = true;
  };
  auto answer = run_turn(core, session->id, message.text, {}, bot_run_sink(core, message), /*interactive=*/true,
                         std::nullopt, with_message);
  chat_refresh();  // a turn that ended before storing the message did not write it
  if (typing.valid()) typing.wait();
  gateway_send_await(*core, message, run_reply(answer));
}

Result<Session> bot_session_resolve(AppCore& core, const BotMessage& message, const AppConfig& config,
                                    bool force_new) {
  const std::string key = origin_key_format(message.platform, message.is_direct, message.chat_id);
  if (!force_new) {
    if (auto found = TRY(db_session_by_origin_key(*core.db, key))) return std::move(*found);
  }
  const BotConfig* bot = bot_config_for_platform(config, message.platform);
  if (!bot) return fail("VALIDATION_ERROR", "Unknown platform", 400);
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
  TRY(db_session_insert(*core.db, session));
  return session;
}

void gateway_send_await(AppCore& core, const BotMessage& message, std::string_view text) {
  (void)gateway_send(core, message.platform, message.chat_id, text);
}

void emit_gateway_paired(AppCore& core, const BotMessage& message) {
  core.emit("gateway-paired", Json{{"platform", message.platform}, {"user", message.user_name}});
}
