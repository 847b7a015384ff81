/*
 * Turns the settings of a user's MCP server into a connected client holding a bounded tool list,
 * then carries tool calls over that connection. Connecting takes two steps: server_start launches
 * a local command and does nothing for an HTTP server, then server_connect does the handshake and
 * lists the tools. One server goes through both steps on the calling thread; a group is started
 * there too, but each second step gets its own thread. Whatever fails on the way comes out as
 * MCP_SERVER_FAILED with a message for the user.
 */
#include "mcp_client/mcp_user_servers.h"

#include <fmt/format.h>

#include <thread>

#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
// Handed to the stdio request only; mcp_http_tools_call takes no time-out argument.
constexpr std::chrono::milliseconds kCallTimeout{300'000};

// The reason a server failed, as the user can act on it.
CommandError connect_failure(CommandError error) {
  if (error.code == "UNAUTHORIZED")
    error.message = "The MCP server asks for a sign-in (HTTP 401), which Corvane does not do: give the server's access "
                    "token in Settings, or use a server that needs no sign-in";
  else if (error.code == "REDIRECTED")
    error.message = fmt::format("The MCP server sends its requests on to another address (HTTP {}); Corvane does not "
                                "follow, so that the token stays with this server: enter the server's current address in "
                                "Settings",
                                error.details ? error.details->value("status", 0) : 0);
  // The code and details are dropped here, so the HTTP status survives only inside the message, as
  // in "(HTTP 307)". Codes other than the two above keep the message they came with.
  return CommandError{std::move(error.message), "MCP_SERVER_FAILED", std::nullopt, 502};
}

Result<McpClient> http_connect(const McpServerConfig& server, const Cancel* cancel) {
  // The address comes from the settings document: the token goes only where the user saved it for.
  const std::optional<std::string> token = TRY(mcp_server_token(server));
  // Having no token is no failure: the client is then made with an empty one.
  McpHttpClient http = mcp_http_client_new(mcp_server_reach(server).url, token.value_or(""));
  TRY(mcp_http_initialize(http, cancel));
  McpToolList listed = TRY(mcp_http_tools_list(http, cancel));
  // Only pages_left is known at this point; server_connect fills in the rest of the bounds.
  return McpClient{std::move(http), std::move(listed.tools), {.pages_left = listed.pages_left}};
}

Result<McpClient> stdio_connect(std::unique_ptr<McpStdioChannel> channel, const Cancel* cancel) {
  McpToolList listed = TRY(mcp_stdio_handshake(*channel, cancel));
  return McpClient{std::move(channel), std::move(listed.tools), {.pages_left = listed.pages_left}};
}

// A server on its way to being connected: a local command already started (or the reason it could not
// be), or an HTTP server.
struct Started {
  // Not owned: the configuration must outlive this object, including the time it spends on a
  // connecting thread.
  const McpServerConfig* server;
  // Stays a success holding null for an HTTP server, so the kind has to be checked before the
  // channel is used.
  Result<std::unique_ptr<McpStdioChannel>> channel{nullptr};
};

Started server_start(const McpServerConfig& server) {
  Started started{&server};
  // A failed start is kept rather than returned; server_connect reports it, so in a group it takes
  // up that server's slot alone.
  if (server.kind != "http") started.channel = mcp_stdio_start(server.command.value_or(""), server.args);
  return started;
}

Result<McpClient> server_connect(Started started, const Cancel* cancel) {
  // The lambda catches the early returns of TRY, so that a failed start, handshake or listing
  // passes through connect_failure below.
  auto client = [&]() -> Result<McpClient> {
    if (started.server->kind == "http") return http_connect(*started.server, cancel);
    return stdio_connect(TRY(std::move(started.channel)), cancel);
  }();
  if (!client) return std::unexpected(connect_failure(std::move(client).error()));
  // The assignment of mcp_tools_bound's result replaces the whole struct, so the listing's
  // pages_left is saved first and put back after.
  const bool pages_left = client->bounded.pages_left;
  client->bounded = mcp_tools_bound(client->tools);
  client->bounded.pages_left = pages_left;
  return client;
}
}  // namespace

std::string mcp_token_secret(std::string_view server) { return "mcp-token:" + std::string(server); }

Result<McpClient> mcp_user_connect(const McpServerConfig& server, const Cancel* cancel) {
  return server_connect(server_start(server), cancel);
}

std::vector<Result<McpClient>> mcp_user_connect_all(const std::vector<const McpServerConfig*>& servers,
                                                    const Cancel* cancel) {
  std::vector<Started> started;
  for (const McpServerConfig* server : servers) started.push_back(server_start(*server));
  std::vector<Result<McpClient>> clients;
  // The vector gets its full size before any thread runs. Each thread then writes only to its own
  // index, which needs no lock and keeps the servers' order.
  for (std::size_t i = 0; i < servers.size(); ++i) clients.emplace_back(std::unexpected(CommandError{}));
  std::vector<std::thread> connecting;
  for (std::size_t i = 0; i < started.size(); ++i)
    connecting.emplace_back([&, i] { clients[i] = server_connect(std::move(started[i]), cancel); });
  // The threads hold references to the local vectors, so all must end before the return.
  for (std::thread& thread : connecting) thread.join();
  return clients;
}

Result<McpToolText> mcp_client_tools_call(McpClient& client, std::string_view tool, const Json& arguments,
                                          const Cancel* cancel) {
  if (auto* http = std::get_if<McpHttpClient>(&client.transport)) {
    auto called = mcp_http_tools_call(*http, tool, arguments, cancel);
    // A token can be refused, or the address moved, after connecting; these two get the
    // connection's wording, while other failures keep their own code.
    if (!called && (called.error().code == "UNAUTHORIZED" || called.error().code == "REDIRECTED"))
      return std::unexpected(connect_failure(std::move(called).error()));
    return called;
  }
  auto& channel = *std::get<std::unique_ptr<McpStdioChannel>>(client.transport);
  Json result = TRY(mcp_stdio_request(channel, "tools/call", Json{{"arguments", arguments}, {"name", tool}}, kCallTimeout, cancel));
  return mcp_tool_result_text(result);
}

Result<std::vector<std::string>> mcp_server_test_async(AppCore& core, std::string_view name) {
  AppConfig config = TRY(config_load(*core.db));
  auto found = std::ranges::find(config.mcp_servers, name, &McpServerConfig::name);
  if (found == config.mcp_servers.end()) return fail("NOT_FOUND", "Server not found", 404);
  // Runs on the calling thread without a Cancel, and the connection lasts only until the return,
  // which is why the names are copied out.
  McpClient client = TRY(mcp_user_connect(*found));
  std::vector<std::string> names;
  for (const McpToolSpec& tool : client.tools) names.push_back(tool.name);
  return names;
}
