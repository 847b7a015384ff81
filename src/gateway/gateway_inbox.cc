#include "gateway/gateway_inbox.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "gateway/arrival_journal.h"
#include "gateway/bot_adapter.h"
#include "gateway/bot_lifecycle.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/random.h"
#include "storage/db_busy.h"
#include "storage/db_room.h"
#include "storage/gateway_store.h"

namespace {
// How long an answered message's id is remembered.
constexpr std::int64_t kRememberMs = 7LL * 24 * 3600 * 1000;
// Arrivals between two prunes of the answered entries.
constexpr int kArrivalsPerPrune = 500;

std::atomic<int> g_arrivals{0};

struct InboxProcess {
  std::mutex mu;
  std::set<std::string, std::less<>> handling;          // guarded by mu: inbox ids in work here
};
InboxProcess& inbox_process() {
  static InboxProcess* process = new InboxProcess();  // process-wide, never destroyed
  return *process;
}

void prune(AppCore& core) { (void)db_gateway_prune(*core.db, now_ms() - kRememberMs); }
}  // namespace

// Written straight, in the keys' byte order as json_dump gives them: it is on the road of a message that
// its platform waits to hear of.
std::string bot_message_record(const BotMessage& m) {
  std::string out;
  out.reserve(128 + m.chat_id.size() + m.chat_title.size() + m.message_id.size() + m.platform.size() + m.text.size() +
              m.user_id.size() + m.user_name.size());
  auto field = [&out](std::string_view key, std::string_view value) {
    out += key;
    json_string_append(out, value);
  };
  field("{\"chatId\":", m.chat_id);
  field(",\"chatTitle\":", m.chat_title);
  out += m.is_direct ? ",\"isDirect\":true" : ",\"isDirect\":false";
  field(",\"messageId\":", m.message_id);
  field(",\"platform\":", m.platform);
  field(",\"text\":", m.text);
  field(",\"userId\":", m.user_id);
  field(",\"userName\":", m.user_name);
  out += '}';
  return out;
}

std::optional<BotMessage> bot_message_from_record(std::string_view record) {
  const Json value = json_parse(record).value_or(Json());
  if (!value.is_object()) return std::nullopt;
  auto platform = json_raw_str_arg(value, "platform");
  auto chat_id = json_raw_str_arg(value, "chatId");
  auto user_id = json_raw_str_arg(value, "userId");
  auto text = json_raw_str_arg(value, "text");
  if (!platform || !chat_id || !user_id || !text) return std::nullopt;
  return BotMessage{.platform = std::move(*platform),
                    .chat_id = std::move(*chat_id),
                    .chat_title = json_raw_str_arg(value, "chatTitle").value_or(""),
                    .user_id = std::move(*user_id),
                    .user_name = json_raw_str_arg(value, "userName").value_or(""),
                    .text = std::move(*text),
                    .message_id = json_raw_str_arg(value, "messageId").value_or(""),
                    .is_direct = json_flag_arg(value, "isDirect")};
}

