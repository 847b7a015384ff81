/*
 * Keeps schedules and the records of their runs in two SQLite tables. Calls that take a Db lock it
 * for their whole length, while db_schedule_run_open works under a guard its caller already holds.
 * A run is opened with no status, then closed once with its outcome, which also updates the
 * schedule it belongs to. At a start, db_schedule_runs_cut_close puts the runs left open through
 * the same closing step, so both paths follow one ordering rule.
 */
#include "storage/schedules_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/clock.h"

// The order is a contract: schedule_from_row reads these columns by position from 0, and
// db_schedule_upsert binds them by position from 1. A column added or moved here must change in
// both.
const char* const kScheduleColumns =
    "id, name, prompt, kind, interval_min, time_hhmm, weekdays, engine, workdir, deliver, enabled, "
    "last_run_at, next_run_at, last_status, created_at, agent_id";

namespace {
// The first column that cannot be read fails the whole row, and with it the list being collected.
Result<Schedule> schedule_from_row(Stmt& row) {
  Schedule s;
  s.id = TRY(row.text(0));
  s.name = TRY(row.text(1));
  s.prompt = TRY(row.text(2));
  s.kind = TRY(row.text(3));
  s.interval_min = TRY(row.opt_integer(4));
  s.time_hhmm = TRY(row.opt_text(5));
  s.weekdays = TRY(row.opt_integer(6));
  s.engine = TRY(row.text(7));
  s.workdir = TRY(row.opt_text(8));
  // A stored target that is not JSON reads as null rather than failing the whole list.
  s.deliver = json_parse(TRY(row.text(9))).value_or(Json(nullptr));
  // Any nonzero number counts as enabled.
  s.enabled = TRY(row.integer(10)) != 0;
  s.last_run_at = TRY(row.opt_integer(11));
  s.next_run_at = TRY(row.opt_integer(12));
  s.last_status = TRY(row.opt_text(13));
  s.created_at = TRY(row.integer(14));
  s.agent_id = TRY(row.opt_text(15));
  return s;
}

}  // namespace

// The run fields are overwritten as well, so the caller must pass a current record: an old copy
// would put back an earlier last run, status and next run. Saving id "c" with created_at 999 over
// a row made at 100 leaves 100.
Result<void> db_schedule_upsert(Db& db, const Schedule& s) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, fmt::format(
                "INSERT INTO schedules({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                "?14, ?15, ?16)\n"
                "ON CONFLICT(id) DO UPDATE SET name = excluded.name, prompt = excluded.prompt, kind = "
                "excluded.kind,\n"
                "interval_min = excluded.interval_min, time_hhmm = excluded.time_hhmm, weekdays = "
                "excluded.weekdays,\n"
                "engine = excluded.engine, workdir = excluded.workdir, deliver = excluded.deliver, enabled = "
                "excluded.enabled,\n"
                "last_run_at = excluded.last_run_at, next_run_at = excluded.next_run_at, last_status = "
                "excluded.last_status,\n"
                "agent_id = excluded.agent_id",
                kScheduleColumns)));
  stmt.bind(1, s.id).bind(2, s.name).bind(3, s.prompt).bind(4, s.kind).bind(5, s.interval_min);
  stmt.bind(6, s.time_hhmm).bind(7, s.weekdays).bind(8, s.engine).bind(9, s.workdir);
  // The target is stored as JSON text, so a null one still satisfies the NOT NULL column and reads
  // back as null.
  stmt.bind(10, json_dump(s.deliver)).bind(11, s.enabled).bind(12, s.last_run_at).bind(13, s.next_run_at);
  stmt.bind(14, s.last_status).bind(15, s.created_at).bind(16, s.agent_id);
  return stmt.run();
}

Result<std::vector<Schedule>> db_schedules_list(Db& db) {
  auto conn = TRY(db_lock(db));
  auto stmt =
      TRY(Stmt::prepare(conn, fmt::format("SELECT {} FROM schedules ORDER BY created_at", kScheduleColumns)));
  return rows_collect(stmt, &schedule_from_row);
}

// Run records of the schedule stay behind, since schedule_runs has no foreign key;
// db_schedule_runs_cut_close clears them at a later start.
Result<bool> db_schedule_delete(Db& db, std::string_view id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "DELETE FROM schedules WHERE id = ?1"));
  stmt.bind(1, id);
  return run_changed(conn, stmt);
}

Result<std::optional<Schedule>> schedule_get(Db& db, std::string_view id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, fmt::format("SELECT {} FROM schedules WHERE id = ?1", kScheduleColumns)));
  stmt.bind(1, id);
  return row_first(stmt, &schedule_from_row);
}

// An empty next clears the stored time, leaving the schedule with no next run.
Result<void> db_schedule_next_run_set(Db& db, std::string_view id, std::optional<std::int64_t> next) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "UPDATE schedules SET next_run_at = ?2 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, next);
  return stmt.run();
}

// Writes without looking at schedule_runs, so the ordering of overlapping runs that run_close
// applies does not hold here.
Result<void> db_schedule_run_record(Db& db, std::string_view id, std::int64_t last_run_at,
                                    std::string_view last_status) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "UPDATE schedules SET last_run_at = ?2, last_status = ?3 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, last_run_at).bind(3, last_status);
  return stmt.run();
}

