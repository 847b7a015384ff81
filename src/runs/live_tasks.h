// The task monitor's live records: one AgentTask per session that is running an agent, kept in
// AppCore::live_tasks while the agent works, changed by its events and written when it ends.
//
// The live_tasks lock is held for one map operation and never together with the database lock: records
// are copied out under the map lock and written afterwards.
#pragma once

#include <optional>
#include <string_view>

#include "app/app_core.h"
#include "runs/agent_event.h"
#include "storage/tasks_store.h"

// An entry of AppCore::live_tasks: the session's task and whether it changed since the monitor loop last
// wrote it.
struct LiveTask {
  AgentTask task;
  bool dirty = false;
};

// Enters a new task for its session: ends any task the session still has ("done"), writes the new row and
// its first sample (failures dropped), then puts it in the map with `dirty` clear.
void live_task_open(AppCore& core, const AgentTask& task);
// Puts a task whose row the caller has already written in the map with `dirty` clear, as the last step
// of live_task_open; the caller ends any earlier task of the session first.
void live_task_enter(AppCore& core, const AgentTask& task);

// Applies one event to the session's live task as the monitor's rules say; the two approval events also
// write the row and a sample at once. Nothing happens without a live task or with a poisoned lock.
void live_task_apply(AppCore& core, std::string_view session_id, const AgentEvent& event);

// Removes the session's live task, closes it with the status, writes it with a sample, and answers it;
// none when the session had no live task.
std::optional<AgentTask> monitor_task_finish(AppCore& core, std::string_view session_id, std::string_view status);
// The same without the write: the closed task is answered for the caller to write (with a sample at its
// `updated_at`) together with rows of its own.
std::optional<AgentTask> live_task_close(AppCore& core, std::string_view session_id, std::string_view status);

// A copy of the session's live task, if any (for the monitor and for tests).
std::optional<LiveTask> live_task_get(AppCore& core, std::string_view session_id);
