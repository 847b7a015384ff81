// The settings table (named JSON documents) and the load/save of the settings document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "storage/app_config.h"
#include "storage/db.h"

// The row's value parsed as JSON; absent when there is no row or its text is not JSON.
[[nodiscard]] Result<std::optional<Json>> settings_get(Db& db, std::string_view key);
// The row's stored text as it stands; absent when there is no row. For readers that must see what a
// parse would hide (a key given twice).
[[nodiscard]] Result<std::optional<std::string>> settings_get_text(Db& db, std::string_view key);
// Writes the value as compact JSON with sorted keys (insert or replace).
[[nodiscard]] Result<void> settings_put(Db& db, std::string_view key, const Json& value);

// The stored document read leniently and normalised; the normalised defaults when the row is absent or
// not JSON. Writes nothing back.
[[nodiscard]] Result<AppConfig> config_load(Db& db);
// Stores the document whole, as given (no normalisation).
[[nodiscard]] Result<void> config_save(Db& db, const AppConfig& config);
