#include "gateway/bot_message.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "gateway/bot_adapter.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/chat_commands.h"
#include "gateway/gateway_inbox.h"
#include "gateway/gateway_outbox.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "platform/text.h"
#include "runs/agent_event.h"
#include "runs/live_tasks.h"
#include "runs/run_registry.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/sessions_store.h"
#include "storage/settings_store.h"
#include "turn/turn.h"

namespace {
// Where a user tops up credits; named in the not-enough-credits reply.
constexpr std::string_view kTopUpAddress = "https://kestrova.com/account";

std::atomic<int> g_messages_pending{0};

// The sender is allowed and the chat known from now on; the message's id is noted as answered with them (one
// write), so that the platform delivering the same /pair again after a crash finds it taken.
void pairing_store(AppCore& core, const BotMessage& message) {
  auto conn = db_lock(*core.db);
  if (!conn) return;
  auto transaction = DbTransaction::begin(*conn);
  if (!transaction) return;
  (void)db_gateway_allow_upsert(*conn, message.platform, message.user_id, message.user_name);
  (void)db_gateway_chat_upsert(*conn, message.platform, message.chat_id, message.chat_title);
  if (!message.message_id.empty()) {
    const std::string id = bot_event_id(message);
    (void)db_gateway_inbox_add(*conn, id, message.platform, bot_message_record(message), now_ms());
    (void)db_gateway_inbox_done(*conn, id);
  }
  (void)transaction->commit();
}

void pair_answer(AppCore& core, const BotMessage& message, std::string_view typed) {
  if (pairing_code_check(core, message.platform, typed)) {
    pairing_store(core, message);
    emit_gateway_paired(core, message);
    (void)gateway_reply(core, message, bot_text_adapt(message.platform, kPairedReply));
    return;
  }
  // Only a direct chat on a platform where the sender is a person with a chat learns of a wrong code.
  const BotAdapter* adapter = bot_adapter_find(message.platform);
  if (message.is_direct && adapter && adapter->answers_wrong_code)
    (void)gateway_reply(core, message, kPairingRefusedReply);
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
  std::optional<std::int64_t> previous_row;  // the row of its text an interrupted run stored before a restart
  // Messages of the chat that waited together with this one, before it: taken up in its turn, their texts
  // stored just before its own, in the same write.
  struct Earlier {
    BotMessage message;
    std::function<void(DbGuard&)> with_message;
    std::shared_ptr<SettleOnce> settle;
    std::optional<std::int64_t> previous_row;
  };
  std::vector<Earlier> earlier;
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
  // A reply's final failure is logged and shown by the outbox; the handling ends either way.
  auto reply_alone = [&](std::string_view text) {
    chat_refresh();
    (void)gateway_reply(*core, message, text);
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
  return AdmittedRun{core, message, session->id, std::move(*reserved), hooks.with_message, settle, std::nullopt};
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
  // The earlier messages go into the conversation just before this one (one user turn), and are answered
  // by its reply: their entries close in the same write. A text an interrupted run stored is there already.
  auto before_message = [&](DbGuard& conn) {
    for (const AdmittedRun::Earlier& earlier : admitted.earlier) {
      const std::string_view text = trim(earlier.message.text);
      const std::string& id = earlier.message.inbox_id;
      if (!earlier.previous_row && !text.empty()) {
        (void)db_message_insert(conn, admitted.session_id, "user", text, std::nullopt);
        if (!id.empty()) (void)db_gateway_inbox_stored(conn, id, admitted.session_id, std::nullopt);
      }
      if (!id.empty()) (void)db_gateway_inbox_done(conn, id);
      if (earlier.with_message) earlier.with_message(conn);
    }
  };
  auto with_message = [&](DbGuard& conn) {
    (void)db_gateway_chat_upsert(conn, message.platform, message.chat_id, message.chat_title);
    if (!message.inbox_id.empty())
      (void)db_gateway_inbox_stored(conn, message.inbox_id, admitted.session_id, admitted.previous_row);
    if (admitted.with_message) admitted.with_message(conn);
    chat_written = true;
  };
  // The run's first step comes after the user's message reached the disk: the message is settled then.
  auto chat_sink = bot_run_sink(admitted.core, message);
  std::vector<std::shared_ptr<SettleOnce>> settles{admitted.settle};
  for (const AdmittedRun::Earlier& earlier : admitted.earlier) settles.push_back(earlier.settle);
  auto settle_all = [settles] {
    for (const auto& settle : settles) (*settle)();
  };
  // The monitor's task of the agent that speaks last is the one whose reply this is.
  auto task_id = std::make_shared<std::optional<std::string>>();
  auto sink = std::make_shared<const EventSink>(
      [chat_sink, settle_all, core = admitted.core, task_id](const std::string& session_id, const AgentEvent& event) {
        if (std::holds_alternative<StartedEvent>(event.value)) settle_all();
        if (std::holds_alternative<SpeakerEvent>(event.value))
          if (auto live = live_task_get(*core, session_id)) *task_id = live->task.id;
        (*chat_sink)(session_id, event);
      });
  std::vector<CancelRegistration> stopped;
  if (admitted.reserved) {
    stopped.push_back(gateway_inbox_close_on_stop(admitted.core, admitted.reserved->cancel(), message));
    for (const AdmittedRun::Earlier& earlier : admitted.earlier)
      stopped.push_back(gateway_inbox_close_on_stop(admitted.core, admitted.reserved->cancel(), earlier.message));
  }
  auto answer = run_turn(admitted.core, admitted.session_id, message.text, {}, sink, /*interactive=*/true,
                         std::move(admitted.reserved), with_message,
                         admitted.earlier.empty() ? TurnWrite() : TurnWrite(before_message));
  stopped.clear();
  if (!chat_written) {
    (void)db_gateway_chat_upsert(*core.db, message.platform, message.chat_id, message.chat_title);
    // The turn ended before storing anything: its reply answers the earlier messages too.
    for (const AdmittedRun::Earlier& earlier : admitted.earlier) gateway_inbox_done(core, earlier.message);
  }
  settle_all();
  if (typing.valid()) typing.wait();
  // The reply is queued with the mark that the message is answered; a final failure to send it is logged
  // and shown on the run's task by the outbox.
  (void)gateway_reply(core, message, run_reply(answer), admitted.session_id, *task_id);
}

// One message waiting in its chat's line.
struct Queued {
  BotMessage message;
  std::function<void(BotMessage&)> prepare;
  BotMessageHooks hooks;
  std::optional<std::int64_t> previous_row;
  bool held = false;  // arrived while another program held the database: still to be kept
};

// The chats with messages waiting, each with its line in arrival order. A chat is present exactly while
// one task works through its line; the message in work stays at the front until it is done.
struct ChatLines {
  std::mutex mu;
  std::map<std::string, std::deque<Queued>> lines;  // guarded by mu, by origin key
  std::map<std::string, int, std::less<>> held;      // guarded by mu: platform -> batches being handed over
  std::map<std::string, std::string> waiting;        // guarded by mu: lines held from starting -> platform
};
ChatLines& chat_lines() {
  static ChatLines* lines = new ChatLines();  // process-wide, never destroyed
  return *lines;
}

// The handling of a message ended without a run: it needs nothing more (a reply it had is queued).
void message_over(AppCore& core, const BotMessage& message) {
  gateway_inbox_done(core, message);
  gateway_inbox_handling(message.inbox_id, false);
  --g_messages_pending;
}

// A message that arrived while the database could not take it (another program's lock, a full disk) is
// kept before its handling, once it can be. False when its handling ends here: a copy of a message kept
// meanwhile (answered by its first handling), or the application ends before the disk had room.
bool held_kept(AppCore& core, Queued& job, SettleOnce& settle) {
  if (!job.held) return true;
  const InboxArrival kept = gateway_inbox_keep_held(core, job.message);
  if (kept != InboxArrival::Again && kept != InboxArrival::Refused) return true;
  settle();
  --g_messages_pending;
  return false;
}

// Takes one queued message up to its run; none when its handling ended there.
std::shared_ptr<AdmittedRun> queued_admit(const AppCoreRef& core, Queued& job) {
  auto settle = std::make_shared<SettleOnce>(std::move(job.hooks.settled));
  if (!held_kept(*core, job, *settle)) return nullptr;
  if (job.prepare) job.prepare(job.message);
  auto admitted = message_admit(core, job.message, job.hooks, settle);
  if (!admitted) {
    (*settle)();
    message_over(*core, job.message);
    return nullptr;
  }
  admitted->previous_row = job.previous_row;
  return std::make_shared<AdmittedRun>(std::move(*admitted));
}

void admitted_run_task(const std::shared_ptr<AdmittedRun>& run) {
  admitted_run_finish(*run);
  for (const AdmittedRun::Earlier& earlier : run->earlier) {
    gateway_inbox_handling(earlier.message.inbox_id, false);
    --g_messages_pending;
  }
  gateway_inbox_handling(run->message.inbox_id, false);
  --g_messages_pending;
}

// Whether a queued message may be taken up in the turn of the one before it: text for the agent (no chat
// command, nothing blank) that no interrupted run stored before.
bool joinable(const Queued& job) {
  if (job.previous_row || trim(job.message.text).empty()) return false;
  const std::optional<BotCommand> command = bot_command_parse(job.message.text);
  return !command || (command->name != "pair" && !chat_command_known(command->name));
}

// The messages waiting behind an admitted one in its chat's line join its turn: they came before its run
// began, so none of them is answered "still working". The run then answers to the last of them.
void followers_join(const AppCoreRef& core, AdmittedRun& run, std::vector<Queued> followers) {
  for (Queued& job : followers) {
    auto settle = std::make_shared<SettleOnce>(std::move(job.hooks.settled));
    if (!held_kept(*core, job, *settle)) continue;
    if (job.prepare) job.prepare(job.message);
    // The sender of each is checked as the first one's was; a stranger's message goes nowhere.
    if (!db_gateway_allow_count(*core->db, job.message.platform, job.message.user_id).value_or(false)) {
      (*settle)();
      message_over(*core, job.message);
      continue;
    }
    run.earlier.push_back(AdmittedRun::Earlier{std::exchange(run.message, std::move(job.message)),
                                               std::exchange(run.with_message, std::move(job.hooks.with_message)),
                                               std::exchange(run.settle, std::move(settle)),
                                               std::exchange(run.previous_row, std::nullopt)});
  }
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
    std::vector<Queued> followers;
    {
      std::lock_guard hold(chats.mu);
      auto it = chats.lines.find(key);
      it->second.pop_front();
      while (run && !it->second.empty() && joinable(it->second.front())) {
        followers.push_back(std::move(it->second.front()));
        it->second.pop_front();
      }
      last = it->second.empty();
      if (last) chats.lines.erase(it);
    }
    if (run) followers_join(core, *run, std::move(followers));
    // The chat's line is free from here on: a message that comes during the run finds the chat busy.
    // The last run of the line goes on on this task; one with messages behind it gets a task of its own.
    if (run && last) return admitted_run_task(run);
    if (run && !task_spawn("bot-message", [run] { admitted_run_task(run); })) admitted_run_task(run);
    if (last) return;
  }
}

// Starts the task that works through the chat's line; without a thread of its own, the line is worked
// through here.
void chat_line_start(const AppCoreRef& core, const std::string& key) {
  if (!task_spawn("bot-chat", [core, key] { chat_line_work(core, key); })) chat_line_work(core, key);
}

void chat_line_push(const AppCoreRef& core, Queued job) {
  ++g_messages_pending;
  const std::string platform = job.message.platform;
  const std::string key = origin_key_format(platform, job.message.is_direct, job.message.chat_id);
  ChatLines& chats = chat_lines();
  {
    std::lock_guard hold(chats.mu);
    auto& line = chats.lines[key];
    line.push_back(std::move(job));
    if (line.size() != 1) return;  // the task working through the chat's line takes it in turn
    if (chats.held.contains(platform)) {
      chats.waiting.emplace(key, platform);  // started when the batch is handed over
      return;
    }
  }
  chat_line_start(core, key);
}
}  // namespace

