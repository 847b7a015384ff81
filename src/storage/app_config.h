// The settings document and its sub-records: keys, defaults, readers and the two JSON writers.
//
// The document is stored whole as JSON under the settings key "config" and read anew at every use;
// a caller's copy is its own until it saves. Normalisation of the values lives in config_normalize.h.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

struct OpenAiConfig {
  std::string base_url;  // "baseUrl"
  std::string model;
  bool operator==(const OpenAiConfig&) const = default;
};

struct BotConfig {
  bool enabled = false;
  std::string engine = "claude-code";
  std::optional<std::string> workdir;
  std::optional<std::string> account;
  std::optional<std::string> agent_id;  // "agentId"
  bool operator==(const BotConfig&) const = default;
};

struct EmailServerConfig {
  std::string address;
  std::string username;
  std::string imap_host;  // "imapHost"
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  bool operator==(const EmailServerConfig&) const = default;
};

struct McpServerConfig {
  std::string name;
  std::string kind = "http";  // "http" or "stdio"
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::vector<std::string> args;
  bool enabled = true;
  bool operator==(const McpServerConfig&) const = default;
};

struct ProviderConfig {
  std::string model;
  std::optional<std::string> endpoint;
  std::optional<std::string> base_url;  // "baseUrl"
  bool operator==(const ProviderConfig&) const = default;
};

struct ToolsConfig {
  std::vector<std::string> disabled;
  std::string search_provider = "auto";
  std::string searxng_url;
  bool browser_headless = true;
  std::optional<std::string> browser_path;
  std::string image_provider = "auto";
  std::string image_model = "gpt-image-2";
  std::string speech_provider = "auto";
  std::string speech_model = "gpt-4o-mini-tts";
  std::string speech_voice = "alloy";
  bool operator==(const ToolsConfig&) const = default;
};

// Provider preset id to its settings, in ascending byte order of the id.
using ProviderMap = std::map<std::string, ProviderConfig>;

struct AppConfig {
  std::string default_engine;                 // "defaultEngine"
  std::optional<std::string> default_workdir; // "defaultWorkdir"
  std::string permission_mode;
  std::string kestrova_model;
  std::string anthropic_model;
  std::string effort;
  OpenAiConfig openai;
  std::optional<std::string> claude_path;
  std::optional<std::string> codex_path;
  std::string soul;
  bool connector_enabled = true;
  BotConfig telegram, discord, slack, signal, email;
  EmailServerConfig email_server;
  bool close_to_tray = true;
  std::vector<McpServerConfig> mcp_servers;
  ProviderMap providers;
  ToolsConfig tools;
  bool operator==(const AppConfig&) const = default;
};

extern const char* const kDefaultSoul;

AppConfig app_config_default();
OpenAiConfig openai_config_default();
BotConfig bot_config_default();
ToolsConfig tools_config_default();
McpServerConfig mcp_server_config_default();

// Strict readers, for command arguments: the first value that cannot be read fails the whole record
// with a reader message ("invalid type: null, expected struct AppConfig", ...). Objects or arrays in
// declaration order are accepted; unknown keys are skipped; missing keys take the defaults.
template <class T>
using ReadResult = std::expected<T, std::string>;
ReadResult<AppConfig> app_config_from_value(const Json& value);
ReadResult<McpServerConfig> mcp_server_config_from_value(const Json& value);
ReadResult<EmailServerConfig> email_server_config_from_value(const Json& value);

// Lenient reader, for the stored document: a field that cannot be read takes its default alone (in
// nested records too), and an element of a list or an entry of `providers` that cannot be read is
// dropped, so one damaged key never costs the user the rest of their settings at the next save. A value
// that is neither an object nor an array gives the defaults.
AppConfig app_config_from_stored(const Json& value);

// The stored form: a sorted JSON value with every key, absent optionals as null.
Json app_config_to_value(const AppConfig& config);
// The interface's form: the same keys and values in declaration order.
OrderedJson app_config_json(const AppConfig& config);
OrderedJson mcp_server_config_json(const McpServerConfig& server);
