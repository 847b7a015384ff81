#include "gateway/gateway_outbox.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "gateway/bot_adapter.h"
#include "gateway/gateway_send.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "storage/db_room.h"
#include "storage/tasks_store.h"

namespace {
Result<void> send_failed(std::string_view sentence) { return fail("GATEWAY_SEND_FAILED", sentence, 502); }

constexpr std::string_view kWaitsNote = "The reply waits to be sent to ";

// What became of a reply, for the sender that waits for it.
struct ReplyWatch {
  bool done = false;
  Result<void> result;
};

// The replies of one chat queued in this process: kept rows by id, which is the order they were kept in.
// The first is the one being sent; it stays listed until it is over, so that a resume never queues it a
// second time.
struct ChatQueue {
  std::set<std::int64_t> ids;
  std::optional<std::string> stalled;  // the refusal the first reply waits on, once it waits on its own
};

struct Outbox {
  std::mutex keep_mu;  // held across a reply's write and its place in its chat's queue: ids keep their order
  std::mutex mu;
  std::condition_variable changed;  // a watch is over, or a chat's first reply waits on its own
  std::map<std::string, ChatQueue, std::less<>> chats;             // guarded by mu, by chat key
  std::map<std::int64_t, std::shared_ptr<ReplyWatch>> watches;     // guarded by mu: rows a sender waits for
  // The replies being sent, each with the token that a drop fires (a child of the application's, so that
  // a sending waits under both). Guarded by mu.
  std::map<std::int64_t, Cancel> sending;
  // When each queued row was queued in this process, by the steady clock. Guarded by mu.
  std::map<std::int64_t, std::chrono::steady_clock::time_point> queued_at;
  // The waits between tries, by row with the row's platform: a credential saved again ends them early.
  // Guarded by mu.
  std::map<std::int64_t, std::pair<std::string, Cancel>> pauses;
};
Outbox& outbox() {
  static Outbox* box = new Outbox();  // process-wide, never destroyed
  return *box;
}

std::string chat_key(std::string_view platform, std::string_view chat_id) {
  return fmt::format("{}\n{}", platform, chat_id);
}

// What the outbox learnt of a row after a part went out (the next part, the reply over, its final error)
// and could not write, the disk being full: held here and written once there is room. Until then this
// process reads the row through it, so that a part that went out is never sent again.
struct HeldMark {
  std::int64_t next_part = 0;
  bool over = false;
  std::optional<std::string> error;  // finally failed
};
struct DbMarks {
  DbHandle db;  // keeps the database of the rows while marks of it wait
  std::map<std::int64_t, HeldMark> rows;
  bool flushing = false;  // a task writes them once there is room
};
struct HeldMarks {
  std::mutex mu;
  std::map<const Db*, DbMarks> dbs;  // guarded by mu
};
HeldMarks& held_marks() {
  static HeldMarks* marks = new HeldMarks();  // process-wide, never destroyed
  return *marks;
}

Result<void> mark_write(Db& db, std::int64_t id, const HeldMark& mark) {
  if (mark.error) return db_gateway_outbox_failed(db, id, *mark.error);
  if (mark.over) return db_gateway_outbox_sent(db, id);
  return db_gateway_outbox_progress(db, id, mark.next_part);
}

// Writes the marks of one database that wait, after a pause each round, until none is left; at the
// application's end it tries once more and lets the rest go (a restart then sends those parts again).
void marks_flush(const Cancel& ending_app, const DbHandle& db) {
  HeldMarks& held = held_marks();
  for (;;) {
    const bool ending = ending_app.wait_for(db_room_retry_pause());
    std::map<std::int64_t, HeldMark> rows;
    {
      std::lock_guard hold(held.mu);
      rows = held.dbs[db.get()].rows;
    }
    for (const auto& [id, mark] : rows) {
      if (!mark_write(*db, id, mark)) continue;
      std::lock_guard hold(held.mu);
      auto& kept = held.dbs[db.get()].rows;
      // A later mark of the row that came meanwhile stays for the next round.
      if (auto it = kept.find(id); it != kept.end() && it->second.over == mark.over &&
                                   it->second.next_part == mark.next_part && it->second.error == mark.error)
        kept.erase(it);
    }
    std::lock_guard hold(held.mu);
    auto it = held.dbs.find(db.get());
    if (ending || it->second.rows.empty()) {
      if (!it->second.rows.empty())
        fmt::print(stderr, "gateway: {} replies' sending could not be recorded before the end\n", it->second.rows.size());
      held.dbs.erase(it);
      return;
    }
  }
}

// Records what became of a row; what the disk refuses is held and written once there is room.
void mark_record(AppCore& core, std::int64_t id, HeldMark mark) {
  HeldMarks& held = held_marks();
  auto written = mark_write(*core.db, id, mark);
  std::lock_guard hold(held.mu);
  auto found = held.dbs.find(core.db.get());
  if (written) {
    // An older mark of the row that still waits says less than this one.
    if (found != held.dbs.end()) found->second.rows.erase(id);
    return;
  }
  fmt::print(stderr, "gateway: the sending of a reply could not be recorded ({}); it is held until it can be\n",
             written.error().message);
  DbMarks& marks = held.dbs[core.db.get()];
  marks.db = core.db;
  marks.rows.insert_or_assign(id, std::move(mark));
  if (marks.flushing) return;
  marks.flushing = true;
  if (!task_spawn("bot-outbox-marks", [ending_app = core.background, db = core.db] { marks_flush(ending_app, db); }))
    marks.flushing = false;
}

// A row as this process knows it: the held mark applied; none when the reply is over.
std::optional<OutboxEntry> row_as_known(AppCore& core, OutboxEntry entry) {
  HeldMarks& held = held_marks();
  std::lock_guard hold(held.mu);
  auto found = held.dbs.find(core.db.get());
  if (found == held.dbs.end()) return entry;
  auto it = found->second.rows.find(entry.id);
  if (it == found->second.rows.end()) return entry;
  if (it->second.over || it->second.error) return std::nullopt;
  entry.next_part = std::max(entry.next_part, it->second.next_part);
  return entry;
}

// Marks the row's task in the monitor; the monitor hears of it when it changed.
void task_marked(AppCore& core, const Result<bool>& changed) {
  if (changed.value_or(false)) core.emit("monitor-updated", nullptr);
}

// A reply that will not be sent: kept as failed, logged, and shown on its task.
void reply_failed(AppCore& core, const OutboxEntry& entry, std::string_view error) {
  mark_record(core, entry.id, HeldMark{.next_part = entry.next_part, .error = std::string(error)});
  fmt::print(stderr, "gateway: a reply to {} chat {} could not be sent ({} of {} parts sent): {}\n", entry.platform,
             entry.chat_id, entry.next_part, entry.parts.size(), error);
  if (!entry.task_id) return;
  const std::string note = fmt::format("The reply could not be sent to {}: {}", entry.platform, error);
  task_marked(core, db_agent_task_failure_note(*core.db, *entry.task_id, note));
}

// The monitor's note of a reply that waits on its own, and the task's note from before it.
struct WaitNote {
  std::string text;
  std::optional<std::string> before;
};

// A reply that waits longer than its sender: its task says so, and the senders of its chat stop waiting.
WaitNote reply_waits(AppCore& core, const OutboxEntry& entry, std::string_view key, std::string_view error) {
  fmt::print(stderr, "gateway: a reply to {} chat {} waits to be sent: {}\n", entry.platform, entry.chat_id, error);
  WaitNote note{fmt::format("{}{}: {}", kWaitsNote, entry.platform, error), std::nullopt};
  if (entry.task_id) {
    if (auto task = db_agent_task_get(*core.db, *entry.task_id); task && *task) {
      // A restart finds the note of an earlier wait: it is replaced, and what came before it is not known.
      note.before = (*task)->note;
      if (note.before && note.before->starts_with(kWaitsNote)) note.before.reset();
      task_marked(core, db_agent_task_note_swap(*core.db, *entry.task_id, (*task)->note, note.text));
    }
  }
  {
    std::lock_guard hold(outbox().mu);
    if (auto it = outbox().chats.find(key); it != outbox().chats.end()) it->second.stalled = std::string(error);
  }
  outbox().changed.notify_all();
  return note;
}

// A reply sent after a wait gives its task the note it had before.
void reply_sent_after_wait(AppCore& core, const OutboxEntry& entry, const WaitNote& note) {
  if (!entry.task_id) return;
  const std::string after = fmt::format("The reply was sent to {} after a wait.", entry.platform);
  task_marked(core, db_agent_task_note_swap(*core.db, *entry.task_id, note.text,
                                            note.before ? std::string_view(*note.before) : std::string_view(after)));
}

Result<void> stopped() { return fail("CANCELLED", "Stopped", 499); }

// Waits between two tries of a row; true when the wait was cut short by a drop or the application's end
// (a credential saved again only ends the wait early).
bool pause_between_tries(std::int64_t id, std::string_view platform, const Cancel& dropped,
                         std::chrono::milliseconds wait) {
  const Cancel pause = dropped.child();
  {
    std::lock_guard hold(outbox().mu);
    outbox().pauses.insert_or_assign(id, std::pair{std::string(platform), pause});
  }
  (void)pause.wait_for(wait);
  std::lock_guard hold(outbox().mu);
  outbox().pauses.erase(id);
  return dropped.cancelled();
}

// Sends the parts of the reply at the front of its chat's queue, retrying as the timings say; `dropped`
// fires when the reply is dropped or the application ends. `queued`: when this process queued it.
Result<void> outbox_deliver(AppCore& core, std::string_view key, OutboxEntry entry, const Cancel& dropped,
                            std::chrono::steady_clock::time_point queued) {
  const BotAdapter* adapter = bot_adapter_find(entry.platform);
  if (!adapter) {
    const std::string error = fmt::format("Unknown platform {}", entry.platform);
    reply_failed(core, entry, error);
    return send_failed(error);
  }
  const OutboxTimings& timings = gateway_outbox_timings();
  // The bound counts the time the program has tried, by its steady clock: what earlier runs of the program
  // tried, and the time since this one queued it. A change of the wall clock does not touch it.
  auto waited_ms = [&] {
    return entry.waited_ms + std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - queued).count();
  };
  // A reply that answers a message, or that has been tried before, waits for a credential removed meanwhile
  // (a token removed and saved again); a fresh send without one fails at once.
  bool tried_before = entry.next_part > 0 || entry.waited_ms > 0;
  std::optional<WaitNote> waits;
  int tries = 0;
  while (entry.next_part >= 0 && entry.next_part < static_cast<std::int64_t>(entry.parts.size())) {
    if (dropped.cancelled() && !core.background.cancelled()) return stopped();
    auto sent = adapter->send(core, entry.chat_id, entry.parts[static_cast<std::size_t>(entry.next_part)]);
    if (sent) {
      ++entry.next_part;
      tries = 0;
      tried_before = true;
      // After the last part the row goes at once; before it, a restart must know where to go on.
      if (entry.next_part < static_cast<std::int64_t>(entry.parts.size()))
        mark_record(core, entry.id, HeldMark{.next_part = entry.next_part});
      continue;
    }
    ++tries;
    const SendFailure& failure = sent.error();
    const bool passing = failure.retry || (failure.no_credential && (entry.event_id || tried_before));
    tried_before = true;
    const std::int64_t left_ms = timings.give_up_after.count() - waited_ms();
    if (!passing || left_ms <= 0) {
      reply_failed(core, entry, failure.text);
      return send_failed(failure.text);
    }
    (void)db_gateway_outbox_waited(*core.db, entry.id, waited_ms());
    if (tries == timings.tries && !waits) waits = reply_waits(core, entry, key, failure.text);
    // The last wait ends at the bound, and the try after it is the last.
    const auto wait = std::min(gateway_outbox_retry_wait(failure, tries), std::chrono::milliseconds(left_ms));
    if (pause_between_tries(entry.id, entry.platform, dropped, wait)) {
      if (!core.background.cancelled()) return stopped();
      return send_failed(fmt::format("{} (the reply is sent again at the next start)", failure.text));
    }
  }
  mark_record(core, entry.id, HeldMark{.next_part = entry.next_part, .over = true});
  if (waits) reply_sent_after_wait(core, entry, *waits);
  return {};
}

