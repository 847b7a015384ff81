#include "mcp_client/mcp_user_servers.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>

#include "cli_engines/cli_engine_run.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "support/address_spellings.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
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

namespace {
// An HTTP server whose initialize is answered only once every server of the group has been asked (or after
// ten seconds): servers connected one after another each wait the full time, servers connected together
// answer at once.
struct GroupedServer {
  FakeHttpServer http;
  bool saw_the_whole_group = false;
  GroupedServer(std::atomic<int>& asked, int group, std::string tool) {
    http.route("POST", "/mcp", [this, &asked, group, tool](const httplib::Request& req, httplib::Response& res) {
      const Json message = Json::parse(req.body);
      const std::string method = message.value("method", "");
      if (method == "notifications/initialized") {
        res.status = 202;
        return;
      }
      if (method == "initialize") {
        ++asked;
        for (int i = 0; i < 1000 && asked < group; ++i) http.pause(std::chrono::milliseconds(10));
        saw_the_whole_group = asked >= group;
      }
      const Json result = method == "tools/list" ? Json{{"tools", {{{"name", tool}}}}} : Json::object();
      res.set_content(json_dump(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}), "application/json");
    });
  }
};
}  // namespace

// Servers are connected at the same time, and their answers keep the order of the settings, whatever order
// they came in; a server that cannot be reached fails alone, and its failure names the step.
TEST(McpUserServers, ServersAreConnectedTogetherInTheirOrder) {
  std::atomic<int> asked{0};
  GroupedServer first(asked, 3, "one");
  GroupedServer second(asked, 3, "two");
  GroupedServer third(asked, 3, "three");
  TempDir dir;
  const std::string script = (dir.path() / "silent.sh").string();
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  std::vector<McpServerConfig> servers{
      {.name = "a", .kind = "http", .url = first.http.base_url() + "/mcp"},
      {.name = "silent", .kind = "stdio", .command = script},
      {.name = "b", .kind = "http", .url = second.http.base_url() + "/mcp"},
      {.name = "c", .kind = "http", .url = third.http.base_url() + "/mcp"},
  };
  std::vector<const McpServerConfig*> wanted;
  for (const McpServerConfig& server : servers) wanted.push_back(&server);
  Cancel cancel;
  std::thread stop([&] {
    // The silent server would hold its answer for 30 s; the others must not wait for it.
    for (int i = 0; i < 2000 && asked < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  auto clients = mcp_user_connect_all(wanted, &cancel);
  stop.join();
  ASSERT_EQ(clients.size(), 4u);
  std::vector<std::string> tools;
  for (auto& client : clients) tools.push_back(client ? client->tools.at(0).name : "failed: " + client.error().message);
  EXPECT_EQ(tools, (std::vector<std::string>{"one", "failed: Cancelled", "two", "three"}));
  EXPECT_TRUE(first.saw_the_whole_group && second.saw_the_whole_group && third.saw_the_whole_group)
      << "the servers were asked one after another";
}

// The reasons a user can act on: a sign-in the program does not do, and a redirect it does not follow.
TEST(McpUserServers, RefusalsSayWhatToDo) {
  struct Case {
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {401, "The MCP server asks for a sign-in (HTTP 401), which Corvane does not do: give the server's access token in "
            "Settings, or use a server that needs no sign-in"},
      {307, "The MCP server sends its requests on to another address (HTTP 307); Corvane does not follow, so that the "
            "token stays with this server: enter the server's current address in Settings"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.route("POST", "/mcp", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("Location", "http://127.0.0.1:1/mcp");
    });
    auto client = mcp_user_connect(McpServerConfig{.name = "x", .kind = "http", .url = server.base_url() + "/mcp"});
    ASSERT_FALSE(client) << c.status;
    EXPECT_EQ(client.error().message, c.reason);
  }
}
