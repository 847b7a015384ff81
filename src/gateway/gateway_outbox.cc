#include "gateway/gateway_outbox.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "gateway/bot_adapter.h"
#include "gateway/gateway_send.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "storage/tasks_store.h"

namespace {
Result<void> send_failed(std::string_view sentence) { return fail("GATEWAY_SEND_FAILED", sentence, 502); }

// The outbox rows being sent by this process, so that a resume never sends one a second time alongside.
struct ActiveReplies {
  std::mutex mu;
  std::set<std::int64_t> ids;  // guarded by mu
};
ActiveReplies& active_replies() {
  static ActiveReplies* active = new ActiveReplies();  // process-wide, never destroyed
  return *active;
}

// Holds a row in the active set for the time of its sending; `taken` is false when another task has it.
class ActiveHold {
 public:
  explicit ActiveHold(std::int64_t id) : id_(id) {
    std::lock_guard hold(active_replies().mu);
    taken_ = active_replies().ids.insert(id).second;
  }
  ~ActiveHold() {
    if (!taken_) return;
    std::lock_guard hold(active_replies().mu);
    active_replies().ids.erase(id_);
  }
  ActiveHold(const ActiveHold&) = delete;
  ActiveHold& operator=(const ActiveHold&) = delete;
  bool taken() const { return taken_; }

 private:
  std::int64_t id_;
  bool taken_ = false;
};

// The tokens of the replies this process sends, fired when a reply is dropped; each is a child of the
// application's token, so a sending waits under both.
struct SendingReplies {
  std::mutex mu;
  std::map<std::int64_t, Cancel> tokens;  // guarded by mu
};
SendingReplies& sending_replies() {
  static SendingReplies* sending = new SendingReplies();  // process-wide, never destroyed
  return *sending;
}

// Holds the reply's token for the time of its sending.
class SendingToken {
 public:
  SendingToken(AppCore& core, std::int64_t id) : id_(id), token_(core.background.child()) {
    std::lock_guard hold(sending_replies().mu);
    sending_replies().tokens.insert_or_assign(id, token_);
  }
  ~SendingToken() {
    std::lock_guard hold(sending_replies().mu);
    sending_replies().tokens.erase(id_);
  }
  SendingToken(const SendingToken&) = delete;
  SendingToken& operator=(const SendingToken&) = delete;
  const Cancel& token() const { return token_; }

 private:
  std::int64_t id_;
  Cancel token_;
};

// A reply that will not be sent: kept as failed, logged, and shown on its conversation's task.
void reply_failed(AppCore& core, const OutboxEntry& entry, std::string_view error) {
  (void)db_gateway_outbox_failed(*core.db, entry.id, error);
  fmt::print(stderr, "gateway: a reply to {} chat {} could not be sent ({} of {} parts sent): {}\n", entry.platform,
             entry.chat_id, entry.next_part, entry.parts.size(), error);
  if (!entry.session_id) return;
  const std::string note = fmt::format("The reply could not be sent to {}: {}", entry.platform, error);
  if (db_agent_task_failure_note(*core.db, *entry.session_id, note).value_or(false))
    core.emit("monitor-updated", nullptr);
}

// Sends the parts of a reply this task holds; `dropped` fires when the reply is dropped or the application
// ends.
Result<void> outbox_deliver(AppCore& core, OutboxEntry entry, const Cancel& dropped) {
  const BotAdapter* adapter = bot_adapter_find(entry.platform);
  if (!adapter) {
    const std::string error = fmt::format("Unknown platform {}", entry.platform);
    reply_failed(core, entry, error);
    return send_failed(error);
  }
  int tries = 0;
  while (entry.next_part >= 0 && entry.next_part < static_cast<std::int64_t>(entry.parts.size())) {
    if (dropped.cancelled() && !core.background.cancelled()) return fail("CANCELLED", "Stopped", 499);
    auto sent = adapter->send(core, entry.chat_id, entry.parts[static_cast<std::size_t>(entry.next_part)]);
    if (sent) {
      ++entry.next_part;
      tries = 0;
      // After the last part the row goes at once; before it, a restart must know where to go on.
      if (entry.next_part < static_cast<std::int64_t>(entry.parts.size()))
        (void)db_gateway_outbox_progress(*core.db, entry.id, entry.next_part);
      continue;
    }
    ++tries;
    const SendFailure& failure = sent.error();
    if (!failure.retry || tries >= gateway_outbox_timings().tries) {
      reply_failed(core, entry, failure.text);
      return send_failed(failure.text);
    }
    if (dropped.wait_for(gateway_outbox_retry_wait(failure, tries))) {
      if (!core.background.cancelled()) return fail("CANCELLED", "Stopped", 499);
      return send_failed(fmt::format("{} (the reply is sent again at the next start)", failure.text));
    }
  }
  (void)db_gateway_outbox_sent(*core.db, entry.id);
  return {};
}
}  // namespace

