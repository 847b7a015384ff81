#include "gateway/gateway_inbox.h"

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/random.h"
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

std::string bot_message_record(const BotMessage& m) {
  return json_dump(Json{{"platform", m.platform},   {"chatId", m.chat_id},       {"chatTitle", m.chat_title},
                        {"userId", m.user_id},      {"userName", m.user_name},   {"text", m.text},
                        {"messageId", m.message_id}, {"isDirect", m.is_direct}});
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

InboxArrival gateway_inbox_keep(AppCore& core, BotMessage& message) {
  // A message without a platform id cannot be recognised when it comes again; it is kept under a key of its own.
  const std::string id = message.message_id.empty() ? fmt::format("{}:local:{}", message.platform, uuid_v4())
                                                    : bot_event_id(message);
  // Marked as in work here before it is on the disk: a backlog taken up at the same moment (a bot starting)
  // must not find it open and answer it a second time. A copy of a message in work leaves its mark alone.
  bool marked = false;
  {
    std::lock_guard hold(inbox_process().mu);
    marked = inbox_process().handling.insert(id).second;
  }
  // A stranger's text is stored nowhere; what they send is answered (or not) as it comes. The allow list is
  // asked in the same statement as the write: this is the write a platform's acknowledgement waits for.
  auto added =
      db_gateway_inbox_add(*core.db, id, message.platform, bot_message_record(message), now_ms(), message.user_id);
  if (++g_arrivals % kArrivalsPerPrune == 0) prune(core);
  if (!added || !*added) {
    if (marked) gateway_inbox_handling(id, false);
    if (!added) {
      fmt::print(stderr, "gateway: could not keep a {} message in the inbox: {}\n", message.platform,
                 added.error().message);
      return InboxArrival::Unkept;
    }
    // Nothing written: a copy of a kept message, or a stranger's.
    if (!db_gateway_allow_count(*core.db, message.platform, message.user_id).value_or(false)) return InboxArrival::Unkept;
    return InboxArrival::Again;
  }
  message.inbox_id = id;
  return InboxArrival::Kept;
}

std::vector<InboxBacklog> gateway_inbox_backlog(AppCore& core, std::string_view platform) {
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