// Ends the watch of a row (a sender that waits for it hears the result).
void watch_end(std::int64_t id, const Result<void>& result) {
  auto it = outbox().watches.find(id);
  if (it == outbox().watches.end()) return;
  it->second->done = true;
  it->second->result = result;
}

// Works through a chat's queue, oldest reply first, until it is empty or the application ends. The
// application outlives the work: the host holds it until the process ends, after the exit stops every wait
// here, and a queue's last step after its last result touches nothing of it.
void chat_queue_work(AppCore& app, const std::string& key) {
  AppCore* const core = &app;
  Outbox& box = outbox();
  for (;;) {
    std::int64_t id = 0;
    // The row's own token, tied to the application's once the row is claimed: a queue whose last result
    // went out must not reach the application again, since that row's sender may end it at once.
    Cancel dropped;
    {
      std::lock_guard hold(box.mu);
      auto it = box.chats.find(key);
      if (it->second.ids.empty()) {
        box.chats.erase(it);
        return;
      }
      id = *it->second.ids.begin();
      box.sending.insert_or_assign(id, dropped);
    }
    // Claimed, the row's sender waits for its result: the application is there until it is given.
    const CancelRegistration exit_drops = core->background.on_cancel([dropped] { dropped.cancel(); });
    // Read again at its turn: the row says where a restart left it, and one that is over is passed by.
    std::chrono::steady_clock::time_point queued;
    {
      std::lock_guard hold(box.mu);
      queued = box.queued_at[id];
    }
    Result<void> result;
    if (auto row = db_gateway_outbox_get(*core->db, id); !row)
      result = send_failed(fmt::format("The reply could not be read: {}", row.error().message));
    else if (*row)
      if (auto known = row_as_known(*core, std::move(**row))) result = outbox_deliver(*core, key, std::move(*known), dropped, queued);
    const bool ending = core->background.cancelled();
    {
      std::lock_guard hold(box.mu);
      box.sending.erase(id);
      box.queued_at.erase(id);
      auto it = box.chats.find(key);
      it->second.ids.erase(id);
      it->second.stalled.reset();
      watch_end(id, result);
      if (ending) {
        // The rows stay kept; the next start sends them.
        for (std::int64_t left : it->second.ids) {
          box.queued_at.erase(left);
          watch_end(left, send_failed("The application ended first (the reply is sent again at the next start)"));
        }
        box.chats.erase(it);
      }
    }
    box.changed.notify_all();
    if (ending) return;
  }
}

