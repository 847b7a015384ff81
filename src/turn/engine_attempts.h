// One agent's engines tried in the order of its priority list: an engine that is not ready is skipped
// with its reason, one that fails before storing any reply hands over to the next, and the user is told
// by an "ENGINE_FALLBACK" notice whenever an engine other than the first answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "runs/run_context.h"
#include "storage/agents_store.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"

// None when the engine can be tried now, else why not ("no Anthropic API key", ...).
std::optional<std::string> engine_ready_check(AppCore& core, const AppConfig& settings, std::string_view engine_id);

// The agent's reply text, or its failure: "NO_ENGINE" 409 with an empty list, "NO_ENGINE_READY" 424
// with every reason, or the failure of an engine that had stored a reply or was cancelled. A successful
// engine other than the session's becomes the session's engine.
[[nodiscard]] Result<std::string> engine_attempts_run(AppCore& core, Session& session, const Agent& agent,
                                                      const AppConfig& settings, const RunContext& ctx,
                                                      const std::string& chosen_folder, std::string_view text);
