/*
 * Checks how the connector reaches both programs: Claude Code gets its address and token as an
 * entry of the MCP configuration, while Codex gets the address as an argument and, for the token,
 * only the name of an environment variable.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_engines/cli_engine_run.h"

TEST(CliConnector, BothProgramsGetTheConnectorEntry) {
  const CliConnector connector{"http://127.0.0.1:9/mcp", "acc-1"};
  const Json config = claude_mcp_config_build(std::nullopt, {}, connector);
  EXPECT_EQ(config["mcpServers"]["kestrova"],
            (Json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer acc-1"}}}}));
  EXPECT_FALSE(claude_mcp_config_build(std::nullopt, {})["mcpServers"].contains("kestrova"));

  Session session;
  RunContext ctx;
  const std::vector<std::string> args = codex_args_build(session, ctx, std::nullopt, {}, connector);
  // Compares whole arguments, so the quotes around each value are part of the check.
  auto has = [&](const std::string& value) { return std::ranges::find(args, value) != args.end(); };
  EXPECT_TRUE(has("mcp_servers.kestrova.url=\"http://127.0.0.1:9/mcp\""));
  EXPECT_TRUE(has("mcp_servers.kestrova.bearer_token_env_var=\"KESTROVA_AGENT_KESTROVA_MCP_TOKEN\""));
  // Searches inside each argument, since the token could be embedded in a longer one.
  for (const std::string& arg : args) EXPECT_EQ(arg.find("acc-1"), std::string::npos) << "the token travels in the environment only";
}