// Places a kept row in its chat's queue (once); starts the chat's worker when the chat had none.
void chat_queue_add(AppCore& core, const std::string& key, std::int64_t id) {
  bool start = false;
  {
    std::lock_guard hold(outbox().mu);
    auto [it, fresh] = outbox().chats.try_emplace(key);
    if (it->second.ids.insert(id).second) outbox().queued_at.try_emplace(id, std::chrono::steady_clock::now());
    start = fresh;
  }
  if (start && !task_spawn("bot-outbox", [&core, key] { chat_queue_work(core, key); })) chat_queue_work(core, key);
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
  const std::string key = chat_key(entry.platform, entry.chat_id);
  Outbox& box = outbox();
  auto watch = std::make_shared<ReplyWatch>();
  std::int64_t id = 0;
  for (bool told = false;;) {
    {
      std::lock_guard keeping(box.keep_mu);
      auto kept = db_gateway_outbox_add(*core.db, entry);
      if (kept) {
        id = *kept;
        {
          std::lock_guard hold(box.mu);
          box.watches.emplace(id, watch);
        }
        chat_queue_add(core, key, id);
        break;
      }
      // The answer to a message is held while the disk is full, and kept (its message answered in the
      // same write) and sent once there is room; any other send hears the failure.
      if (!entry.event_id || !db_error_full(kept.error()))
        return send_failed(fmt::format("The reply could not be kept: {}", kept.error().message));
      if (!told)
        fmt::print(stderr, "gateway: a reply to {} chat {} waits in memory for room on the disk\n", entry.platform,
                   entry.chat_id);
      told = true;
    }
    if (core.background.wait_for(db_room_retry_pause()))
      return send_failed("The reply could not be kept: database or disk is full (the application ended first)");
  }
  // Registered before the wait's lock is taken: a Stop that came already drops the reply at once.
  CancelRegistration stopping;
  if (stop) stopping = stop->on_cancel([&core, id] { gateway_outbox_drop(core, id); });
  std::unique_lock hold(box.mu);
  std::optional<std::string> stalled;
  box.changed.wait(hold, [&] {
    if (watch->done) return true;
    auto it = box.chats.find(key);
    if (it != box.chats.end() && it->second.stalled && it->second.ids.contains(id)) stalled = it->second.stalled;
    return stalled.has_value();
  });
  box.watches.erase(id);
  if (watch->done) return watch->result;
  return send_failed(
      fmt::format("{} (the reply is kept and sent as soon as {} takes it)", *stalled, entry.platform));
}