OutboxTimings& gateway_outbox_timings() {
  static OutboxTimings timings;
  return timings;
}

std::chrono::milliseconds gateway_outbox_retry_wait(const SendFailure& failure, int tries) {
  const OutboxTimings& timings = gateway_outbox_timings();
  double units = static_cast<double>(1 << std::clamp(tries - 1, 0, 16));
  if (failure.retry_after_s && std::isfinite(*failure.retry_after_s) && *failure.retry_after_s > 0)
    units = *failure.retry_after_s;
  units = std::min(units, timings.longest_wait_units);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(units * timings.unit.count())));
}

Result<void> gateway_outbox_send(AppCore& core, OutboxEntry entry, const Cancel* stop) {
  entry.created_at = now_ms();
  auto id = db_gateway_outbox_add(*core.db, entry);
  if (!id) return send_failed(fmt::format("The reply could not be kept: {}", id.error().message));
  entry.id = *id;
  ActiveHold hold(entry.id);
  SendingToken sending(core, entry.id);
  CancelRegistration stopped;
  if (stop) stopped = stop->on_cancel([&core, id = entry.id] { gateway_outbox_drop(core, id); });
  return outbox_deliver(core, std::move(entry), sending.token());
}

void gateway_outbox_drop(AppCore& core, std::int64_t id) {
  // The row goes as a sent reply's does, so that no restart sends it; then the sending is woken.
  (void)db_gateway_outbox_sent(*core.db, id);
  std::optional<Cancel> token;
  {
    std::lock_guard hold(sending_replies().mu);
    if (auto it = sending_replies().tokens.find(id); it != sending_replies().tokens.end()) token = it->second;
  }
  if (token) token->cancel();
}

Result<void> gateway_reply(AppCore& core, const BotMessage& message, std::string_view text,
                           const std::optional<std::string>& session_id) {
  const BotAdapter* adapter = bot_adapter_find(message.platform);
  if (!adapter) {
    if (!message.inbox_id.empty()) (void)db_gateway_inbox_done(*core.db, message.inbox_id);
    return send_failed(fmt::format("Unknown platform {}", message.platform));
  }
  OutboxEntry entry{.platform = message.platform,
                    .chat_id = message.chat_id,
                    .parts = gateway_text_parts(*adapter, text),
                    .session_id = session_id,
                    .event_id = message.inbox_id.empty() ? std::nullopt : std::optional(message.inbox_id)};
  return gateway_outbox_send(core, std::move(entry));
}

void gateway_outbox_resume(const AppCoreRef& core, std::string_view platform) {
  auto pending = db_gateway_outbox_pending(*core->db, platform);
  if (!pending || pending->empty()) return;
  auto work = [core, platform = std::string(platform), entries = std::move(*pending)] {
    for (const OutboxEntry& listed : entries) {
      if (core->background.cancelled()) return;
      ActiveHold hold(listed.id);
      if (!hold.taken()) continue;
      // Read again under the hold: another resume may have sent it meanwhile.
      auto fresh = db_gateway_outbox_pending(*core->db, platform);
      if (!fresh) return;
      auto it = std::ranges::find(*fresh, listed.id, &OutboxEntry::id);
      if (it == fresh->end()) continue;
      SendingToken sending(*core, it->id);
      (void)outbox_deliver(*core, std::move(*it), sending.token());
    }
  };
  if (!task_spawn("bot-outbox", work)) work();
}
