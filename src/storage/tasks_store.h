// Rows of the task monitor: one record per run and its periodic samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"

struct AgentTask {
  std::string id;
  std::string agent_id;
  std::string session_id;
  std::string title;
  std::string origin;
  std::string status;  // running, needs_you, done, error, cancelled, interrupted
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::int64_t updated_at = 0;
  std::vector<std::string> services;
  std::vector<std::string> steps;
  std::optional<std::string> note;
  std::optional<std::string> waiting;
  std::int64_t tool_count = 0;
  std::int64_t error_count = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::string> after_task_id;
  bool operator==(const AgentTask&) const = default;
};

// The column list in which tasks are selected and inserted.
extern const char* const kAgentTaskColumns;

// Reads one row selected with kAgentTaskColumns.
[[nodiscard]] Result<AgentTask> agent_task_from_row(Stmt& row);
// Insert, or on a known id update everything but agent, session, origin, start and predecessor.
[[nodiscard]] Result<void> agent_task_upsert(Db& db, const AgentTask& task);
// Insert or replace the sample (task, at) with the task's status, counters and last step.
[[nodiscard]] Result<void> agent_task_sample_insert(Db& db, const AgentTask& task, std::int64_t at);
