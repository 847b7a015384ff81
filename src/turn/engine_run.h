// engine_run: answers one agent's turn with one engine. The native kinds ("openai", "kestrova",
// "anthropic" and every provider preset) go to the native loop with the back end built from the settings;
// "claude-code" and "codex" go to their command-line programs.
#pragma once

#include <string>
#include <string_view>

#include "app/app_core.h"
#include "models/native_engine.h"
#include "runs/run_context.h"
#include "storage/agents_store.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"

// The back end of a native engine id, or its readiness error ("SIGN_IN_REQUIRED" 401,
// "API_KEY_REQUIRED" 400, or the provider resolution's error).
[[nodiscard]] Result<NativeEngineConfig> native_engine_config(AppCore& core, std::string_view engine_id,
                                                              const AppConfig& settings);

// Runs the session view's engine for the prompt; the reply text or the engine's error. No retry here.
[[nodiscard]] Result<std::string> engine_run(AppCore& core, const RunContext& ctx, const Session& session,
                                             const AppConfig& settings, const Agent& agent, std::string_view prompt);
