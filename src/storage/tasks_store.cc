#include "storage/tasks_store.h"

#include <fmt/format.h>

#include "platform/clock.h"

const char* const kAgentTaskColumns =
    "id, agent_id, session_id, title, origin, status, started_at, ended_at, updated_at, services, steps, "
    "note, "
    "waiting, tool_count, error_count, input_tokens, output_tokens, after_task_id";

Result<AgentTask> agent_task_from_row(Stmt& row) {
  AgentTask t;
  t.id = TRY(row.text(0));
  t.agent_id = TRY(row.text(1));
  t.session_id = TRY(row.text(2));
  t.title = TRY(row.text(3));
  t.origin = TRY(row.text(4));
  t.status = TRY(row.text(5));
  t.started_at = TRY(row.integer(6));
  t.ended_at = TRY(row.opt_integer(7));
  t.updated_at = TRY(row.integer(8));
  t.services = string_list_from_json_text(TRY(row.text(9)));
  t.steps = string_list_from_json_text(TRY(row.text(10)));
  t.note = TRY(row.opt_text(11));
  t.waiting = TRY(row.opt_text(12));
  t.tool_count = TRY(row.integer(13));
  t.error_count = TRY(row.integer(14));
  t.input_tokens = TRY(row.integer(15));
  t.output_tokens = TRY(row.integer(16));
  t.after_task_id = TRY(row.opt_text(17));
  return t;
}

namespace {
Result<AgentTaskSample> sample_from_row(Stmt& row) {
  AgentTaskSample s;
  s.task_id = TRY(row.text(0));
  s.at = TRY(row.integer(1));
  s.status = TRY(row.text(2));
  s.tool_count = TRY(row.integer(3));
  s.error_count = TRY(row.integer(4));
  s.input_tokens = TRY(row.integer(5));
  s.output_tokens = TRY(row.integer(6));
  s.step = TRY(row.opt_text(7));
  return s;
}

Result<void> upsert_on(DbGuard& conn, const AgentTask& t) {
  // The run's identity (agent, session, origin, start, predecessor) is fixed by the first write.
  auto stmt = TRY(Stmt::prepare(
      conn,
      fmt::format("INSERT INTO agent_tasks({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                  "?13, ?14, ?15, ?16, ?17, ?18)\n"
                  "ON CONFLICT(id) DO UPDATE SET title = excluded.title, status = excluded.status, "
                  "ended_at = excluded.ended_at, updated_at = excluded.updated_at, services = "
                  "excluded.services, steps = excluded.steps, note = excluded.note, waiting = "
                  "excluded.waiting, tool_count = excluded.tool_count, error_count = excluded.error_count, "
                  "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens",
                  kAgentTaskColumns)));
  stmt.bind(1, t.id).bind(2, t.agent_id).bind(3, t.session_id).bind(4, t.title).bind(5, t.origin);
  stmt.bind(6, t.status).bind(7, t.started_at).bind(8, t.ended_at).bind(9, t.updated_at);
  stmt.bind(10, string_list_to_json_text(t.services)).bind(11, string_list_to_json_text(t.steps));
  stmt.bind(12, t.note).bind(13, t.waiting).bind(14, t.tool_count).bind(15, t.error_count);
  stmt.bind(16, t.input_tokens).bind(17, t.output_tokens).bind(18, t.after_task_id);
  return stmt.run();
}

Result<void> sample_insert_on(DbGuard& conn, const AgentTask& t, std::int64_t at) {
  auto stmt = TRY(Stmt::prepare(conn,
                                "INSERT OR REPLACE INTO agent_task_samples(task_id, at, status, tool_count, "
                                "error_count, input_tokens, output_tokens, step) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  stmt.bind(1, t.id).bind(2, at).bind(3, t.status).bind(4, t.tool_count).bind(5, t.error_count);
  stmt.bind(6, t.input_tokens).bind(7, t.output_tokens);
  if (t.steps.empty())
    stmt.bind(8, std::nullopt);
  else
    stmt.bind(8, t.steps.back());
  return stmt.run();
}

}  // namespace

Result<void> agent_task_upsert(Db& db, const AgentTask& t) {
  auto conn = TRY(db_lock(db));
  return upsert_on(conn, t);
}

Result<void> agent_task_sample_insert(Db& db, const AgentTask& t, std::int64_t at) {
  auto conn = TRY(db_lock(db));
  return sample_insert_on(conn, t, at);
}

Result<void> agent_task_write(Db& db, const AgentTask& t, std::int64_t at) {
  auto conn = TRY(db_lock(db));
  DbTransaction transaction = TRY(DbTransaction::begin(conn));
  TRY(agent_task_write(conn, t, at));
  return transaction.commit();
}

Result<void> agent_task_write(DbGuard& conn, const AgentTask& t, std::int64_t at) {
  TRY(upsert_on(conn, t));
  return sample_insert_on(conn, t, at);
}

Result<bool> db_agent_task_failure_note(Db& db, std::string_view task_id, std::string_view note) {
  auto conn = TRY(db_lock(db));
  // A task still running is its run's own to write; only an ended one is marked.
  auto stmt = TRY(Stmt::prepare(
      conn,
      "UPDATE agent_tasks SET status = 'error', note = ?2, error_count = error_count + 1, updated_at = ?3 "
      "WHERE id = ?1 AND ended_at IS NOT NULL"));
  stmt.bind(1, task_id).bind(2, note).bind(3, now_ms());
  return run_changed(conn, stmt);
}

Result<bool> db_agent_task_note_swap(Db& db, std::string_view task_id, std::optional<std::string_view> from,
                                     std::optional<std::string_view> to) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn,
                                "UPDATE agent_tasks SET note = ?3, updated_at = ?4 "
                                "WHERE id = ?1 AND ended_at IS NOT NULL AND note IS ?2"));
  stmt.bind(1, task_id).bind(2, from).bind(3, to).bind(4, now_ms());
  return run_changed(conn, stmt);
}

