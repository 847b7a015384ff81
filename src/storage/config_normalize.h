// Brings every setting with a fixed vocabulary or a limit back into range. Never fails, never reports.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/app_config.h"
#include "storage/config_rules.h"

AppConfig config_normalize(AppConfig config);

void config_choice_or_default(std::string& value, std::initializer_list<std::string_view> allowed,
                              std::string_view fallback);
void provider_choice_or_auto(std::string& value, std::initializer_list<std::string_view> allowed);
void model_name_sanitize(std::string& value, std::string_view fallback);

// The cleaned copy of the server (name trimmed and lower-cased, fields of the other kind cleared), or
// the message that tells the user what to fix.
std::expected<McpServerConfig, std::string> mcp_server_validate(const McpServerConfig& server);
// The entry cleaned, or none when it is to be removed (no preset has that id).
std::optional<ProviderConfig> provider_config_normalize(std::string_view id, ProviderConfig config);
