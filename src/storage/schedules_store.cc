#include "storage/schedules_store.h"

#include <fmt/format.h>

#include "platform/clock.h"

const char* const kScheduleColumns =
    "id, name, prompt, kind, interval_min, time_hhmm, weekdays, engine, workdir, deliver, enabled, "
    "last_run_at, next_run_at, last_status, created_at, agent_id";

namespace {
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
  s.enabled = TRY(row.integer(10)) != 0;
  s.last_run_at = TRY(row.opt_integer(11));
  s.next_run_at = TRY(row.opt_integer(12));
  s.last_status = TRY(row.opt_text(13));
  s.created_at = TRY(row.integer(14));
  s.agent_id = TRY(row.opt_text(15));
  return s;
}

// Both bot tables have rows of three texts and a time.
struct GatewayRow {
  std::string platform, id, text;
  std::int64_t time = 0;
};

Result<GatewayRow> gateway_row_read(Stmt& row) {
  GatewayRow r;
  r.platform = TRY(row.text(0));
  r.id = TRY(row.text(1));
  r.text = TRY(row.text(2));
  r.time = TRY(row.integer(3));
  return r;
}

// Upserts of the bot tables: the time is taken here, at the call.
Result<void> gateway_upsert(DbGuard& conn, std::string_view sql, std::string_view platform, std::string_view id,
                            std::string_view text, std::optional<std::int64_t> at) {
  auto stmt = TRY(Stmt::prepare(conn, sql));
  stmt.bind(1, platform).bind(2, id).bind(3, text).bind(4, at.value_or(now_ms()));
  return stmt.run();
}

Result<void> gateway_upsert(Db& db, std::string_view sql, std::string_view platform, std::string_view id,
                            std::string_view text, std::optional<std::int64_t> at) {
  auto conn = TRY(db_lock(db));
  return gateway_upsert(conn, sql, platform, id, text, at);
}

constexpr std::string_view kChatUpsert =
    "INSERT INTO gateway_chats(platform, chat_id, title, last_seen) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(platform, chat_id) DO UPDATE SET title = excluded.title, last_seen = excluded.last_seen";

Result<bool> gateway_count(Db& db, std::string_view sql, std::string_view platform, std::string_view id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, sql));
  stmt.bind(1, platform).bind(2, id);
  return TRY(row_integer(stmt)) > 0;
}
}  // namespace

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

Result<void> db_schedule_next_run_set(Db& db, std::string_view id, std::optional<std::int64_t> next) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "UPDATE schedules SET next_run_at = ?2 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, next);
  return stmt.run();
}

Result<void> db_schedule_run_record(Db& db, std::string_view id, std::int64_t last_run_at,
                                    std::string_view last_status) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "UPDATE schedules SET last_run_at = ?2, last_status = ?3 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, last_run_at).bind(3, last_status);
  return stmt.run();
}

Result<void> db_gateway_allow_upsert(Db& db, std::string_view platform, std::string_view user_id,
                                     std::string_view display, std::optional<std::int64_t> added_at) {
  return gateway_upsert(
      db,
      "INSERT INTO gateway_allow(platform, user_id, display, added_at) VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(platform, user_id) DO UPDATE SET display = excluded.display",
      platform, user_id, display, added_at);
}

Result<bool> db_gateway_allow_count(Db& db, std::string_view platform, std::string_view user_id) {
  return gateway_count(db, "SELECT COUNT(*) FROM gateway_allow WHERE platform = ?1 AND user_id = ?2",
                       platform, user_id);
}

Result<void> db_gateway_allow_delete(Db& db, std::string_view platform, std::string_view user_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "DELETE FROM gateway_allow WHERE platform = ?1 AND user_id = ?2"));
  stmt.bind(1, platform).bind(2, user_id);
  return stmt.run();
}

Result<std::vector<AllowedUser>> db_gateway_allow_list(Db& db, std::optional<std::string_view> platform) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn,
                                "SELECT platform, user_id, display, added_at FROM gateway_allow "
                                "WHERE (?1 IS NULL OR platform = ?1) ORDER BY added_at"));
  if (platform)
    stmt.bind(1, *platform);
  else
    stmt.bind(1, std::nullopt);
  std::vector<AllowedUser> out;
  for (GatewayRow& r : TRY(rows_collect(stmt, &gateway_row_read)))
    out.push_back({std::move(r.platform), std::move(r.id), std::move(r.text), r.time});
  return out;
}

Result<void> db_gateway_chat_upsert(Db& db, std::string_view platform, std::string_view chat_id,
                                    std::string_view title, std::optional<std::int64_t> last_seen) {
  return gateway_upsert(db, kChatUpsert, platform, chat_id, title, last_seen);
}

Result<void> db_gateway_chat_upsert(DbGuard& conn, std::string_view platform, std::string_view chat_id,
                                    std::string_view title, std::optional<std::int64_t> last_seen) {
  return gateway_upsert(conn, kChatUpsert, platform, chat_id, title, last_seen);
}

Result<bool> db_gateway_chat_count(Db& db, std::string_view platform, std::string_view chat_id) {
  return gateway_count(db, "SELECT COUNT(*) FROM gateway_chats WHERE platform = ?1 AND chat_id = ?2",
                       platform, chat_id);
}

Result<std::vector<BotChat>> db_gateway_chats_list(Db& db) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, "SELECT platform, chat_id, title, last_seen FROM gateway_chats ORDER BY last_seen DESC"));
  std::vector<BotChat> out;
  for (GatewayRow& r : TRY(rows_collect(stmt, &gateway_row_read)))
    out.push_back({std::move(r.platform), std::move(r.id), std::move(r.text), r.time});
  return out;
}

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

OrderedJson allowed_user_json(const AllowedUser& u) {
  OrderedJson j = OrderedJson::object();
  j["platform"] = u.platform;
  j["userId"] = u.user_id;
  j["display"] = u.display;
  j["addedAt"] = u.added_at;
  return j;
}

OrderedJson bot_chat_json(const BotChat& c) {
  OrderedJson j = OrderedJson::object();
  j["platform"] = c.platform;
  j["chatId"] = c.chat_id;
  j["title"] = c.title;
  j["lastSeen"] = c.last_seen;
  return j;
}
