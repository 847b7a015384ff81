// The command-line engines (Claude Code and Codex) as the engine dispatch and the fallback see them:
// whether the program can be used, and one run of it for a turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "runs/run_context.h"
#include "storage/agents_store.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"

// True for "claude-code" and "codex", compared byte for byte.
bool cli_engine_id(std::string_view engine_id);
// Whether the engine's program is found.
bool cli_engine_ready(std::string_view engine_id, const AppConfig& settings);
// The conversation text sent to the program: the prompt alone, or the history lines before it (the last
// stored message left out; with a resumed conversation only what came after this agent's last reply).
// Another agent whose record cannot be read is named "Another agent".
std::string cli_context_text(AppCore& core, const Session& session, const Agent& agent,
                             const std::vector<StoredMessage>& messages, std::string_view prompt);
// Runs the session's command-line engine for the prompt: the reply text, or the engine's error
// ("CLAUDE_NOT_INSTALLED" or "CODEX_NOT_INSTALLED" 424 when its program is missing).
[[nodiscard]] Result<std::string> cli_engine_run(AppCore& core, const RunContext& ctx, const Session& session,
                                                 const AppConfig& settings, const Agent& agent, std::string_view prompt);
