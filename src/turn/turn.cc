#include "turn/turn.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/agents.h"
#include "agents/role_prompt.h"
#include "cloud/account_seam.h"
#include "models/history.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/text.h"
#include "runs/agent_event.h"
#include "runs/live_tasks.h"
#include "runs/monitor_labels.h"
#include "runs/run_registry.h"
#include "storage/db_room.h"
#include "storage/secret_store.h"
#include "storage/sessions_store.h"
#include "storage/settings_store.h"
#include "turn/engine_attempts.h"

namespace {
constexpr std::size_t kTitleChars = 60;
constexpr std::string_view kAnswerWaitsForRoom =
    "The disk is full: the answer waits in memory and is saved as soon as there is room. Keep Corvane open "
    "until then.";
constexpr std::string_view kDiskFull = "database or disk is full";

struct TurnStart {
  std::string text;  // trimmed
  Session session;
  std::vector<Agent> agents;  // the turn's agents, in the user's order, without repeats
};

Result<TurnStart> turn_validate(AppCore& core, std::string_view session_id, std::string_view raw_text,
                                const std::vector<std::string>& agent_ids) {
  const std::string_view text = trim(raw_text);
  if (text.empty()) return fail("VALIDATION_ERROR", "Message is empty", 400);
  if (char_count(text) > kMessageMaxChars)
    return fail("VALIDATION_ERROR", "Message is too long (max 100,000 characters)", 400);
  std::optional<Session> session = TRY(db_session_get(*core.db, session_id));
  if (!session) return fail("NOT_FOUND", "Session not found", 404);
  std::vector<Agent> agents;
  for (const std::string& id : agent_ids) {
    std::optional<Agent> agent = TRY(db_agent_get(*core.db, id));
    if (agent && std::ranges::find(agents, agent->id, &Agent::id) == agents.end()) agents.push_back(std::move(*agent));
  }
  if (agents.empty()) agents.push_back(TRY(agent_resolve(*core.db, session->agent_id)));
  return TurnStart{std::string(text), std::move(*session), std::move(agents)};
}

std::string task_title(const Session& session, std::string_view text) {
  if (session.origin != "cron") return session_title_from_text(text);
  std::string_view title = session.title;
  constexpr std::string_view kClock = "⏰";
  while (title.starts_with(kClock)) title.remove_prefix(kClock.size());
  return std::string(trim(title));
}

// One turn after its registration. An outer error is a storage failure that ends the turn at once; the
// inner result is the last agent's.
struct Turn {
  AppCoreRef core;
  TurnStart start;
  AppConfig config;
  RunContext base;
  std::string title;
  std::vector<Agent> conversation_agents;
  std::optional<std::string> previous_task;
  // The first agent's task, opened with the user's message; the agent's run takes it over.
  std::optional<AgentTask> opened_task;
  TurnWrite with_message;
  TurnWrite before_message;
  std::optional<std::int64_t> user_row_id;  // the row of the user's message, once stored

