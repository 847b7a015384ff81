// native_run: the engine that talks to a model back end itself. One call answers one agent's turn: it
// sends the conversation, shows and stores each reply, runs the tool calls the model asks for, stores
// their results and sends the conversation again, until the model ends its turn, a stop reason ends it,
// or 40 requests have been made. OpenAI-compatible back ends compact an over-long history once per run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/app_core.h"
#include "models/blocks.h"
#include "models/native_engine.h"
#include "runs/run_context.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"
#include "tools/tools.h"

inline constexpr int kNativeStepLimit = 40;
inline constexpr std::size_t kCompactionBytes = 480'001;
inline constexpr std::size_t kToolOutputShownChars = 4000;
inline constexpr const char* kSummaryPrompt =
    "You compress an agent conversation so it can continue with less context. Write a dense summary that keeps: "
    "the user's goals and constraints, decisions made, files and commands involved (with paths), results of tool "
    "calls that still matter, open problems, and the next steps. Do not invent anything. Write plain text, no "
    "preamble.";

// The run's answer: the text of the last reply that had any text (possibly empty); "CANCELLED" 499
// "Stopped" when the run's token fires; the failing step's error otherwise. Rows stored before a failure
// stay stored.
[[nodiscard]] Result<std::string> native_run(const NativeEngineConfig& engine, AppCore& core, const RunContext& ctx,
                                             const Session& session, const AppConfig& settings);

// The function that runs a tool call of a native run: tool_execute, unless a test put another in place.
using ToolExecutor = ToolOutput (*)(AppCore& core, const RunContext& ctx, const ToolCall& call);
void native_tool_executor_set(ToolExecutor executor);  // null restores tool_execute

// What the interface is shown of a tool's output: its first 4000 characters, plus the "MEDIA: " lines of
// the cut part that the shown text does not hold yet.
std::string tool_output_shown(const std::string& content);