Result<std::int64_t> db_schedule_run_open(DbGuard& conn, std::string_view schedule_id, std::string_view session_id,
                                          std::int64_t started_at) {
  auto stmt = TRY(Stmt::prepare(
      conn, "INSERT INTO schedule_runs(schedule_id, session_id, started_at, status) VALUES (?1, ?2, ?3, NULL)"));
  stmt.bind(1, schedule_id).bind(2, session_id).bind(3, started_at);
  TRY(stmt.run());
  // Must be read before another insert on this connection. The ids come from AUTOINCREMENT and
  // grow, which is what lets them stand for the order in which runs began.
  return db_last_insert_rowid(conn);
}

namespace {
// Makes several writes that belong together, so the caller must hold a transaction. Say runs 5 and
// 6 of one schedule overlap and 6 ends first: the schedule shows 6. When 5 ends, the ended 6 keeps
// the schedule's update from applying, and the pruning then deletes 5.
Result<bool> run_close(DbGuard& conn, std::int64_t run_id, std::string_view status) {
  std::string schedule_id;
  std::int64_t started_at = 0;
  {
    // A run that is unknown or already closed gives no row, so a second close returns false and
    // changes nothing.
    auto open = TRY(Stmt::prepare(conn, "SELECT schedule_id, started_at FROM schedule_runs WHERE id = ?1 AND status IS NULL"));
    open.bind(1, run_id);
    if (!TRY(open.step())) return false;
    schedule_id = TRY(open.text(0));
    started_at = TRY(open.integer(1));
  }
  // Comes before the pruning, which must count this run among the ended ones.
  auto end = TRY(Stmt::prepare(conn, "UPDATE schedule_runs SET status = ?2 WHERE id = ?1"));
  end.bind(1, run_id).bind(2, status);
  TRY(end.run());
  // The schedule shows the outcome of the run that began last among those that ended: an older run that
  // ends after a newer one (they overlapped) does not move the last run back to its own start.
  auto record = TRY(Stmt::prepare(
      conn, "UPDATE schedules SET last_run_at = ?3, last_status = ?4 WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM "
            "schedule_runs WHERE schedule_id = ?1 AND id > ?2 AND status IS NOT NULL)"));
  record.bind(1, schedule_id).bind(2, run_id).bind(3, started_at).bind(4, status);
  TRY(record.run());
  // Of the ended records only the newest is needed to order later ends.
  auto prune = TRY(Stmt::prepare(
      conn, "DELETE FROM schedule_runs WHERE schedule_id = ?1 AND status IS NOT NULL AND id < (SELECT MAX(id) FROM "
            "schedule_runs WHERE schedule_id = ?1 AND status IS NOT NULL)"));
  // Open runs are spared even when older than the newest ended one, because their own close still
  // needs the row.
  prune.bind(1, schedule_id);
  TRY(prune.run());
  return true;
}
}  // namespace

Result<bool> db_schedule_run_close(Db& db, std::int64_t run_id, std::string_view status) {
  auto conn = TRY(db_lock(db));
  DbTransaction transaction = TRY(DbTransaction::begin(conn));
  const bool closed = TRY(run_close(conn, run_id, status));
  TRY(transaction.commit());
  return closed;
}

Result<std::vector<std::string>> db_schedule_runs_cut_close(Db& db) {
  auto conn = TRY(db_lock(db));
  DbTransaction transaction = TRY(DbTransaction::begin(conn));
  // The open runs are gathered before any is closed, as run_close updates and deletes rows of the
  // table this query walks.
  std::vector<std::pair<std::int64_t, std::string>> runs;
  {
    auto open = TRY(Stmt::prepare(conn,
                                  "SELECT id, schedule_id FROM schedule_runs WHERE status IS NULL AND schedule_id IN "
                                  "(SELECT id FROM schedules) ORDER BY id"));
    while (TRY(open.step())) {
      const std::int64_t id = TRY(open.integer(0));
      runs.emplace_back(id, TRY(open.text(1)));
    }
  }
  std::vector<std::string> cut;
  // Ids ascend, so with runs 4 and 7 of one schedule open, 4 is written first and 7 then replaces
  // it as the last run.
  for (const auto& [id, schedule_id] : runs) {
    TRY(run_close(conn, id, "interrupted"));
    // The search keeps the order of first appearance, and each schedule enters once however many
    // runs were cut.
    if (std::ranges::find(cut, schedule_id) == cut.end()) cut.push_back(schedule_id);
  }
  // Takes ended records of deleted schedules too, not just the open ones skipped above.
  TRY(db_exec(conn, "DELETE FROM schedule_runs WHERE schedule_id NOT IN (SELECT id FROM schedules)"));
  // One commit covers every close, so a failure on the way leaves the records open for the next
  // start to find.
  TRY(transaction.commit());
  return cut;
}

// Keys keep the order of insertion, and an empty optional is written as null, so a reader finds
// the same keys for every schedule.
OrderedJson schedule_json(const Schedule& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["prompt"] = s.prompt;
  j["kind"] = s.kind;
  j["intervalMin"] = nullable_json(s.interval_min);
  j["timeHhmm"] = nullable_json(s.time_hhmm);
  j["weekdays"] = nullable_json(s.weekdays);
  j["engine"] = s.engine;
  j["workdir"] = nullable_json(s.workdir);
  j["deliver"] = OrderedJson(s.deliver);
  j["enabled"] = s.enabled;
  j["lastRunAt"] = nullable_json(s.last_run_at);
  j["nextRunAt"] = nullable_json(s.next_run_at);
  j["lastStatus"] = nullable_json(s.last_status);
  j["createdAt"] = s.created_at;
  j["agentId"] = nullable_json(s.agent_id);
  return j;
}
