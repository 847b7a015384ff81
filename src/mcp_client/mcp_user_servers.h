// The live connection to one of the user's own MCP servers (an HTTP server with its stored bearer token,
// or a local command started as a child), its tool list read once at connection, the tool call over it,
// and the settings screen's connection test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_core.h"
#include "mcp/mcp_tool.h"
#include "mcp_client/mcp_http.h"
#include "mcp_client/mcp_stdio.h"
#include "storage/app_config.h"

struct McpClient {
  std::variant<McpHttpClient, std::unique_ptr<McpStdioChannel>> transport;
  std::vector<McpToolSpec> tools;  // in the server's order, within the bounds of mcp_tools_bound
  McpToolsBounded bounded;         // what those bounds left out
};

// The secret that holds an HTTP server's bearer token.
std::string mcp_token_secret(std::string_view server);

// Connects and lists the tools: kind "http" over HTTP (initialize within 30 s in all), any other kind by
// starting the command; the list is bounded by mcp_tools_bound. The error's message is the reason, for the
// user.
Result<McpClient> mcp_user_connect(const McpServerConfig& server, const Cancel* cancel = nullptr);

// Connects several servers at the same time, so that one that does not answer holds up the others no
// longer than its own time-out; the answers come in the servers' order. Local commands are started on the
// calling thread first (a child lives as long as the thread that started it), then every handshake runs
// on a thread of its own.
std::vector<Result<McpClient>> mcp_user_connect_all(const std::vector<const McpServerConfig*>& servers,
                                                    const Cancel* cancel = nullptr);

// Calls one tool by its own name on the server (300 s).
Result<McpToolText> mcp_client_tools_call(McpClient& client, std::string_view tool, const Json& arguments,
                                          const Cancel* cancel = nullptr);

// The body of mcp_server_test: the named server's tool names, connecting whether it is enabled or not.
// "NOT_FOUND" 404 "Server not found"; "MCP_SERVER_FAILED" 502 with the connection's reason.
Result<std::vector<std::string>> mcp_server_test_async(AppCore& core, std::string_view name);
