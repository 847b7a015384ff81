#include "models/history_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "models/history.h"
#include "storage/sessions_store.h"

struct SessionHistory {
  std::mutex mu;
  std::uint64_t used = 0;       // when it was last taken or given, by the counter below
  std::vector<HistoryRow> rows;  // every row read so far that still exists, in id order
  HistoryState last;            // what was given back last
  // At the last take: how many rows there were, the last one's id, and how many turns they gave.
  std::size_t taken_rows = 0;
  std::int64_t taken_last_id = 0;
  std::size_t given_turns = 0;
  // The deletions' outside mark at the last take; none before the first.
  std::optional<std::pair<std::int64_t, std::uint64_t>> outside;
};

namespace {
std::atomic<std::uint64_t> g_use_counter{0};

std::shared_ptr<SessionHistory> history_entry(AppCore& core, const std::string& session_id) {
  auto histories = core.histories.lock();
  if (!histories) return std::make_shared<SessionHistory>();  // poisoned: work without keeping anything
  auto& map = **histories;
  auto& slot = map[session_id];
  if (!slot) slot = std::make_shared<SessionHistory>();
  slot->used = ++g_use_counter;
  std::shared_ptr<SessionHistory> entry = slot;
  while (map.size() > kHistoriesKept) {
    auto oldest = std::ranges::min_element(map, {}, [](const auto& item) { return item.second->used; });
    map.erase(oldest);
  }
  return entry;
}

// Drops the kept rows that are gone; true when the rows that remain are the first of `ids`, so that only
// rows after the last kept one need reading.
bool rows_align(std::vector<HistoryRow>& rows, const std::vector<std::int64_t>& ids) {
  std::erase_if(rows, [&](const HistoryRow& row) { return !std::ranges::binary_search(ids, row.id); });
  return rows.size() <= ids.size() &&
         std::ranges::equal(rows, std::span(ids).first(rows.size()), {}, &HistoryRow::id);
}
}  // namespace

Result<HistoryState> history_take(AppCore& core, const std::string& session_id) {
  const std::shared_ptr<SessionHistory> entry = history_entry(core, session_id);
  std::lock_guard hold(entry->mu);
  // Message ids are never reused. When every deletion since the last take went through this connection,
  // the kept rows below the lowest deleted id are all still there. Otherwise kept rows past the session's
  // last stored id are gone, and when as many rows as are kept still exist up to the last kept id, they
  // are the kept ones: two small queries settle the usual cases without listing every id.
  std::vector<HistoryRow>& rows = entry->rows;
  // Taken before the rows are read: a row deleted from here on is reported to the next take.
  const MessageDeletions deletions = TRY(db_message_deletions_take(*core.db, session_id));
  bool intact = false;
  if (deletions.outside && entry->outside == deletions.outside && !rows.empty()) {
    if (deletions.lowest_deleted)
      std::erase_if(rows, [&](const HistoryRow& row) { return row.id >= *deletions.lowest_deleted; });
    intact = !rows.empty();
  } else if (!rows.empty()) {
    const std::int64_t last_stored = TRY(db_message_max_id(*core.db, session_id));
    while (!rows.empty() && rows.back().id > last_stored) rows.pop_back();
    intact = !rows.empty() && TRY(db_message_count_through(*core.db, session_id, rows.back().id)) ==
                                  static_cast<std::int64_t>(rows.size());
  }
  entry->outside = deletions.outside;
  if (!intact && !rows_align(rows, TRY(db_message_ids(*core.db, session_id)))) rows.clear();
  const std::int64_t after = rows.empty() ? 0 : rows.back().id;
  std::vector<StoredMessageText> stored = TRY(db_messages_after_text(*core.db, session_id, after));
  if (rows.empty()) rows.reserve(stored.size());
  for (StoredMessageText& message : stored) rows.push_back(history_row_decode(std::move(message)));

  HistoryState state{.turns = {}, .wire = std::move(entry->last.wire)};
  std::vector<ModelTurn>& before = entry->last.turns;
  // The run that gave the conversation back started from the turns of the rows kept at that take and only
  // added to them. When those rows are all still there, their turns are taken over as they are and only
  // the rows written since are turned into turns; otherwise every row is.
  const std::size_t known = entry->taken_rows;
  const std::size_t given = entry->given_turns;
  std::optional<std::vector<ModelTurn>> later;
  if (known > 0 && rows.size() >= known && rows[known - 1].id == entry->taken_last_id && given > 0 &&
      before.size() >= given)
    later = history_turns_after(rows, known, before[given - 1]);
  std::size_t same = 0;
  if (later) {
    state.turns.reserve(given + later->size());
    std::move(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(given), std::back_inserter(state.turns));
    std::move(later->begin(), later->end(), std::back_inserter(state.turns));
    same = given;
  } else {
    state.turns = history_turns(rows);
  }
  const std::size_t limit = std::min({state.turns.size(), before.size(), state.wire.texts.size()});
  while (same < limit && state.turns[same] == before[same]) ++same;
  state.wire.keep_first(same);
  entry->last = {};
  entry->taken_rows = rows.size();
  entry->taken_last_id = rows.empty() ? 0 : rows.back().id;
  entry->given_turns = state.turns.size();
  return state;
}

void history_give(AppCore& core, const std::string& session_id, HistoryState state) {
  const std::shared_ptr<SessionHistory> entry = history_entry(core, session_id);
  std::lock_guard hold(entry->mu);
  entry->last = std::move(state);
}
