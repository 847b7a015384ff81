// NativeEngineConfig: the back end a native run talks to (the maker's proxy, Anthropic, or any
// OpenAI-compatible server), and the resolution of a provider preset id into an OpenAI-compatible one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "storage/app_config.h"
#include "storage/provider_presets.h"

struct KestrovaBackend {
  std::string model;
  std::string effort;
};
struct AnthropicBackend {
  std::string api_key;
  std::string model;
  std::string effort;
};
struct OpenAiBackend {
  std::string base_url;
  std::string model;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::string> api_key;
};

using NativeEngineConfig = std::variant<KestrovaBackend, AnthropicBackend, OpenAiBackend>;

std::optional<ProviderConfig> provider_config_get(const ProviderMap& providers, std::string_view id);
// A local preset's configured baseUrl, else the endpoint named by the settings, else the first endpoint.
std::string provider_base_url(const ProviderPreset& preset, const std::optional<ProviderConfig>& config);
// None for a local preset; the stored key; else "API_KEY_REQUIRED" 400.
[[nodiscard]] Result<std::optional<std::string>> provider_api_key_get(const ProviderPreset& preset);
// The OpenAI-compatible back end of a provider preset id. Fails, in this order, on an unknown id, a
// missing model and a missing key.
[[nodiscard]] Result<NativeEngineConfig> native_engine_resolve(std::string_view id,
                                                               const std::optional<std::string>& model,
                                                               const ProviderMap& providers);
