/*
 * Runs a single turn on the engine named by the session. Command-line engines are called directly;
 * for the others native_engine_config first gathers model, address and credentials from the
 * settings and the secret store, and native_run receives the result.
 */
#include "turn/engine_run.h"

#include "cli_engines/cli_engines.h"
#include "cloud/account_seam.h"
#include "models/native_run.h"
#include "storage/app_config.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"

Result<NativeEngineConfig> native_engine_config(AppCore& core, std::string_view engine_id, const AppConfig& settings) {
  if (engine_id == "openai") {
    // The address comes from the settings document, which any program of the user can rewrite: the key
    // goes only where the user saved it for.
    std::optional<std::string> key = TRY(secret_for_address("openai-api-key", settings.openai.base_url,
                                                            openai_config_default().base_url,
                                                            "The OpenAI-compatible address"));
    // The key may be absent and the back end is still built, which matches engine_ready_check
    // asking only for a model and an address.
    return NativeEngineConfig(OpenAiBackend{settings.openai.base_url, settings.openai.model, {}, std::move(key)});
  }
  if (engine_id == "kestrova") {
    if (!auth_user_get(core)) return fail("SIGN_IN_REQUIRED", "Sign in to Kestrova to use credits", 401);
    return NativeEngineConfig(KestrovaBackend{settings.kestrova_model, settings.effort});
  }
  if (engine_id == "anthropic") {
    std::optional<std::string> key = secret_store_get("anthropic-api-key");
    // Checked here as well because the key may have gone since the readiness check, and callers
    // may come without one.
    if (!key) return fail("API_KEY_REQUIRED", "Add an Anthropic API key in Settings", 400);
    return NativeEngineConfig(AnthropicBackend{std::move(*key), settings.anthropic_model, settings.effort});
  }
  return native_engine_resolve(engine_id, std::nullopt, settings.providers);
}

Result<std::string> engine_run(AppCore& core, const RunContext& ctx, const Session& session, const AppConfig& settings,
                               const Agent& agent, std::string_view prompt) {
  // Only this branch passes the prompt on; native_run is given the session but not the prompt.
  if (cli_engine_id(session.engine)) return cli_engine_run(core, ctx, session, settings, agent, prompt);
  // A configuration error returns before the engine starts, so engine_attempts_run can move on to
  // the next one.
  const NativeEngineConfig engine = TRY(native_engine_config(core, session.engine, settings));
  return native_run(engine, core, ctx, session, settings);
}