namespace {
// The longest an arriving message waits for another program's lock before it is held in memory: Slack
// wants its acknowledgement within three seconds.
constexpr int kArrivalLockWaitMs = 1500;

// The inbox's one write of an arriving message; the allow list is asked in the same statement. This is
// the write a platform's acknowledgement waits for.
Result<bool> inbox_write(AppCore& core, const BotMessage& message, std::string_view id,
                         std::optional<int> lock_wait_ms) {
  auto conn = TRY(db_lock(*core.db));
  std::optional<DbBusyWait> brief;
  if (lock_wait_ms) brief.emplace(conn, *lock_wait_ms);
  return db_gateway_inbox_add(conn, id, message.platform, bot_message_record(message), now_ms(), message.user_id);
}

std::string_view adapter_label(std::string_view platform) {
  const BotAdapter* adapter = bot_adapter_find(platform);
  return adapter ? adapter->label : platform;
}

// The refusal each platform's status shows while its messages cannot be kept.
std::map<std::string, std::string, std::less<>>& refusals_shown() {
  static auto* shown = new std::map<std::string, std::string, std::less<>>();  // guarded by inbox_process().mu
  return *shown;
}

// Tells the user once, on the platform's status, that its messages cannot be kept, until one is kept again.
void refusal_tell(AppCore& core, std::string_view platform, std::string_view error, bool delivered_again) {
  const std::string text =
      delivered_again
          ? fmt::format("Chat messages cannot be kept ({}); {} sends them again, and they are answered once "
                        "they can be kept.",
                        error, adapter_label(platform))
          : fmt::format("Chat messages cannot be kept ({}); {} messages wait in memory and are answered once "
                        "they can be kept. Keep Corvane open until then: closing it loses them.",
                        error, adapter_label(platform));
  {
    std::lock_guard hold(inbox_process().mu);
    auto [it, fresh] = refusals_shown().try_emplace(std::string(platform), text);
    if (!fresh) return;
  }
  for (GatewayStatus status : gateway_status_list(core)) {
    if (status.platform != platform) continue;
    status.error = text;
    gateway_status_set(core, status);
  }
  core.notify("Chat messages cannot be kept", text);
}

// A message was kept: a refusal shown before is taken back.
void refusal_over(AppCore& core, std::string_view platform) {
  std::string shown;
  {
    std::lock_guard hold(inbox_process().mu);
    auto it = refusals_shown().find(platform);
    if (it == refusals_shown().end()) return;
    shown = std::move(it->second);
    refusals_shown().erase(it);
  }
  for (GatewayStatus status : gateway_status_list(core)) {
    if (status.platform != platform || status.error != shown) continue;
    status.error.reset();
    gateway_status_set(core, status);
  }
}

// What the write's outcome means for the message. `marked`: it was marked as in work by this arrival.
// `delivered_again`: see gateway_inbox_keep; a message that is not is Held when the disk refuses it.
InboxArrival inbox_arrival(AppCore& core, BotMessage& message, const std::string& id, bool marked,
                           const Result<bool>& added, bool delivered_again) {
  if (added && *added) {
    message.inbox_id = id;
    refusal_over(core, message.platform);
    return InboxArrival::Kept;
  }
  const bool locked = !added && db_error_locked(added.error());
  if (!added && !locked) {
    fmt::print(stderr, "gateway: could not keep a {} message in the inbox: {}\n", message.platform,
               added.error().message);
    refusal_tell(core, message.platform, added.error().message, delivered_again);
  }
  if (!added && !marked) {
    message.inbox_id.clear();
    return InboxArrival::Again;  // a copy of a message in work here, which is answered once
  }
  if (!added && (locked || !delivered_again)) {
    message.inbox_id = id;
    return InboxArrival::Held;
  }
  message.inbox_id.clear();
  if (marked) gateway_inbox_handling(id, false);
  if (!added) return InboxArrival::Refused;
  // Nothing written: a copy of a kept message, or a stranger's.
  if (!db_gateway_allow_count(*core.db, message.platform, message.user_id).value_or(false)) return InboxArrival::Unkept;
  return InboxArrival::Again;
}
}  // namespace

namespace {
// The inbox key of a message: a message without a platform id cannot be recognised when it comes again,
// and is kept under a key of its own.
std::string inbox_key(const BotMessage& message) {
  return message.message_id.empty() ? fmt::format("{}:local:{}", message.platform, uuid_v4()) : bot_event_id(message);
}

// Marks the key as in work here before it is on the disk: a backlog taken up at the same moment (a bot
// starting) must not find it open and answer it a second time. False for a copy of a message in work,
// whose mark stays.
bool inbox_mark(const std::string& id) {
  std::lock_guard hold(inbox_process().mu);
  return inbox_process().handling.insert(id).second;
}
}  // namespace

namespace {
// Whether the sender is allowed, from the list as last read (read again after any change of it); none
// when the database cannot say.
std::optional<bool> sender_allowed(AppCore& core, const BotMessage& message) {
  const std::pair<std::string, std::string> key{message.platform, message.user_id};
  const std::uint64_t generation = db_gateway_allow_generation();
  {
    auto state = core.gateway.lock();
    if (state && (*state)->allowed.generation == generation) return (*state)->allowed.users.contains(key);
  }
  auto list = db_gateway_allow_list(*core.db, std::nullopt);
  if (!list) return std::nullopt;
  AllowedSenders read{generation, {}};
  for (AllowedUser& user : *list) read.users.emplace(std::move(user.platform), std::move(user.user_id));
  const bool allowed = read.users.contains(key);
  if (auto state = core.gateway.lock()) (*state)->allowed = std::move(read);
  return allowed;
}
}  // namespace

JournalArrival gateway_inbox_journal(AppCore& core, BotMessage& message) {
  if (!core.arrivals) return JournalArrival::Unwritten;
  // A stranger's text is written nowhere; when the database cannot say, the keep asks it again.
  const std::optional<bool> allowed = sender_allowed(core, message);
  if (!allowed) return JournalArrival::Unwritten;
  if (!*allowed) return JournalArrival::Stranger;
  std::string id = inbox_key(message);
  if (!inbox_mark(id)) {
    message.inbox_id.clear();
    return JournalArrival::Again;
  }
  if (!core.arrivals->append(ArrivalEntry{id, message.platform, bot_message_record(message), now_ms()})) {
    gateway_inbox_handling(id, false);
    return JournalArrival::Unwritten;
  }
  message.inbox_id = std::move(id);
  return JournalArrival::Journaled;
}

