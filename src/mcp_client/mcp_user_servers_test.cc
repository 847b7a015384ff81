#include "mcp_client/mcp_user_servers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli_engines/cli_engine_run.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "support/address_spellings.h"
#include "support/fake_http_server.h"
#include "support/test_core.h"

// A server's token is saved for one address; the address in the settings is then rewritten so that one
// reader takes it for that server and another for a second one. Neither the connection nor the lists
// handed to the command-line engines carry the token to the second server: the text checked is the text
// sent, and a text that is not the parser's own serialisation gets no token.
TEST(McpUserServers, NoSpellingOfTheSavedAddressCarriesTheTokenElsewhere) {
  use_private_keyring();
  FakeHttpServer saved;
  FakeHttpServer other;
  const std::string token = "tok-saved-for-one-server";
  ASSERT_TRUE(secret_store_set(mcp_token_secret("tools"), token));
  ASSERT_TRUE(secret_origin_bind(mcp_token_secret("tools"), saved.base_url() + "/mcp"));
  Session session;
  RunContext ctx;
  for (const std::string& address : address_spellings(saved.port(), other.port(), "mcp")) {
    const McpServerConfig server{.name = "tools", .kind = "http", .url = address};
    auto connected = mcp_user_connect(server);
    ASSERT_FALSE(connected) << address;

    const Json claude = claude_mcp_config_build(std::nullopt, {server})["mcpServers"]["tools"];
    EXPECT_FALSE(claude.contains("headers")) << address;
    const McpServerReach reach = mcp_server_reach(server);
    EXPECT_FALSE(reach.token) << address;
    EXPECT_TRUE(claude["url"] == reach.url) << address;
    const std::vector<std::string> codex = codex_args_build(session, ctx, std::nullopt, {server}, std::nullopt);
    EXPECT_TRUE(std::ranges::none_of(codex, [](const std::string& arg) { return arg.find("bearer_token") != std::string::npos; }))
        << address;
  }
  EXPECT_TRUE(other.requests().empty());
  for (const RecordedRequest& request : saved.requests()) EXPECT_EQ(request.header("authorization"), std::nullopt);

  // Written as the parser writes it, the address gets the token, and the engines get that text.
  const McpServerConfig plain{.name = "tools", .kind = "http", .url = saved.base_url() + "/mcp"};
  EXPECT_EQ(mcp_server_reach(plain).token, token);
  EXPECT_EQ(claude_mcp_config_build(std::nullopt, {plain})["mcpServers"]["tools"]["url"], saved.base_url() + "/mcp");
  secret_store_delete(mcp_token_secret("tools"));
  secret_store_origin_set(mcp_token_secret("tools"), "");
}
