/*
 * Turns a provider preset id and the user's settings into a complete OpenAI-compatible back end.
 * native_engine_resolve finds the preset, then settles the model, the base URL and the key, and
 * stops at the first one it cannot settle. Nothing is sent from here.
 */
#include "models/native_engine.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "storage/secret_store.h"

std::optional<ProviderConfig> provider_config_get(const ProviderMap& providers, std::string_view id) {
  auto it = providers.find(std::string(id));
  if (it == providers.end()) return std::nullopt;
  return it->second;
}

std::string provider_base_url(const ProviderPreset& preset, const std::optional<ProviderConfig>& config) {
  // A configured base URL counts for local presets only; for the others it is ignored.
  if (config && config->base_url && preset.local) return *config->base_url;
  if (config && config->endpoint) {
    for (const ProviderEndpoint& endpoint : preset.endpoints)
      if (endpoint.name == *config->endpoint) return std::string(endpoint.base_url);
  }
  // Also reached when the configured endpoint name matches none. The preset must list at least one
  // endpoint, as front() on an empty list is undefined.
  return std::string(preset.endpoints.front().base_url);
}

Result<std::optional<std::string>> provider_api_key_get(const ProviderPreset& preset) {
  // Success with no value means that no key is needed, unlike the failure below for a missing one.
  if (preset.local) return std::optional<std::string>();
  const std::optional<std::string> name = provider_key_name(preset.id);
  std::optional<std::string> key = name ? secret_store_get(*name) : std::nullopt;
  if (!key) return fail("API_KEY_REQUIRED", "Add an API key for this provider", 400);
  return key;
}

Result<NativeEngineConfig> native_engine_resolve(std::string_view id, const std::optional<std::string>& model,
                                                 const ProviderMap& providers) {
  const ProviderPreset* preset = provider_preset_find(id);
  if (!preset) return fail("VALIDATION_ERROR", fmt::format("{} is not a native engine", id), 400);
  const std::optional<ProviderConfig> config = provider_config_get(providers, id);
  std::string chosen;
  // The first usable name wins: the caller's, the settings', the preset's default. A caller's " "
  // counts as absent.
  if (model && !trim(*model).empty()) {
    chosen = *model;
  } else if (config && !config->model.empty()) {
    chosen = config->model;
  } else if (!preset->default_model.empty()) {
    chosen = std::string(preset->default_model);
  } else {
    return fail("MODEL_REQUIRED", "Choose a model for this provider in Settings", 400);
  }
  OpenAiBackend backend{provider_base_url(*preset, config), std::move(chosen), {}, std::nullopt};
  for (const auto& [name, value] : preset->extra_headers) backend.extra_headers.emplace_back(name, value);
  // Read last, so a missing model is reported before a missing key.
  backend.api_key = TRY(provider_api_key_get(*preset));
  return NativeEngineConfig(std::move(backend));
}
