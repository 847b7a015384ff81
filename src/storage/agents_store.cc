/*
 * Reads and writes the agents, memories and agent_engine_state tables, and turns agents and
 * memories into JSON. Each db_ function takes the connection through db_lock, prepares one
 * statement on it, binds the values and runs it, and TRY hands the first failure back to the
 * caller. Selected rows pass through a reader that picks columns by position, so the column list
 * in the SQL and the indexes in the reader have to change together. The JSON functions work on the
 * structs alone and need no connection.
 */
#include "storage/agents_store.h"

#include <fmt/format.h>

#include "platform/clock.h"

// The order is a contract: agent_from_row reads these eleven columns as 0 to 10, and
// db_agent_upsert binds them as ?1 to ?11. A column put in the middle shifts every later index in
// both places.
const char* const kAgentColumns =
    "id, name, description, instructions, color, priority, permission_mode, workdir, sort, created_at, "
    "updated_at";

namespace {
// One column that cannot be read as its type fails the whole row, and with it the call that wanted
// the row.
Result<Agent> agent_from_row(Stmt& row) {
  Agent a;
  a.id = TRY(row.text(0));
  a.name = TRY(row.text(1));
  a.description = TRY(row.text(2));
  a.instructions = TRY(row.text(3));
  a.color = TRY(row.text(4));
  // The list is kept as JSON text. Text that is not a list of strings reads as an empty list, so a
  // damaged value here does not fail the row.
  a.priority = string_list_from_json_text(TRY(row.text(5)));
  a.permission_mode = TRY(row.text(6));
  a.workdir = TRY(row.opt_text(7));
  a.sort = TRY(row.integer(8));
  a.created_at = TRY(row.integer(9));
  a.updated_at = TRY(row.integer(10));
  return a;
}

// The indexes follow the SELECT in db_memories_list, which leaves out created_at.
Result<MemoryRecord> memory_from_row(Stmt& row) {
  MemoryRecord m;
  m.id = TRY(row.integer(0));
  m.target = TRY(row.text(1));
  m.content = TRY(row.text(2));
  m.updated_at = TRY(row.integer(3));
  return m;
}
}  // namespace

// An unknown id is a success holding nullopt; an error means that the lock, the statement or the
// row reader failed.
Result<std::optional<Agent>> db_agent_get(Db& db, std::string_view id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, fmt::format("SELECT {} FROM agents WHERE id = ?1", kAgentColumns)));
  stmt.bind(1, id);
  return row_first(stmt, &agent_from_row);
}

Result<std::vector<Agent>> db_agents_list(Db& db) {
  auto conn = TRY(db_lock(db));
  auto stmt =
      TRY(Stmt::prepare(conn, fmt::format("SELECT {} FROM agents ORDER BY sort, created_at", kAgentColumns)));
  return rows_collect(stmt, &agent_from_row);
}

// created_at is bound for the insert but missing from the update list. An agent first stored with
// created_at 100 and saved again with 999 keeps 100.
Result<void> db_agent_upsert(Db& db, const Agent& a) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn,
      fmt::format(
          "INSERT INTO agents({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description,\n"
          "instructions = excluded.instructions, color = excluded.color, priority = excluded.priority,\n"
          "permission_mode = excluded.permission_mode, workdir = excluded.workdir, sort = excluded.sort,\n"
          "updated_at = excluded.updated_at",
          kAgentColumns)));
  // Parameters count from 1 while row columns count from 0, so sort is ?9 here and column 8 in
  // agent_from_row.
  stmt.bind(1, a.id).bind(2, a.name).bind(3, a.description).bind(4, a.instructions).bind(5, a.color);
  stmt.bind(6, string_list_to_json_text(a.priority)).bind(7, a.permission_mode).bind(8, a.workdir);
  stmt.bind(9, a.sort).bind(10, a.created_at).bind(11, a.updated_at);
  return stmt.run();
}

Result<std::vector<MemoryRecord>> db_memories_list(Db& db) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(
      Stmt::prepare(conn, "SELECT id, target, content, updated_at FROM memories ORDER BY updated_at DESC"));
  return rows_collect(stmt, &memory_from_row);
}

Result<MemoryRecord> db_memory_insert(Db& db, std::string_view target, std::string_view content) {
  // The lock covers the read of the new row id, so the id belongs to this insert.
  auto conn = TRY(db_lock(db));
  const std::int64_t now = now_ms();
  auto stmt = TRY(Stmt::prepare(
      conn, "INSERT INTO memories(target, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)"));
  // The statement uses ?3 twice, so a new memory starts with equal created_at and updated_at.
  stmt.bind(1, target).bind(2, content).bind(3, now);
  TRY(stmt.run());
  // Built from the arguments and the same clock reading that was bound, which saves a second
  // query.
  return MemoryRecord{db_last_insert_rowid(conn), std::string(target), std::string(content), now};
}

// False means that no memory has this id. A change also renews updated_at, which moves the memory
// to the front of db_memories_list.
Result<bool> db_memory_update(Db& db, std::int64_t id, std::string_view content) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "UPDATE memories SET content = ?2, updated_at = ?3 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, content).bind(3, now_ms());
  return run_changed(conn, stmt);
}

Result<bool> db_memory_delete(Db& db, std::int64_t id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "DELETE FROM memories WHERE id = ?1"));
  stmt.bind(1, id);
  return run_changed(conn, stmt);
}

// Session, agent and engine together form the key, so a second call with the same three replaces
// external_id instead of adding a row.
Result<void> db_engine_state_upsert(Db& db, std::string_view session_id, std::string_view agent_id,
                                    std::string_view engine, std::string_view external_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn,
                                "INSERT INTO agent_engine_state(session_id, agent_id, engine, external_id) "
                                "VALUES (?1, ?2, ?3, ?4)\n"
                                "ON CONFLICT(session_id, agent_id, engine) DO UPDATE SET external_id = "
                                "excluded.external_id"));
  stmt.bind(1, session_id).bind(2, agent_id).bind(3, engine).bind(4, external_id);
  return stmt.run();
}

OrderedJson agent_json(const Agent& a) {
  OrderedJson j = OrderedJson::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["description"] = a.description;
  j["instructions"] = a.instructions;
  j["color"] = a.color;
  j["priority"] = a.priority;
  j["permissionMode"] = a.permission_mode;
  // An absent workdir is written as null, so the key is present either way.
  j["workdir"] = nullable_json(a.workdir);
  j["sort"] = a.sort;
  j["createdAt"] = a.created_at;
  j["updatedAt"] = a.updated_at;
  return j;
}

OrderedJson memory_record_json(const MemoryRecord& m) {
  OrderedJson j = OrderedJson::object();
  j["id"] = m.id;
  j["target"] = m.target;
  j["content"] = m.content;
  j["updatedAt"] = m.updated_at;
  return j;
}