Result<std::vector<AgentTask>> db_agent_tasks_window(Db& db, std::int64_t from, std::int64_t to,
                                                     std::int64_t limit) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, fmt::format("SELECT {} FROM agent_tasks WHERE started_at <= ?2 AND "
                                                  "(ended_at IS NULL OR ended_at >= ?1)\n"
                                                  "             ORDER BY started_at DESC LIMIT ?3",
                                                  kAgentTaskColumns)));
  stmt.bind(1, from).bind(2, to).bind(3, limit);
  return rows_collect(stmt, &agent_task_from_row);
}

Result<std::int64_t> db_agent_tasks_count_for_session(Db& db, std::string_view session_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "SELECT COUNT(*) FROM agent_tasks WHERE session_id = ?1"));
  stmt.bind(1, session_id);
  return row_integer(stmt);
}

Result<std::optional<AgentTask>> db_agent_task_get(Db& db, std::string_view id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, fmt::format("SELECT {} FROM agent_tasks WHERE id = ?1", kAgentTaskColumns)));
  stmt.bind(1, id);
  return row_first(stmt, &agent_task_from_row);
}

Result<std::vector<AgentTaskSample>> db_agent_task_samples(Db& db, std::string_view id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn,
                                "SELECT task_id, at, status, tool_count, error_count, input_tokens, "
                                "output_tokens, step FROM agent_task_samples\n"
                                "             WHERE task_id = ?1 ORDER BY at"));
  stmt.bind(1, id);
  return rows_collect(stmt, &sample_from_row);
}

Result<void> db_agent_tasks_prune(Db& db, std::int64_t samples_before, std::int64_t tasks_before) {
  auto conn = TRY(db_lock(db));
  auto samples = TRY(Stmt::prepare(conn, "DELETE FROM agent_task_samples WHERE at < ?1"));
  samples.bind(1, samples_before);
  TRY(samples.run());
  auto tasks = TRY(Stmt::prepare(conn, "DELETE FROM agent_tasks WHERE ended_at IS NOT NULL AND ended_at < ?1"));
  tasks.bind(1, tasks_before);
  return tasks.run();
}

OrderedJson agent_task_json(const AgentTask& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.id;
  j["agentId"] = t.agent_id;
  j["sessionId"] = t.session_id;
  j["title"] = t.title;
  j["origin"] = t.origin;
  j["status"] = t.status;
  j["startedAt"] = t.started_at;
  j["endedAt"] = nullable_json(t.ended_at);
  j["updatedAt"] = t.updated_at;
  j["services"] = t.services;
  j["steps"] = t.steps;
  j["note"] = nullable_json(t.note);
  j["waiting"] = nullable_json(t.waiting);
  j["toolCount"] = t.tool_count;
  j["errorCount"] = t.error_count;
  j["inputTokens"] = t.input_tokens;
  j["outputTokens"] = t.output_tokens;
  j["afterTaskId"] = nullable_json(t.after_task_id);
  return j;
}

OrderedJson agent_task_sample_json(const AgentTaskSample& s) {
  OrderedJson j = OrderedJson::object();
  j["taskId"] = s.task_id;
  j["at"] = s.at;
  j["status"] = s.status;
  j["toolCount"] = s.tool_count;
  j["errorCount"] = s.error_count;
  j["inputTokens"] = s.input_tokens;
  j["outputTokens"] = s.output_tokens;
  j["step"] = nullable_json(s.step);
  return j;
}