  void emit(AgentEvent event) { agent_event_emit(*core, base, std::move(event)); }
  AgentTask task_new(const Agent& agent) const;
  Result<void> session_prepare();
  Result<void> conversation_agents_collect();
  Result<Result<std::string>> agent_run(const Agent& agent);
  // Tries a write the disk refused again after a pause until it goes in; the disk's error when the
  // application ends or the run is stopped first.
  Result<void> written_when_room(const std::function<Result<void>()>& write);
  Result<Result<std::string>> agents_run();
};

Result<void> Turn::session_prepare() {
  Session& session = start.session;
  // The first message of a session names it (a session without messages has no highest id); a chat's
  // session keeps the name of its chat.
  const bool chat_session = session.origin_key && session.origin_key->starts_with("agent:main:");
  if (!chat_session && TRY(db_message_max_id(*core->db, session.id)) == 0)
    session.title = session_title_from_text(start.text);
  if (!session.agent_id) session.agent_id = start.agents.front().id;
  session.updated_at = now_ms();
  // The session's change, the user's message and the first agent's task reach the disk in one write. A
  // task the session still has from an earlier run is ended first, as opening a task does.
  AgentTask task = task_new(start.agents.front());
  monitor_task_finish(*core, session.id, "done");
  {
    auto conn = TRY(db_lock(*core->db));
    DbTransaction transaction = TRY(DbTransaction::begin(conn));
    TRY(db_session_update(conn, session));
    if (before_message) before_message(conn);
    user_row_id = TRY(db_message_insert(conn, session.id, "user", start.text, std::nullopt)).id;
    // The task's row is the monitor's: a failure to write it does not stop the turn.
    (void)agent_task_write(conn, task, task.started_at);
    if (with_message) with_message(conn);
    TRY(transaction.commit());
  }
  live_task_enter(*core, task);
  opened_task = std::move(task);
  return {};
}

AgentTask Turn::task_new(const Agent& agent) const {
  const std::int64_t now = now_ms();
  return AgentTask{.id = uuid_v4(),
                   .agent_id = agent.id,
                   .session_id = start.session.id,
                   .title = title,
                   .origin = start.session.origin,
                   .status = "running",
                   .started_at = now,
                   .updated_at = now,
                   .after_task_id = previous_task};
}

// The agents that wrote messages of the session, in order of their first message.
Result<std::vector<std::string>> message_agent_ids(Db& db, std::string_view session_id) {
  auto conn = TRY(db_lock(db));
  // Steps from one agent id to the next along the session's agent index, then orders the few found by
  // their first message: a seek per agent, however long the session.
  auto stmt = TRY(Stmt::prepare(
      conn,
      "WITH RECURSIVE found(agent_id) AS ("
      " SELECT (SELECT MIN(agent_id) FROM messages WHERE session_id = ?1 AND agent_id IS NOT NULL)"
      " UNION ALL"
      " SELECT (SELECT MIN(agent_id) FROM messages WHERE session_id = ?1 AND agent_id > found.agent_id)"
      " FROM found WHERE found.agent_id IS NOT NULL)"
      " SELECT agent_id FROM found WHERE agent_id IS NOT NULL"
      " ORDER BY (SELECT MIN(id) FROM messages WHERE session_id = ?1 AND agent_id = found.agent_id)"));
  stmt.bind(1, session_id);
  std::vector<std::string> ids;
  while (TRY(stmt.step())) ids.push_back(TRY(stmt.text(0)));
  return ids;
}

Result<void> Turn::conversation_agents_collect() {
  conversation_agents = start.agents;
  for (const std::string& id : TRY(message_agent_ids(*core->db, start.session.id))) {
    if (std::ranges::find(conversation_agents, id, &Agent::id) != conversation_agents.end()) continue;
    std::optional<Agent> agent = TRY(db_agent_get(*core->db, id));
    if (agent) conversation_agents.push_back(std::move(*agent));
  }
  return {};
}

Result<void> rows_stamp(DbGuard& conn, std::string_view session_id, std::int64_t bound, std::string_view agent_id) {
  auto stmt = TRY(Stmt::prepare(conn,
                                "UPDATE messages SET agent_id = ?3 WHERE session_id = ?1 AND id > ?2 AND role != "
                                "'user' AND agent_id IS NULL"));
  stmt.bind(1, session_id).bind(2, bound).bind(3, agent_id);
  return stmt.run();
}

std::string_view final_status(const Result<std::string>& result) {
  if (result) return "done";
  return result.error().code == "CANCELLED" ? "cancelled" : "error";
}

Result<void> Turn::written_when_room(const std::function<Result<void>()>& write) {
  // The answer that the engines gave (and whatever its tools did) is kept in memory rather than lost: the
  // session stays running, so that nothing else is answered in it before this answer is on the disk.
  emit(AgentEvent{NoticeEvent{"DISK_FULL", std::string(kAnswerWaitsForRoom)}});
  fmt::print(stderr, "turn: the disk is full; the answer of session {} waits in memory for room\n", start.session.id);
  for (;;) {
    if (core->background.wait_for(db_room_retry_pause()) || base.cancel.cancelled())
      return fail_internal(std::string(kDiskFull));
    Result<void> written = write();
    if (written || !db_error_full(written.error())) return written;
  }
}

Result<Result<std::string>> Turn::agent_run(const Agent& agent) {
  Session& session = start.session;
  AgentTask task;
  if (opened_task) {
    task = std::move(*opened_task);
    opened_task.reset();
  } else {
    task = task_new(agent);
    live_task_open(*core, task);
  }
  emit(AgentEvent{SpeakerEvent{agent.id, agent.name}});
  std::vector<Agent> others;
  for (const Agent& other : conversation_agents)
    if (other.id != agent.id) others.push_back(other);
  const std::int64_t bound = TRY(db_message_max_id(*core->db, session.id));

  AppConfig settings = config;
  settings.soul = role_prompt_build(core->workspace_dir, config, agent, others);
  AgentWorkdir workdir = workdir_resolve(core->workspace_dir, session, agent, base);
  auto final_row = std::make_shared<std::optional<FinalRow>>();
  workdir.ctx.final_row = final_row;
  Result<std::string> result =
      engine_attempts_run(*core, session, agent, settings, workdir.ctx, workdir.chosen, start.text);

  if (!result) {
    const CommandError& error = result.error();
    if (error.code != "CANCELLED") {
      const std::string content = secret_values_redact(fmt::format("{}: {}", agent.name, error.message));
      (void)db_message_insert(*core->db, session.id, "notice", content,
                              Json{{"code", error.code ? Json(*error.code) : Json(nullptr)}});
      emit(AgentEvent{NoticeEvent{error.code.value_or("ERROR"), content}});
    }
    auth_expired_check(*core, error);
  }
  previous_task = task.id;
  // The engine's last answer, the closed task and the agent's mark on the rows it wrote reach the disk in
  // one write.
  std::optional<AgentTask> closed = live_task_close(*core, session.id, final_status(result));
  const std::optional<FinalRow>& last = *final_row;
  auto write = [&]() -> Result<void> {
    auto conn = TRY(db_lock(*core->db));
    DbTransaction transaction = TRY(DbTransaction::begin(conn));
    if (last) TRY(db_message_insert(conn, session.id, last->role, last->content, last->payload));
    if (closed) (void)agent_task_write(conn, *closed, closed->updated_at);
    TRY(rows_stamp(conn, session.id, bound, agent.id));
    return transaction.commit();
  };
  Result<void> written = write();
  if (!written && db_error_full(written.error())) written = written_when_room(write);
  if (!written) {
    // The answer and the closed task are still written on their own, so that neither is lost nor does
    // the task stay "running" after the failure.
    if (last) (void)db_message_insert(*core->db, session.id, last->role, last->content, last->payload);
    if (closed) (void)agent_task_write(*core->db, *closed, closed->updated_at);
    return std::unexpected(written.error());
  }
  return result;
}

Result<Result<std::string>> Turn::agents_run() {
  Result<std::string> last = fail("CANCELLED", "Stopped", 499);
  for (const Agent& agent : start.agents) {
    if (base.cancel.cancelled()) {
      last = fail("CANCELLED", "Stopped", 499);
      break;
    }
    last = TRY(agent_run(agent));
    if (!last && last.error().code == "CANCELLED") break;
  }
  // A stop that came before the first agent ran leaves the task opened with the message: it ends here.
  if (opened_task) {
    monitor_task_finish(*core, start.session.id, final_status(last));
    opened_task.reset();
  }
  return last;
}

// Steps 6 to 10 of the turn: an outer error is a storage failure, the inner result the last agent's.
Result<Result<std::string>> turn_steps(Turn& turn) {
  TRY(turn.session_prepare());
  const std::vector<std::string>& priority = turn.start.agents.front().priority;
  turn.emit(AgentEvent{StartedEvent{priority.empty() ? std::string() : priority.front(), std::nullopt}});
  TRY(turn.conversation_agents_collect());
  return turn.agents_run();
}

// A fault inside a step (a reader that throws on an unexpected line, say) ends the turn as a storage
// failure does, so that the run still sends "finished" and closes its task instead of staying "running".
Result<Result<std::string>> turn_steps_caught(Turn& turn) {
  try {
    return turn_steps(turn);
  } catch (const std::exception& e) {
    return fail_internal(e.what());
  } catch (...) {
    return fail_internal("unexpected failure");
  }
}
}  // namespace