GatewayBatch::GatewayBatch(AppCoreRef core, std::string platform)
    : core_(std::move(core)), platform_(std::move(platform)) {
  std::lock_guard hold(chat_lines().mu);
  ++chat_lines().held[platform_];
}

GatewayBatch::~GatewayBatch() {
  ChatLines& chats = chat_lines();
  std::vector<std::string> ready;
  {
    std::lock_guard hold(chats.mu);
    auto it = chats.held.find(platform_);
    if (--it->second > 0) return;
    chats.held.erase(it);
    for (auto line = chats.waiting.begin(); line != chats.waiting.end();) {
      if (line->second != platform_) {
        ++line;
        continue;
      }
      ready.push_back(line->first);
      line = chats.waiting.erase(line);
    }
  }
  for (const std::string& key : ready) chat_line_start(core_, key);
}

void gateway_message_spawn(const AppCoreRef& core, BotMessage message) {
  gateway_message_spawn(core, std::move(message), nullptr);
}

namespace {
// A message's arrival told, it is queued for its chat, unless it is a copy of one taken already.
void arrival_queue(const AppCoreRef& core, BotMessage message, std::function<void(BotMessage&)> prepare,
                   BotMessageHooks hooks, InboxArrival arrival) {
  switch (arrival) {
    case InboxArrival::Again:
      // Platforms deliver at least once: a message whose id was taken is answered by its first handling.
      fmt::print(stderr, "gateway: a {} message came again and is not answered twice\n", message.platform);
      if (hooks.settled) hooks.settled();
      return;
    case InboxArrival::Kept:
      // On the disk now: the platform may learn that it arrived.
      if (hooks.settled) std::exchange(hooks.settled, nullptr)();
      break;
    case InboxArrival::Held:
    case InboxArrival::Unkept:
    case InboxArrival::Refused:
      break;
  }
  chat_line_push(core, Queued{std::move(message), std::move(prepare), std::move(hooks), std::nullopt,
                              arrival == InboxArrival::Held});
}
}  // namespace

