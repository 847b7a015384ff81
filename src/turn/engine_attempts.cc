/*
 * Answers one turn with the first of an agent's engines that can. engine_attempts_run walks the
 * priority list, asks engine_ready_check about each id, and hands a copy of the session fitted to
 * that engine to engine_run. After a failure it counts the messages stored since the attempt began
 * to decide whether the next engine may try. Skips and failures collect in one list of reasons,
 * which feeds both the fallback notice and the final error.
 */
#include "turn/engine_attempts.h"

#include <fmt/format.h>

#include "cli_engines/cli_engines.h"
#include "cloud/account_seam.h"
#include "models/native_engine.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "runs/agent_event.h"
#include "storage/secret_store.h"
#include "turn/engine_run.h"

namespace {
std::string joined(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& reason : reasons) {
    if (!out.empty()) out += "; ";
    out += reason;
  }
  return out;
}

// The id under which this engine last knew this agent's conversation in this session. Each
// combination of the three has its own row, so one engine is not handed another's id. No row gives
// an empty optional, not an error.
Result<std::optional<std::string>> resume_id_get(Db& db, std::string_view session_id, std::string_view agent_id,
                                                 std::string_view engine) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, "SELECT external_id FROM agent_engine_state WHERE session_id = ?1 AND agent_id = ?2 AND engine = ?3"));
  stmt.bind(1, session_id).bind(2, agent_id).bind(3, engine);
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.text(0)));
}

// Rows that an attempt stored after its bound, other than notices and the user's message.
Result<std::int64_t> replies_since(Db& db, std::string_view session_id, std::int64_t bound) {
  auto conn = TRY(db_lock(db));
  // Depends on newer messages having larger ids. With a bound of 41, a notice 42 and an assistant
  // message 43 give a count of 1.
  auto stmt = TRY(Stmt::prepare(
      conn, "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND id > ?2 AND role NOT IN ('notice', 'user')"));
  stmt.bind(1, session_id).bind(2, bound);
  return row_integer(stmt);
}

// Sends the notice as an event and stores it in the session, giving for example "Ada is using
// codex (claude-code: Claude Code is not installed)". The result of storing is dropped on purpose,
// so a failed insert does not stop the turn.
void fallback_notice(AppCore& core, const RunContext& ctx, const Session& session, const Agent& agent,
                     std::string_view engine_id, const std::vector<std::string>& reasons) {
  const std::string message = fmt::format("{} is using {} ({})", agent.name, engine_id, joined(reasons));
  agent_event_emit(core, ctx, AgentEvent{NoticeEvent{"ENGINE_FALLBACK", message}});
  (void)db_message_insert(*core.db, session.id, "notice", message, Json{{"code", "ENGINE_FALLBACK"}});
}

// Without a line break, find gives npos and the whole text is kept. It keeps a long engine error
// from filling the joined reasons.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }
}  // namespace

std::optional<std::string> engine_ready_check(AppCore& core, const AppConfig& settings, std::string_view engine_id) {
  if (engine_id == "claude-code")
    return cli_engine_ready(engine_id, settings) ? std::nullopt : std::optional<std::string>("Claude Code is not installed");
  if (engine_id == "codex")
    return cli_engine_ready(engine_id, settings) ? std::nullopt : std::optional<std::string>("Codex is not installed");
  if (engine_id == "kestrova")
    return auth_user_get(core) ? std::nullopt : std::optional<std::string>("not signed in to Kestrova");
  if (engine_id == "anthropic")
    return secret_store_has("anthropic-api-key") ? std::nullopt : std::optional<std::string>("no Anthropic API key");
  if (engine_id == "openai") {
    // Blank text counts as unset. No key is asked for, since the back end can also be built
    // without one.
    if (!trim(settings.openai.model).empty() && !trim(settings.openai.base_url).empty()) return std::nullopt;
    return "OpenAI-compatible engine is not set up";
  }
  // Any other id is taken as a provider's, and the resolver's error text becomes the reason.
  auto resolved = native_engine_resolve(engine_id, std::nullopt, settings.providers);
  if (!resolved) return resolved.error().message;
  return std::nullopt;
}

Result<std::string> engine_attempts_run(AppCore& core, Session& session, const Agent& agent, const AppConfig& settings,
                                        const RunContext& ctx, const std::string& chosen_folder, std::string_view text) {
  std::vector<std::string> reasons;
  for (const std::string& engine_id : agent.priority) {
    if (auto reason = engine_ready_check(core, settings, engine_id)) {
      reasons.push_back(fmt::format("{}: {}", engine_id, *reason));
      continue;
    }
    // Goes out before the attempt, so an engine that then fails has been announced too. A third
    // engine's notice lists the reasons of both before it.
    if (!reasons.empty()) fallback_notice(core, ctx, session, agent, engine_id, reasons);
    // Taken right before the run, so that replies_since counts only what this attempt stores.
    const std::int64_t bound = TRY(db_message_max_id(*core.db, session.id));
    // The attempt works on a copy, so a failed engine leaves the caller's session as it was.
    Session view = session;
    view.engine = engine_id;
    view.model.reset();
    view.workdir = chosen_folder;
    view.permission_mode = agent.permission_mode;
    view.external_id = TRY(resume_id_get(*core.db, session.id, agent.id, engine_id));

    auto reply = engine_run(core, ctx, view, settings, agent, text);
    if (reply) {
      // The caller's session is changed and saved only when the answering engine differs from the
      // recorded one.
      if (session.engine != engine_id) {
        session.engine = engine_id;
        session.updated_at = now_ms();
        TRY(db_session_update(*core.db, session));
      }
      return reply;
    }
    // A cancelled turn must not start again on the next engine.
    if (reply.error().code == "CANCELLED") return reply;
    // Something of this engine's reply is already in the conversation, so another engine would add
    // a second answer to the same turn.
    if (TRY(replies_since(*core.db, session.id, bound)) > 0) return reply;
    reasons.push_back(fmt::format("{}: {}", engine_id, first_line(reply.error().message)));
  }
  // Each pass that does not return adds a reason, so an empty list here means that the priority
  // list was empty.
  if (reasons.empty())
    return fail("NO_ENGINE", "This agent has no engine. Add one in the agent's settings.", 409);
  return fail("NO_ENGINE_READY", fmt::format("No engine could answer ({})", joined(reasons)), 424);
}
