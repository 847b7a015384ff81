// Rows of the task monitor: one record per run and its periodic samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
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

struct AgentTaskSample {
  std::string task_id;
  std::int64_t at = 0;
  std::string status;
  std::int64_t tool_count = 0;
  std::int64_t error_count = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::string> step;
  bool operator==(const AgentTaskSample&) const = default;
};

// The column list in which tasks are selected and inserted.
extern const char* const kAgentTaskColumns;

// Reads one row selected with kAgentTaskColumns.
[[nodiscard]] Result<AgentTask> agent_task_from_row(Stmt& row);
// Insert, or on a known id update everything but agent, session, origin, start and predecessor.
[[nodiscard]] Result<void> agent_task_upsert(Db& db, const AgentTask& task);
// Insert or replace the sample (task, at) with the task's status, counters and last step.
[[nodiscard]] Result<void> agent_task_sample_insert(Db& db, const AgentTask& task, std::int64_t at);
// Both of the above in one transaction: one write to the disk, and the sample only with the task.
[[nodiscard]] Result<void> agent_task_write(Db& db, const AgentTask& task, std::int64_t at);
// The same two statements through a guard the caller holds, inside the caller's transaction.
[[nodiscard]] Result<void> agent_task_write(DbGuard& conn, const AgentTask& task, std::int64_t at);

// Marks the ended task as failed with the note (a reply of its run that could not be delivered, say), so
// that the task monitor shows it; true when there was such a task.
[[nodiscard]] Result<bool> db_agent_task_failure_note(Db& db, std::string_view task_id, std::string_view note);
// Replaces the ended task's note with `to` while it is still `from` (none matching no note); true when it
// did. A note written meanwhile by someone else stays.
[[nodiscard]] Result<bool> db_agent_task_note_swap(Db& db, std::string_view task_id,
                                                   std::optional<std::string_view> from,
                                                   std::optional<std::string_view> to);

// Tasks that started no later than `to` and have not ended or ended at or after `from`, latest start
// first, at most `limit`.
[[nodiscard]] Result<std::vector<AgentTask>> db_agent_tasks_window(Db& db, std::int64_t from, std::int64_t to,
                                                                   std::int64_t limit);
// How many task rows the session has.
[[nodiscard]] Result<std::int64_t> db_agent_tasks_count_for_session(Db& db, std::string_view session_id);
[[nodiscard]] Result<std::optional<AgentTask>> db_agent_task_get(Db& db, std::string_view id);
// Every sample of the task, oldest first.
[[nodiscard]] Result<std::vector<AgentTaskSample>> db_agent_task_samples(Db& db, std::string_view id);
// Deletes samples taken before `samples_before`, then (only if that worked) tasks that ended before
// `tasks_before` together with their samples; both under one hold of the database lock.
[[nodiscard]] Result<void> db_agent_tasks_prune(Db& db, std::int64_t samples_before, std::int64_t tasks_before);

OrderedJson agent_task_json(const AgentTask& task);
OrderedJson agent_task_sample_json(const AgentTaskSample& sample);