void gateway_message_spawn(const AppCoreRef& core, BotMessage message, std::function<void(BotMessage&)> prepare,
                           BotMessageHooks hooks) {
  const InboxArrival arrival = gateway_inbox_keep(*core, message, hooks.unkept != nullptr);
  if (arrival == InboxArrival::Refused && hooks.unkept) {
    // Not kept, so not acknowledged: the platform delivers it again, and it is answered then.
    std::exchange(hooks.unkept, nullptr)();
    if (hooks.settled) hooks.settled();
    return;
  }
  hooks.unkept = nullptr;
  // A held message is acknowledged from memory: it is kept before its handling.
  if (hooks.arrived) std::exchange(hooks.arrived, nullptr)();
  arrival_queue(core, std::move(message), std::move(prepare), std::move(hooks), arrival);
}

void gateway_message_spawn_journaled(const AppCoreRef& core, BotMessage message,
                                     std::function<void(BotMessage&)> prepare, BotMessageHooks hooks) {
  const JournalArrival journaled = gateway_inbox_journal(*core, message);
  if (journaled == JournalArrival::Unwritten)
    return gateway_message_spawn(core, std::move(message), std::move(prepare), std::move(hooks));
  hooks.unkept = nullptr;
  if (journaled != JournalArrival::Journaled) {
    if (hooks.arrived) std::exchange(hooks.arrived, nullptr)();
    return arrival_queue(core, std::move(message), std::move(prepare), std::move(hooks),
                         journaled == JournalArrival::Again ? InboxArrival::Again : InboxArrival::Unkept);
  }
  // Written where a kill does not reach it: the platform may hear that it arrived before the database
  // is touched.
  if (hooks.arrived) std::exchange(hooks.arrived, nullptr)();
  const InboxArrival arrival = gateway_inbox_keep_journaled(*core, message);
  arrival_queue(core, std::move(message), std::move(prepare), std::move(hooks), arrival);
}

void gateway_backlog_resume(const AppCoreRef& core, std::string_view platform) {
  gateway_outbox_resume(core, platform);
  GatewayBatch together(core, std::string(platform));
  for (InboxBacklog& open : gateway_inbox_backlog(*core, platform)) {
    fmt::print(stderr, "gateway: answering a {} message that a restart interrupted\n", platform);
    chat_line_push(core, Queued{std::move(open.message), nullptr, {}, open.user_row});
  }
}

int gateway_messages_pending() { return g_messages_pending.load(); }

void gateway_message_handle(const AppCoreRef& core, const BotMessage& message) {
  auto settle = std::make_shared<SettleOnce>(nullptr);
  if (auto admitted = message_admit(core, message, {}, settle)) admitted_run_finish(*admitted);
}

void emit_gateway_paired(AppCore& core, const BotMessage& message) {
  core.emit("gateway-paired", Json{{"platform", message.platform}, {"user", message.user_name}});
}
