// Commands that list, create, change, delete, read and search the sessions.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "agents/agents.h"
#include "desktop/commands.h"
#include "desktop/session_rules.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/task.h"
#include "platform/text.h"
#include "runs/run_registry.h"
#include "storage/config_rules.h"
#include "storage/schema.h"
#include "storage/sessions_store.h"
#include "storage/settings_store.h"

namespace {
constexpr std::int64_t kSessionsListLimit = 300;
constexpr std::int64_t kSearchLimit = 50;
constexpr std::size_t kTitleMaxChars = 120;

// The `input` of session_create and session_update: six optional texts, absent or null when not given.
struct SessionInput {
  std::optional<std::string> agent_id, engine, workdir, model, permission_mode, title;
};

std::expected<SessionInput, std::string> session_input_from_value(const Json& value) {
  static constexpr const char* kKeys[] = {"agentId", "engine", "workdir", "model", "permissionMode", "title"};
  SessionInput input;
  std::optional<std::string>* fields[] = {&input.agent_id, &input.engine,          &input.workdir,
                                          &input.model,    &input.permission_mode, &input.title};
  TRY(record_fields_read(value, kKeys, "struct SessionInput",
                         [&](std::size_t i, const Json& v) { return arg_read_into(v, *fields[i]); }));
  return input;
}

std::expected<SessionInput, OrderedJson> input_arg(const Args& args) {
  const Json* raw = TRY(args.raw("input"));
  auto input = session_input_from_value(*raw);
  if (!input) return std::unexpected(args.refusal("input", input.error()));
  return std::move(*input);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

Result<Session> session_update_apply(AppCore& core, std::string_view id, const SessionInput& input) {
  const AppConfig config = TRY(config_load(*core.db));
  std::optional<Session> found = TRY(db_session_get(*core.db, id));
  if (!found) return fail("NOT_FOUND", "Session not found", 404);
  if (contains(runs_running_list(core), id)) return fail("BUSY", "Stop the running task first", 409);
  Session session = std::move(*found);
  if (input.title) {
    const std::string_view title = trim(*input.title);
    if (!title.empty()) session.title = truncate_chars(title, kTitleMaxChars);
  }
  if (input.engine) {
    if (!engine_id_known(*input.engine)) return fail("VALIDATION_ERROR", "Unknown engine", 400);
    if (*input.engine != session.engine) session.external_id.reset();
    session.engine = *input.engine;
  }
  if (input.workdir) session.workdir = TRY(workdir_check(input.workdir));
  if (input.agent_id) session.agent_id = TRY(agent_resolve(*core.db, input.agent_id)).id;
  if (input.model) session.model = model_rule(input.model);
  if (input.permission_mode) session.permission_mode = permission_mode_rule(*input.permission_mode, config.permission_mode);
  session.updated_at = now_ms();
  TRY(db_session_update(*core.db, session));
  return session;
}

Result<Session> session_create_new(AppCore& core, const SessionInput& input) {
  const AppConfig config = TRY(config_load(*core.db));
  const Agent agent = TRY(agent_resolve(*core.db, input.agent_id));
  const std::int64_t now = now_ms();
  auto workdir = workdir_check(input.workdir);
  Session session{
      .id = uuid_v4(),
      .title = input.title ? *input.title : "New session",
      .engine = agent.priority.empty() ? config.default_engine : agent.priority.front(),
      .model = model_rule(input.model),
      .workdir = workdir ? std::move(*workdir) : std::nullopt,  // an unusable folder gives no folder
      .origin = "desktop",
      .permission_mode = agent.permission_mode,
      .created_at = now,
      .updated_at = now,
      .agent_id = agent.id,
  };
  TRY(db_session_insert(*core.db, session));
  return session;
}

// Removes the session's messages, then the session, under one hold of the lock. The engine state goes
// with the session by the schema's cascade; the monitor's task records stay.
Result<void> session_rows_delete(Db& db, std::string_view id) {
  auto conn = TRY(db_lock(db));
  for (const char* sql : {"DELETE FROM messages WHERE session_id = ?1", "DELETE FROM sessions WHERE id = ?1"}) {
    auto stmt = TRY(Stmt::prepare(conn, sql));
    stmt.bind(1, id);
    TRY(stmt.run());
  }
  return {};
}

// The tag of a list: a 64-bit FNV-1a digest of its text and the text's length, in hex. Any change of a
// message changes it but for a chance of one in 2^64, and the list is the user's own stored data.
std::string messages_tag(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return fmt::format("{:016x}-{:x}", h, text.size());
}

// One purge at a time for each database: deletions made while one runs are taken by one more pass after it,
// instead of several rewrites of the index stacking up behind each other.
struct PurgeQueue {
  std::mutex mu;
  std::set<Db*> running, again;  // guarded by mu
};
PurgeQueue& purge_queue() {
  static auto* queue = new PurgeQueue();  // never destroyed: a purge may still run as the program ends
  return *queue;
}

void deleted_purge_start(const AppCoreRef& core) {
  PurgeQueue& queue = purge_queue();
  Db* const db = core->db.get();
  {
    std::lock_guard hold(queue.mu);
    if (!queue.running.insert(db).second) {
      queue.again.insert(db);
      return;
    }
  }
  auto work = [core, db] {
    PurgeQueue& queue = purge_queue();
    for (;;) {
      (void)db_deleted_purge(*db);
      std::lock_guard hold(queue.mu);
      if (queue.again.erase(db) == 0) {
        queue.running.erase(db);
        return;
      }
    }
  };
  if (!task_spawn("deleted-purge", work)) work();
}

Outcome session_outcome(Result<Session> session) {
  if (!session) return error_outcome(std::move(session).error());
  return session_json(*session);
}
}  // namespace

Outcome cmd_sessions_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return list_outcome(db_sessions_list(*core->db, kSessionsListLimit), session_json);
}

Outcome cmd_session_create(const Args& args) {
  AppCoreRef core = TRY(args.core());
  SessionInput input = TRY(input_arg(args));
  return session_outcome(session_create_new(*core, input));
}

Outcome cmd_session_update(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  SessionInput input = TRY(input_arg(args));
  return session_outcome(session_update_apply(*core, id, input));
}

Outcome cmd_session_delete(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  runs_cancel(*core, id);
  Result<void> deleted = session_rows_delete(*core->db, id);
  // Its words leave the search index and the log too, in the background and in small steps: the index's
  // rewrite takes a while on a long history.
  if (deleted) deleted_purge_start(core);
  return outcome_from(std::move(deleted));
}

// The page keeps the conversations it has read. Reading one again it names, as `known`, the tag of the
// answer it holds; the answer is then {"tag", "messages"}, with null messages when the list is still the
// one it holds, so that switching back to an unchanged conversation neither carries nor parses its
// whole history again. Without `known` the answer is the list itself.
Outcome cmd_session_messages(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  const std::optional<std::string> known = TRY(args.optional<std::string>("known"));
  Result<std::string> list = db_messages_list_json(*core->db, id);
  if (!list) return error_outcome(std::move(list).error());
  if (!known) return json_raw(*list);
  const std::string tag = messages_tag(*list);
  OrderedJson answer = OrderedJson::object();
  answer["tag"] = tag;
  answer["messages"] = tag == *known ? OrderedJson(nullptr) : json_raw(*list);
  return answer;
}

Outcome cmd_session_search(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string query = TRY(args.required<std::string>("query"));
  return list_outcome(db_messages_search(*core->db, query, kSearchLimit), message_search_hit_json);
}
