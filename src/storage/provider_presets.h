// The nine built-in OpenAI-compatible providers an agent or session can name by id as its engine.
// A constant table: no lock, no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct ProviderEndpoint {
  std::string_view name;      // "default" first; some presets list more ("coding")
  std::string_view base_url;  // no trailing "/"
};

struct ProviderPreset {
  std::string_view id;
  std::span<const ProviderEndpoint> endpoints;
  std::string_view default_model;     // may be empty
  std::string_view model_list_query;  // appended to "{}/models{}"; may be empty
  std::span<const std::pair<std::string_view, std::string_view>> extra_headers;
  bool local;           // on the user's machine: no key, base address may be replaced
  bool ollama_models;   // models listed at "{}/api/tags" of the base address without "/v1"
};

std::span<const ProviderPreset> provider_presets();
// Exact, case-sensitive match on the id.
const ProviderPreset* provider_preset_find(std::string_view id);
// "provider-key:{id}" for a preset that needs a key; none for a local or unknown id.
std::optional<std::string> provider_key_name(std::string_view id);
