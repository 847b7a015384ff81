#include "mcp_client/mcp_user_servers.h"

#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
constexpr std::chrono::milliseconds kCallTimeout{300'000};

CommandError connect_failure(CommandError error) {
  return CommandError{std::move(error.message), "MCP_SERVER_FAILED", std::nullopt, 502};
}

Result<McpClient> http_connect(const McpServerConfig& server, const Cancel* cancel) {
  // The address comes from the settings document: the token goes only where the user saved it for.
  const std::optional<std::string> token = TRY(mcp_server_token(server));
  McpHttpClient http = mcp_http_client_new(mcp_server_reach(server).url, token.value_or(""));
  TRY(mcp_http_initialize(http, cancel));
  McpToolList listed = TRY(mcp_http_tools_list(http, cancel));
  return McpClient{std::move(http), std::move(listed.tools), {.pages_left = listed.pages_left}};
}

Result<McpClient> stdio_connect(const McpServerConfig& server, const Cancel* cancel) {
  std::unique_ptr<McpStdioChannel> channel = TRY(mcp_stdio_start(server.command.value_or(""), server.args));
  McpToolList listed = TRY(mcp_stdio_handshake(*channel, cancel));
  return McpClient{std::move(channel), std::move(listed.tools), {.pages_left = listed.pages_left}};
}
}  // namespace

std::string mcp_token_secret(std::string_view server) { return "mcp-token:" + std::string(server); }

Result<McpClient> mcp_user_connect(const McpServerConfig& server, const Cancel* cancel) {
  auto client = server.kind == "http" ? http_connect(server, cancel) : stdio_connect(server, cancel);
  if (!client) return std::unexpected(connect_failure(std::move(client).error()));
  const bool pages_left = client->bounded.pages_left;
  client->bounded = mcp_tools_bound(client->tools);
  client->bounded.pages_left = pages_left;
  return client;
}

Result<McpToolText> mcp_client_tools_call(McpClient& client, std::string_view tool, const Json& arguments,
                                          const Cancel* cancel) {
  if (auto* http = std::get_if<McpHttpClient>(&client.transport)) return mcp_http_tools_call(*http, tool, arguments, cancel);
  auto& channel = *std::get<std::unique_ptr<McpStdioChannel>>(client.transport);
  Json result = TRY(mcp_stdio_request(channel, "tools/call", Json{{"arguments", arguments}, {"name", tool}}, kCallTimeout, cancel));
  return mcp_tool_result_text(result);
}

Result<std::vector<std::string>> mcp_server_test_async(AppCore& core, std::string_view name) {
  AppConfig config = TRY(config_load(*core.db));
  auto found = std::ranges::find(config.mcp_servers, name, &McpServerConfig::name);
  if (found == config.mcp_servers.end()) return fail("NOT_FOUND", "Server not found", 404);
  McpClient client = TRY(mcp_user_connect(*found));
  std::vector<std::string> names;
  for (const McpToolSpec& tool : client.tools) names.push_back(tool.name);
  return names;
}
