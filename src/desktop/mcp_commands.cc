// The commands of the MCP server settings: saving and deleting a server with its bearer token, whether a
// token is stored, trying a server, and splitting a command line into arguments.
#include <fmt/format.h>

#include "desktop/commands.h"
#include "mcp_client/mcp_user_servers.h"
#include "platform/text.h"
#include "storage/config_normalize.h"
#include "storage/config_rules.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
constexpr std::size_t kMcpServersMax = 20;
constexpr std::size_t kTokenMaxBytes = 4096;

std::unexpected<OrderedJson> keychain_unavailable() {
  return command_fail("KEYCHAIN_UNAVAILABLE", "Could not save to the system credential store", 500);
}

// Moves a stored token from the old name to the new one; the old entry goes only once the new one holds it.
bool token_move(std::string_view from, std::string_view to) {
  auto token = secret_store_get(mcp_token_secret(from));
  if (!token) return true;
  if (!secret_store_set(mcp_token_secret(to), *token)) return false;
  if (auto origin = secret_store_origin_get(mcp_token_secret(from)))
    (void)secret_store_origin_set(mcp_token_secret(to), *origin);
  secret_store_delete(mcp_token_secret(from));
  return true;
}
}  // namespace

std::vector<std::string> mcp_split_args(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, started = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t at = i;
    char32_t c = utf8_next(line, i);
    if (c == U'"') {
      quoted = !quoted;
      started = true;
    } else if (!quoted && is_unicode_space(c)) {
      if (started || !current.empty()) args.push_back(std::move(current));
      current.clear();
      quoted = started = false;
    } else {
      current.append(line.substr(at, i - at));
    }
  }
  if (started || !current.empty()) args.push_back(std::move(current));
  return args;
}

Outcome cmd_mcp_server_save(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const Json* raw = TRY(args.raw("server"));
  auto server = mcp_server_config_from_value(*raw);
  if (!server) return std::unexpected(args.refusal("server", server.error()));
  std::optional<std::string> original = TRY(args.optional<std::string>("original"));
  std::optional<std::string> token = TRY(args.optional<std::string>("token"));

  auto cleaned = mcp_server_validate(*server);
  if (!cleaned) return command_fail("VALIDATION_ERROR", cleaned.error(), 400);
  auto loaded = config_load(*core->db);
  if (!loaded) return config_respond(std::move(loaded));
  AppConfig config = std::move(*loaded);
  std::vector<McpServerConfig>& servers = config.mcp_servers;

  const std::string key = original.value_or(cleaned->name);
  const bool renaming = cleaned->name != key;
  auto named = [&](std::string_view name) { return std::ranges::find(servers, name, &McpServerConfig::name); };
  // A new server may not take the name of one that exists either: it would replace that server unseen.
  if ((renaming || !original) && named(cleaned->name) != servers.end())
    return command_fail("VALIDATION_ERROR", "A server with that name already exists", 400);
  auto existing = named(key);
  if (existing == servers.end() && servers.size() >= kMcpServersMax)
    return command_fail("VALIDATION_ERROR", "You can add up to 20 servers", 400);

  if (renaming && mcp_server_name_valid(key) && !token_move(key, cleaned->name)) return keychain_unavailable();
  if (token) {
    const std::string_view value = trim(*token);
    if (value.empty()) {
      secret_store_delete(mcp_token_secret(cleaned->name));
    } else if (cleaned->kind == "http") {
      if (value.size() > kTokenMaxBytes || !secret_store_set(mcp_token_secret(cleaned->name), value))
        return keychain_unavailable();
    }
  }

  // The user saved this server's address or its token here: the token may go to that address from now
  // on. An address that comes back unchanged with no token confirms nothing, as it may have been
  // rewritten outside the program.
  const bool address_given = existing == servers.end() || existing->url != cleaned->url ||
                             (token && !trim(*token).empty());
  if (cleaned->kind == "http" && cleaned->url && address_given) {
    // Stored as it is sent, so that the address bound here is the one the token is checked against.
    cleaned->url = web_address_serialised(*cleaned->url);
    (void)secret_origin_bind(mcp_token_secret(cleaned->name), *cleaned->url);
  }

  if (existing != servers.end()) {
    *existing = std::move(*cleaned);
  } else {
    servers.push_back(std::move(*cleaned));
  }
  config = config_normalize(std::move(config));
  if (auto saved = config_save(*core->db, config); !saved) return outcome_from(std::move(saved));
  return config_respond(std::move(config));
}

Outcome cmd_mcp_server_delete(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string name = TRY(args.required<std::string>("name"));
  auto loaded = config_load(*core->db);
  if (!loaded) return config_respond(std::move(loaded));
  AppConfig config = std::move(*loaded);
  std::erase_if(config.mcp_servers, [&](const McpServerConfig& server) { return server.name == name; });
  if (mcp_server_name_valid(name)) secret_store_delete(mcp_token_secret(name));
  if (auto saved = config_save(*core->db, config); !saved) return outcome_from(std::move(saved));
  return config_respond(std::move(config));
}

Outcome cmd_mcp_server_has_token(const Args& args) {
  const std::string name = TRY(args.required<std::string>("name"));
  return OrderedJson(mcp_server_name_valid(name) && secret_store_has(mcp_token_secret(name)));
}

Outcome cmd_mcp_server_test(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string name = TRY(args.required<std::string>("name"));
  auto names = mcp_server_test_async(*core, name);
  if (!names) return error_outcome(std::move(names).error());
  return OrderedJson(*names);
}

Outcome cmd_mcp_split_args(const Args& args) {
  const std::string line = TRY(args.required<std::string>("line"));
  return OrderedJson(mcp_split_args(line));
}
