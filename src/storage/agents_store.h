// Agents, memories and the resume ids of the command-line engines per session, agent and engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "storage/db.h"

struct Agent {
  std::string id;
  std::string name;
  std::string description;
  std::string instructions;
  std::string color;
  std::vector<std::string> priority;  // engine ids in the order the agent tries them
  std::string permission_mode = "acceptEdits";
  std::optional<std::string> workdir;
  std::int64_t sort = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Agent&) const = default;
};

struct MemoryRecord {
  std::int64_t id = 0;
  std::string target;  // "user" or "memory"
  std::string content;
  std::int64_t updated_at = 0;
  bool operator==(const MemoryRecord&) const = default;
};

extern const char* const kAgentColumns;

[[nodiscard]] Result<std::optional<Agent>> db_agent_get(Db& db, std::string_view id);
// By sort, then created_at.
[[nodiscard]] Result<std::vector<Agent>> db_agents_list(Db& db);
// Insert, or update every column but id and created_at.
[[nodiscard]] Result<void> db_agent_upsert(Db& db, const Agent& agent);

// Most recently changed first.
[[nodiscard]] Result<std::vector<MemoryRecord>> db_memories_list(Db& db);
[[nodiscard]] Result<MemoryRecord> db_memory_insert(Db& db, std::string_view target, std::string_view content);
[[nodiscard]] Result<bool> db_memory_update(Db& db, std::int64_t id, std::string_view content);
[[nodiscard]] Result<bool> db_memory_delete(Db& db, std::int64_t id);

[[nodiscard]] Result<void> db_engine_state_upsert(Db& db, std::string_view session_id, std::string_view agent_id,
                                                  std::string_view engine, std::string_view external_id);

OrderedJson agent_json(const Agent& agent);
OrderedJson memory_record_json(const MemoryRecord& memory);