Result<void> run_turn_check(AppCore& core, std::string_view session_id, std::string_view text,
                            const std::vector<std::string>& agent_ids) {
  TRY(turn_validate(core, session_id, text, agent_ids));
  return {};
}

Result<std::string> run_turn(const AppCoreRef& core, std::string_view session_id, std::string_view text,
                             const std::vector<std::string>& agent_ids, std::shared_ptr<const EventSink> event_sink,
                             bool interactive, std::optional<RunGuard> reserved, TurnWrite with_message,
                             TurnWrite before_message) {
  TurnStart start = TRY(turn_validate(*core, session_id, text, agent_ids));
  AppConfig config = TRY(config_load(*core->db));
  std::optional<RunGuard> guard = std::move(reserved);
  if (!guard) guard.emplace(TRY(run_register(core, start.session.id)));

  RunContext base{.session_id = start.session.id,
                  .permission_mode = start.session.permission_mode,
                  .workdir = std::nullopt,
                  .cancel = guard->cancel(),
                  .event_sink = std::move(event_sink),
                  .mcp_tools = nullptr,
                  .interactive = interactive};
  std::string title = task_title(start.session, start.text);
  Turn turn{core, std::move(start), std::move(config), std::move(base), std::move(title), {}, {}, {}, std::move(with_message),
            std::move(before_message)};

  Result<Result<std::string>> steps = turn_steps_caught(turn);
  Result<std::string> result = steps ? std::move(*steps) : Result<std::string>(std::unexpected(steps.error()));
  if (!steps) {
    // A storage failure ends the turn: its task is closed and the user is told, so nothing stays running.
    monitor_task_finish(*core, turn.start.session.id, "error");
    const CommandError& error = steps.error();
    turn.emit(AgentEvent{NoticeEvent{error.code.value_or("ERROR"), error.message}});
  }
  const std::string_view status = final_status(result);
  if (status == "cancelled" && turn.user_row_id) {
    // Only the user's Stop cancels a run. The message stays in the conversation with this mark after it,
    // so that the next message is not taken as a request to carry the stopped one out after all.
    (void)db_message_stopped_mark(*core->db, turn.start.session.id, *turn.user_row_id);
  }
  turn.emit(AgentEvent{FinishedEvent{std::string(status), result ? *result : std::string()}});
  guard->release();
  return result;
}

std::string session_title_from_text(std::string_view text) {
  std::string title = text_truncate_ellipsis(text, kTitleChars);
  return title.empty() ? "New session" : title;
}
