// What the Claude Code and Codex runs share: their inputs after the common preparation, their outcome,
// and the sink that turns their readers' findings into steps and stored tool messages.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "cli_engines/cli_output.h"
#include "runs/run_context.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"

// The maker's hosted tool server as one run reaches it: its MCP address and a fresh access token.
struct CliConnector {
  std::string url;
  std::string token;
};

struct CliRunInput {
  AppCore& core;
  const RunContext& ctx;
  const Session& session;
  const AppConfig& settings;
  std::string system_prompt;
  std::string context_text;
  std::optional<CliConnector> connector;
};

struct CliRunOutput {
  std::string reply;
  std::optional<std::string> conversation_id;
};

// The local MCP server as one run sees it: its port and the bearer the program presents.
struct CliLocalEndpoint {
  std::uint16_t port = 0;
  std::string token;
};

// Sends steps to the run's session and stores tool messages there (a storing failure is ignored).
CliSink cli_sink(AppCore& core, const RunContext& ctx, const Session& session);

// The MCP configuration file of Claude Code: the enabled user servers, then "agent" (the local server),
// then "kestrova" (the connector) when it is available.
Json claude_mcp_config_build(const std::optional<CliLocalEndpoint>& local, const std::vector<McpServerConfig>& servers,
                             const std::optional<CliConnector>& connector = std::nullopt);
// "--allowedTools": the application's servers, then (unless the mode is "ask") the enabled user servers.
std::string claude_allowed_tools(std::string_view permission_mode, const std::vector<McpServerConfig>& servers);
std::vector<std::string> claude_args_build(const Session& session, std::string_view permission_mode, bool interactive,
                                           const std::string& system_file, const std::string& workspace,
                                           const std::string& mcp_file, const std::string& allowed);
std::vector<std::string> codex_args_build(const Session& session, const RunContext& ctx,
                                          const std::optional<CliLocalEndpoint>& local,
                                          const std::vector<McpServerConfig>& servers,
                                          const std::optional<CliConnector>& connector = std::nullopt);

[[nodiscard]] Result<CliRunOutput> claude_run(const CliRunInput& input);
[[nodiscard]] Result<CliRunOutput> codex_run(const CliRunInput& input);
