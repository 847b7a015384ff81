// The models a provider preset offers, read from its model-list address, and the reachability probe of a
// local model server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "storage/app_config.h"
#include "storage/provider_presets.h"

std::string provider_models_url(const ProviderPreset& preset, std::string_view base);
// For a local preset, whether its model list answers 2xx within 900 ms; none for the others.
std::optional<bool> provider_probe(const ProviderPreset& preset, const std::optional<ProviderConfig>& config);
// The ids after clean-up: "models/" prefix dropped, empty and ":batch" ids removed, neighbouring repeats
// removed, at most 500.
std::vector<std::string> provider_model_ids_clean(std::vector<std::string> ids);
[[nodiscard]] Result<std::vector<std::string>> provider_models(AppCore& core, std::string_view provider);
