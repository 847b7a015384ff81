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
// An address the user typed in Settings, written as the parser serialises it: lower-case scheme and host,
// the scheme's default port left out, escapes as the parser writes them, and no final "/" after a bare host.
// That is the text a keyed request is checked against and sent to, so the address is stored that way when
// the user saves it. Text that does not parse as a web address with a host comes back as it is.
std::string web_address_serialised(std::string_view text);

// Settings addresses the user changed in `incoming` against `stored` (the OpenAI-compatible address, the
// local providers' addresses, the SearXNG address) become their serialised form. An address that comes
// back as it was stored is left alone: it may have been rewritten outside the program, and only a change
// made here confirms it.
void config_addresses_serialise(AppConfig& incoming, const AppConfig& stored);

// Whether `text` is one address of a server: http or https with a host (as the parser reads it), and no
// second "scheme://" after its own (text typed after a pre-filled address: "https://a/v1http://b/v1").
bool server_address_sound(std::string_view text);
// The settings key of the first server address the user changed in `incoming` against `stored` (the
// OpenAI-compatible address, the SearXNG address, a provider's address) that is not empty and not one
// server address; none when every changed address is sound. An address that comes back as stored passes.
std::optional<std::string> config_address_fault(const AppConfig& incoming, const AppConfig& stored);

// The entry cleaned, or none when it is to be removed (no preset has that id).
std::optional<ProviderConfig> provider_config_normalize(std::string_view id, ProviderConfig config);