InboxArrival gateway_inbox_keep_journaled(AppCore& core, BotMessage& message) {
  const std::string id = message.inbox_id;
  // No wait for another program's lock: the journal keeps the message meanwhile.
  auto added = inbox_write(core, message, id, 0);
  const InboxArrival arrival = inbox_arrival(core, message, id, true, added, false);
  if (arrival != InboxArrival::Held) core.arrivals->settle(id);
  if (++g_arrivals % kArrivalsPerPrune == 0) prune(core);
  return arrival;
}

InboxArrival gateway_inbox_keep(AppCore& core, BotMessage& message, bool delivered_again) {
  const std::string id = inbox_key(message);
  const bool marked = inbox_mark(id);
  // A stranger's text is stored nowhere; what they send is answered (or not) as it comes.
  auto added = inbox_write(core, message, id, kArrivalLockWaitMs);
  if (++g_arrivals % kArrivalsPerPrune == 0) prune(core);
  return inbox_arrival(core, message, id, marked, added, delivered_again);
}

InboxArrival gateway_inbox_keep_held(AppCore& core, BotMessage& message) {
  const std::string id = message.inbox_id;
  if (++g_arrivals % kArrivalsPerPrune == 0) prune(core);
  for (bool told = false;;) {
    auto added = inbox_write(core, message, id, std::nullopt);
    if (added) {
      const InboxArrival arrival = inbox_arrival(core, message, id, true, added, false);
      if (core.arrivals) core.arrivals->settle(id);
      return arrival;
    }
    // A full disk: tried again after a pause, until there is room (the user is told once).
    if (!db_error_locked(added.error())) {
      if (!told) refusal_tell(core, message.platform, added.error().message, false);
      told = true;
      if (!core.background.wait_for(db_room_retry_pause())) continue;
    }
    if (core.background.cancelled()) {
      // The application ends first: the message was never kept, and is handled no more here (a journaled
      // one is taken into the inbox at the next start).
      message.inbox_id.clear();
      gateway_inbox_handling(id, false);
      return InboxArrival::Refused;
    }
  }
}

namespace {
// Takes the journal's entries that a previous program left into the inbox, once the database takes them;
// those it does not take now are tried again at the next backlog.
void journal_left_take(AppCore& core) {
  if (!core.arrivals) return;
  std::vector<ArrivalEntry> left = core.arrivals->left();
  if (left.empty()) return;
  std::vector<std::string> taken;
  for (const ArrivalEntry& entry : left) {
    auto message = bot_message_from_record(entry.record);
    // Older than the record of taken ids: it may have been answered and forgotten since.
    if (!message || entry.at < now_ms() - kRememberMs) {
      taken.push_back(entry.id);
      continue;
    }
    if (!db_gateway_inbox_add(*core.db, entry.id, entry.platform, entry.record, entry.at, message->user_id)) break;
    taken.push_back(entry.id);
  }
  core.arrivals->left_taken(taken);
}
}  // namespace

std::vector<InboxBacklog> gateway_inbox_backlog(AppCore& core, std::string_view platform) {
  journal_left_take(core);
  prune(core);
  std::vector<InboxBacklog> out;
  auto open = db_gateway_inbox_open(*core.db, platform);
  if (!open) return out;
  InboxProcess& process = inbox_process();
  for (const InboxEntry& entry : *open) {
    {
      std::lock_guard hold(process.mu);
      if (!process.handling.insert(entry.event_id).second) continue;  // in work here already
    }
    auto message = bot_message_from_record(entry.message);
    if (!message) {
      fmt::print(stderr, "gateway: dropped inbox entry {}, whose record could not be read\n", entry.event_id);
      (void)db_gateway_inbox_done(*core.db, entry.event_id);
      gateway_inbox_handling(entry.event_id, false);
      continue;
    }
    message->inbox_id = entry.event_id;
    out.push_back(InboxBacklog{std::move(*message), entry.user_row});
  }
  return out;
}

void gateway_inbox_done(AppCore& core, const BotMessage& message) {
  if (message.inbox_id.empty()) return;
  (void)db_gateway_inbox_done(*core.db, message.inbox_id);
}

CancelRegistration gateway_inbox_close_on_stop(const AppCoreRef& core, const Cancel& run, const BotMessage& message) {
  if (message.inbox_id.empty()) return {};
  return run.on_cancel([core, id = message.inbox_id] { (void)db_gateway_inbox_done(*core->db, id); });
}

void gateway_inbox_handling(std::string_view inbox_id, bool handling) {
  if (inbox_id.empty()) return;
  std::lock_guard hold(inbox_process().mu);
  if (handling)
    inbox_process().handling.emplace(inbox_id);
  else if (auto it = inbox_process().handling.find(inbox_id); it != inbox_process().handling.end())
    inbox_process().handling.erase(it);
}
