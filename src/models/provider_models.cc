// Provider model lists over HTTP.
#include "models/provider_models.h"

#include "models/native_engine.h"
#include "platform/http_client.h"
#include "storage/settings_store.h"

namespace {
constexpr std::size_t kMaxModels = 500;
constexpr long kProbeTimeoutMs = 900;
constexpr long kLocalTimeoutMs = 4000;
constexpr long kRemoteTimeoutMs = 20000;
}  // namespace

// An Ollama base loses every trailing "/v1" before the path is added, so "host/v1" gives
// "host/api/tags". Other presets keep the base unchanged and append the preset's query.
std::string provider_models_url(const ProviderPreset& preset, std::string_view base) {
  if (preset.ollama_models) {
    while (base.ends_with("/v1")) base.remove_suffix(3);
    return std::string(base) + "/api/tags";
  }
  return std::string(base) + "/models" + std::string(preset.model_list_query);
}

std::optional<bool> provider_probe(const ProviderPreset& preset, const std::optional<ProviderConfig>& config) {
  if (!preset.local) return std::nullopt;
  auto client = http_client_new(HttpClientConfig{});
  // Failing to get a client counts as not answering; none is kept for presets that are not probed
  // at all.
  if (!client) return false;
  HttpRequest request{"GET", provider_models_url(preset, provider_base_url(preset, config)), {}, "", kProbeTimeoutMs};
  auto response = http_send_stream(*client, request, nullptr, [](std::string_view) { return false; });
  return response && response->status >= 200 && response->status <= 299;
}

// The prefix goes first so that the later tests see the bare id: "models/" alone becomes empty and
// is dropped, and "models/a" after "a" is a repeat. Each id is compared with the last one kept, so
// "a", "b", "a" stays three ids while "a", "a:batch", "a" gives one.
std::vector<std::string> provider_model_ids_clean(std::vector<std::string> ids) {
  std::vector<std::string> kept;
  for (std::string& id : ids) {
    if (id.starts_with("models/")) id.erase(0, 7);
    if (id.empty() || id.ends_with(":batch")) continue;
    if (!kept.empty() && kept.back() == id) continue;
    kept.push_back(std::move(id));
  }
  // Cutting after the filter means that dropped ids do not use up the limit.
  if (kept.size() > kMaxModels) kept.resize(kMaxModels);
  return kept;
}

Result<std::vector<std::string>> provider_models(AppCore& core, std::string_view provider) {
  AppConfig settings = TRY(config_load(*core.db));
  const ProviderPreset* preset = provider_preset_find(provider);
  if (!preset) return fail("VALIDATION_ERROR", "Unknown provider", 400);
  std::string url = provider_models_url(*preset, provider_base_url(*preset, provider_config_get(settings.providers, provider)));
  std::optional<std::string> key = TRY(provider_api_key_get(*preset));
  HttpRequest request{"GET", url, {}, "", preset->local ? kLocalTimeoutMs : kRemoteTimeoutMs, true};
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
  for (const auto& [name, value] : preset->extra_headers) request.headers.emplace_back(name, value);
  const HttpClient client = TRY(http_client_new(HttpClientConfig{}));
  auto response = http_send(client, request);
  // Without a response there is no HTTP status to pass on, so both errors carry 503.
  if (!response) {
    if (preset->local) return fail("LOCAL_SERVER_DOWN", "The local model server is not running", 503);
    return fail("NETWORK_ERROR", "Could not reach the provider", 503);
  }
  // A body that is not JSON becomes null and fails the is_object tests below: an error status then
  // gets the generic message, and a 2xx answer gives an empty list.
  Json body = json_parse(response->body).value_or(Json());
  if (response->status < 200 || response->status > 299) {
    if (response->status == 401 || response->status == 403)
      return fail("INVALID_API_KEY", "The provider rejected the API key", response->status);
    const Json::json_pointer message("/error/message");
    // The type test matters because get<std::string> throws on any other JSON type.
    bool given = body.is_object() && body.contains(message) && body.at(message).is_string();
    return fail("MODEL_ERROR", given ? body.at(message).get<std::string>() : "Could not list models", response->status);
  }
  // The shapes read are {"models": [{"name": ...}]} and {"data": [{"id": ...}]}; elements without
  // a string there are skipped.
  const char* list_key = preset->ollama_models ? "models" : "data";
  const char* id_key = preset->ollama_models ? "name" : "id";
  std::vector<std::string> ids;
  if (body.is_object() && body.contains(list_key) && body.at(list_key).is_array())
    for (const Json& element : body.at(list_key))
      if (element.is_object() && element.contains(id_key) && element.at(id_key).is_string()) ids.push_back(element.at(id_key));
  return provider_model_ids_clean(std::move(ids));
}
