#include "gateway/bot_message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "gateway/bot_adapter.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/chat_commands.h"
#include "gateway/gateway_send.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/task.h"
#include "platform/text.h"
#include "runs/agent_event.h"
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
  const BotAdapter* adapter = bot_adapter_find(message.platform);
  if (message.is_direct && adapter && adapter->answers_wrong_code)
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

namespace {
// Calls the adapter's `settled` once, whichever road gets there first.
class SettleOnce {
 public:
  explicit SettleOnce(std::function<void()> settled) : settled_(std::move(settled)) {}
  void operator()() {
    if (settled_ && !done_.exchange(true)) settled_();
  }

 private:
  std::function<void()> settled_;
  std::atomic<bool> done_{false};
};

// A message that passed every check and holds its session in the run registry: what is left is the run
// and the reply.
struct AdmittedRun {
  AppCoreRef core;
  BotMessage message;
  std::string session_id;
  std::optional<RunGuard> reserved;
  std::function<void(DbGuard&)> with_message;
  std::shared_ptr<SettleOnce> settle;
};

// The handling up to the run: pairing, the allowed-user check, the chat commands, the session, the busy
// check and the charge. Answers the run still to do, or none when the handling ended here.
std::optional<AdmittedRun> message_admit(const AppCoreRef& core, const BotMessage& message,
                                         const BotMessageHooks& hooks, const std::shared_ptr<SettleOnce>& settle) {
  const std::optional<BotCommand> command = bot_command_parse(message.text);
  if (command && command->name == "pair") {
    pair_answer(*core, message, command->argument);
    return std::nullopt;
  }

  // A sender who is not allowed never reaches an engine and leaves no row.
  auto allowed = db_gateway_allow_count(*core->db, message.platform, message.user_id);
  if (!allowed || !*allowed) return std::nullopt;
  auto chat_refresh = [&] { (void)db_gateway_chat_upsert(*core->db, message.platform, message.chat_id, message.chat_title); };
  auto reply_alone = [&](std::string_view text) {
    chat_refresh();
    gateway_send_await(*core, message, text);
    return std::nullopt;
  };
  auto config = config_load(*core->db);
  if (!config) {
    chat_refresh();
    return std::nullopt;
  }

  if (command && chat_command_known(command->name)) {
    chat_refresh();
    chat_command_answer(core, message, *config, *command);
    return std::nullopt;
  }

  auto session = bot_session_resolve(*core, message, *config, /*force_new=*/false);
  if (!session) return reply_alone(session.error().message);
  // The session is taken in the run registry here, so that a later message of the chat finds it busy
  // from now on, and a /stop during the charge already reaches it.
  auto reserved = run_register(core, session->id);
  if (!reserved) {
    if (reserved.error().code == "BUSY") return reply_alone(bot_text_adapt(message.platform, kBusyReply));
    return reply_alone(fmt::format("Error: {}", reserved.error().message));
  }
  if (std::string refusal = charge_refusal(*core, message); !refusal.empty()) return reply_alone(refusal);
  return AdmittedRun{core, message, session->id, std::move(*reserved), hooks.with_message, settle};
}

// The run and its reply. The chat's row is written with the user's message, in the turn's first write to
// the disk; a turn that ended before storing it writes it afterwards.
void admitted_run_finish(AdmittedRun& admitted) {
  AppCore& core = *admitted.core;
  const BotMessage& message = admitted.message;
  // The typing indicator goes out while the turn starts, and is waited for before the answer is sent, so
  // that it never arrives after the answer.
  std::future<void> typing;
  if (const BotAdapter* adapter = bot_adapter_find(message.platform); adapter && adapter->typing)
    typing = task_start("bot-typing", [show = adapter->typing, chat_id = message.chat_id] { show(chat_id); });

  bool chat_written = false;
  auto with_message = [&](DbGuard& conn) {
    (void)db_gateway_chat_upsert(conn, message.platform, message.chat_id, message.chat_title);
    if (admitted.with_message) admitted.with_message(conn);
    chat_written = true;
  };
  // The run's first step comes after the user's message reached the disk: the message is settled then.
  auto chat_sink = bot_run_sink(admitted.core, message);
  auto sink = std::make_shared<const EventSink>(
      [chat_sink, settle = admitted.settle](const std::string& session_id, const AgentEvent& event) {
        if (std::holds_alternative<StartedEvent>(event.value)) (*settle)();
        (*chat_sink)(session_id, event);
      });
  auto answer = run_turn(admitted.core, admitted.session_id, message.text, {}, sink, /*interactive=*/true,
                         std::move(admitted.reserved), with_message);
  if (!chat_written) (void)db_gateway_chat_upsert(*core.db, message.platform, message.chat_id, message.chat_title);
  (*admitted.settle)();
  if (typing.valid()) typing.wait();
  gateway_send_await(core, message, run_reply(answer));
}

// One message waiting in its chat's line.
struct Queued {
  BotMessage message;
  std::function<void(BotMessage&)> prepare;
  BotMessageHooks hooks;
};

// The chats with messages waiting, each with its line in arrival order. A chat is present exactly while
// one task works through its line; the message in work stays at the front until it is done.
struct ChatLines {
  std::mutex mu;
  std::map<std::string, std::deque<Queued>> lines;  // guarded by mu, by origin key
};
ChatLines& chat_lines() {
  static ChatLines* lines = new ChatLines();  // process-wide, never destroyed
  return *lines;
}

// Takes one queued message up to its run; none when its handling ended there.
std::shared_ptr<AdmittedRun> queued_admit(const AppCoreRef& core, Queued& job) {
  if (job.prepare) job.prepare(job.message);
  auto settle = std::make_shared<SettleOnce>(std::move(job.hooks.settled));
  auto admitted = message_admit(core, job.message, job.hooks, settle);
  if (!admitted) {
    (*settle)();
    --g_messages_pending;
    return nullptr;
  }
  return std::make_shared<AdmittedRun>(std::move(*admitted));
}

void admitted_run_task(const std::shared_ptr<AdmittedRun>& run) {
  admitted_run_finish(*run);
  --g_messages_pending;
}

void chat_line_work(const AppCoreRef& core, const std::string& key) {
  ChatLines& chats = chat_lines();
  for (;;) {
    Queued job;
    {
      std::lock_guard hold(chats.mu);
      job = std::move(chats.lines[key].front());
    }
    std::shared_ptr<AdmittedRun> run = queued_admit(core, job);
    bool last = false;
    {
      std::lock_guard hold(chats.mu);
      auto it = chats.lines.find(key);
      it->second.pop_front();
      last = it->second.empty();
      if (last) chats.lines.erase(it);
    }
    // The chat's line is free from here on: a message that comes during the run finds the chat busy.
    // The last run of the line goes on on this task; one with messages behind it gets a task of its own.
    if (run && last) return admitted_run_task(run);
    if (run && !task_spawn("bot-message", [run] { admitted_run_task(run); })) admitted_run_task(run);
    if (last) return;
  }
}
}  // namespace

void gateway_message_spawn(const AppCoreRef& core, BotMessage message) {
  gateway_message_spawn(core, std::move(message), nullptr);
}

void gateway_message_spawn(const AppCoreRef& core, BotMessage message, std::function<void(BotMessage&)> prepare,
                           BotMessageHooks hooks) {
  ++g_messages_pending;
  const std::string key = origin_key_format(message.platform, message.is_direct, message.chat_id);
  ChatLines& chats = chat_lines();
  bool first = false;
  {
    std::lock_guard hold(chats.mu);
    auto& line = chats.lines[key];
    line.push_back(Queued{std::move(message), std::move(prepare), std::move(hooks)});
    first = line.size() == 1;
  }
  if (!first) return;  // the task working through the chat's line takes it in turn
  // Without a thread of its own, the chat's line is worked through here.
  if (!task_spawn("bot-chat", [core, key] { chat_line_work(core, key); })) chat_line_work(core, key);
}

int gateway_messages_pending() { return g_messages_pending.load(); }

void gateway_message_handle(const AppCoreRef& core, const BotMessage& message) {
  auto settle = std::make_shared<SettleOnce>(nullptr);
  if (auto admitted = message_admit(core, message, {}, settle)) admitted_run_finish(*admitted);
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
