// Commands for the application's identity, the settings document and the user's API keys.
#include <fmt/format.h>

#include "desktop/commands.h"
#include "platform/text.h"
#include "storage/config_normalize.h"
#include "storage/provider_presets.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
constexpr std::size_t kMaxSecretBytes = 4096;
constexpr std::string_view kOpenAiKey = "openai-api-key";

// The names the interface may set, delete and see set: model keys, tool keys and provider keys. Bot,
// mailbox, sign-in, connector and MCP server secrets are managed by their own commands.
bool secret_name_allowed(std::string_view name) {
  for (std::string_view allowed :
       {"anthropic-api-key", "openai-api-key", "search-brave-key", "search-tavily-key", "media-openai-key"})
    if (name == allowed) return true;
  return provider_key_secret_allowed(name);
}

}  // namespace

Outcome config_respond(Result<AppConfig> config) {
  if (!config) return error_outcome(std::move(config).error());
  return app_config_json(*config);
}

namespace {
// The fields only back-end commands write (bot switches, the linked Signal account, the mailbox, the MCP
// server list) keep their stored values: the interface's copy may predate those writes.
void keep_backend_fields(AppConfig& incoming, const AppConfig& stored) {
  incoming.mcp_servers = stored.mcp_servers;
  incoming.email_server = stored.email_server;
  for (auto bot : {&AppConfig::telegram, &AppConfig::discord, &AppConfig::slack, &AppConfig::signal,
                   &AppConfig::email}) {
    (incoming.*bot).enabled = (stored.*bot).enabled;
    (incoming.*bot).account = (stored.*bot).account;
  }
}
}  // namespace

Outcome cmd_app_info(const Args& args) {
  AppCoreRef core = TRY(args.core());
  OrderedJson info = OrderedJson::object();
  info["version"] = "0.1.2";
  info["os"] = "Linux";
  info["dataDir"] = utf8_lossy(core->data_dir.string());
  info["workspace"] = utf8_lossy(core->workspace_dir.string());
  // Without a tray to come back from, closing the window quits: the settings screen says so.
  if (core->app.tray_shown) info["trayShown"] = core->app.tray_shown();
  return info;
}

Outcome cmd_config_get(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return config_respond(config_load(*core->db));
}

Outcome cmd_config_set(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const Json* raw = TRY(args.raw("config"));
  auto incoming = app_config_from_value(*raw);
  if (!incoming) return std::unexpected(args.refusal("config", incoming.error()));
  auto stored = config_load(*core->db);
  if (!stored) return config_respond(std::unexpected(std::move(stored).error()));
  // A changed server address is checked as typed, before it is cleaned: a text that is not one address
  // would otherwise be stored as if it were, or silently become the default.
  if (auto fault = config_address_fault(*incoming, *stored))
    return std::unexpected(args.refusal("config", fmt::format("{} is not one web address (http:// or https://)", *fault)));
  AppConfig config = config_normalize(std::move(*incoming));
  keep_backend_fields(config, *stored);
  config_addresses_serialise(config, *stored);
  if (auto saved = config_save(*core->db, config); !saved) return outcome_from(std::move(saved));
  // The user set the OpenAI-compatible address here: the stored key may go there from now on. An address
  // that comes back unchanged confirms nothing, as it may have been rewritten outside the program.
  if (config.openai.base_url != stored->openai.base_url) (void)secret_origin_bind(kOpenAiKey, config.openai.base_url);
  return config_respond(std::move(config));
}

Outcome cmd_secret_status(const Args&) {
  std::vector<std::string> names = {"anthropic-api-key", "openai-api-key",  "telegram-bot-token",
                                    "discord-bot-token", "slack-bot-token", "slack-app-token",
                                    "email-password",    "search-brave-key", "search-tavily-key",
                                    "media-openai-key"};
  for (const ProviderPreset& preset : provider_presets())
    if (auto name = provider_key_name(preset.id)) names.push_back(std::move(*name));
  OrderedJson status = OrderedJson::object();
  for (const std::string& name : names) status[name] = secret_store_has(name);
  return status;
}

Outcome cmd_secret_set(const Args& args) {
  const std::string name = TRY(args.required<std::string>("name"));
  const std::string value = TRY(args.required<std::string>("value"));
  if (!secret_name_allowed(name)) return command_fail("VALIDATION_ERROR", "Unknown secret", 400);
  const std::string_view trimmed = trim(value);
  if (trimmed.empty() || trimmed.size() > kMaxSecretBytes)
    return command_fail("VALIDATION_ERROR", "Enter a value", 400);
  if (!secret_store_set(name, trimmed))
    return command_fail("KEYCHAIN_UNAVAILABLE", "Could not save to the system credential store", 500);
  // A key saved here is meant for the address the settings show at this moment.
  if (auto core = args.core(); core && name == kOpenAiKey) {
    if (auto config = config_load(*(*core)->db)) (void)secret_origin_bind(kOpenAiKey, config->openai.base_url);
  }
  return OrderedJson(nullptr);
}

Outcome cmd_secret_delete(const Args& args) {
  const std::string name = TRY(args.required<std::string>("name"));
  if (!secret_name_allowed(name)) return command_fail("VALIDATION_ERROR", "Unknown secret", 400);
  secret_store_delete(name);
  return OrderedJson(nullptr);
}