void gateway_outbox_drop(AppCore& core, std::int64_t id) {
  // The row goes as a sent reply's does, so that no restart sends it; then the reply leaves its chat's
  // queue, or its sending is woken.
  mark_record(core, id, HeldMark{.over = true});
  Outbox& box = outbox();
  std::optional<Cancel> sending;
  {
    std::lock_guard hold(box.mu);
    if (auto it = box.sending.find(id); it != box.sending.end()) {
      sending = it->second;
    } else {
      for (auto& [key, chat] : box.chats)
        if (chat.ids.erase(id)) {
          box.queued_at.erase(id);
          watch_end(id, stopped());
          break;
        }
    }
  }
  box.changed.notify_all();
  if (sending) sending->cancel();
}

Result<void> gateway_reply(AppCore& core, const BotMessage& message, std::string_view text,
                           const std::optional<std::string>& session_id, const std::optional<std::string>& task_id) {
  const BotAdapter* adapter = bot_adapter_find(message.platform);
  if (!adapter) {
    if (!message.inbox_id.empty()) (void)db_gateway_inbox_done(*core.db, message.inbox_id);
    return send_failed(fmt::format("Unknown platform {}", message.platform));
  }
  OutboxEntry entry{.platform = message.platform,
                    .chat_id = message.chat_id,
                    .parts = gateway_text_parts(*adapter, text),
                    .session_id = session_id,
                    .event_id = message.inbox_id.empty() ? std::nullopt : std::optional(message.inbox_id),
                    .task_id = task_id};
  return gateway_outbox_send(core, std::move(entry));
}

void gateway_outbox_resume(const AppCoreRef& core, std::string_view platform) {
  auto pending = db_gateway_outbox_pending(*core->db, platform);
  if (!pending) return;
  for (const OutboxEntry& entry : *pending)
    if (row_as_known(*core, entry)) chat_queue_add(*core, chat_key(entry.platform, entry.chat_id), entry.id);
}

void gateway_outbox_wake(std::string_view platform) {
  std::vector<Cancel> pauses;
  {
    std::lock_guard hold(outbox().mu);
    for (const auto& [id, pause] : outbox().pauses)
      if (pause.first == platform) pauses.push_back(pause.second);
  }
  for (const Cancel& pause : pauses) pause.cancel();
}
