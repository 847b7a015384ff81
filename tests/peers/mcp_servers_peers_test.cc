// The user's MCP servers against real peers from the test-only npm package: the reference server
// "server-everything" over stdio and over streamable HTTP (which assigns a session), and a small SDK server
// that checks its bearer token; then a whole native run that calls a tool of each kind. No child may
// outlive the client or the run that started it.
#include <gtest/gtest.h>

#include <thread>

#include "mcp_client/mcp_user_servers.h"
#include "platform/process.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "agents/agents.h"
#include "turn/turn.h"
#include "support/fake_model_server.h"
#include "support/peer_programs.h"
#include "support/process_probe.h"
#include "support/test_core.h"

namespace {
// Used in two ways: as a path below node_modules, and as the text that picks this server's
// processes out of the test's children. The script's path must therefore reach the command line
// with this part intact.
const std::string kEverything = "@modelcontextprotocol/server-everything/dist/index.js";

std::filesystem::path everything_script() { return peers_dir() / "node_modules" / kEverything; }

// Both halves are needed, the node program and the installed script. Each test asks this first,
// since GTEST_SKIP returns from the test before anything is started.
bool peers_installed() { return !node_program().empty() && std::filesystem::exists(everything_script()); }

// The name matters in a native run: it becomes the middle of the offered tool's name, so "local"
// gives mcp__local__echo.
McpServerConfig everything_stdio(std::string name) {
  return McpServerConfig{.name = std::move(name), .kind = "stdio", .command = node_program().string(),
                         .args = {everything_script().string(), "stdio"}};
}
}  // namespace

TEST(RealPeers, EverythingServerOverStdioAndStreamableHttp) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  {
    // The block bounds the client's life: its destructor runs at the closing brace, and the check
    // after the block relies on that having ended the child.
    auto client = mcp_user_connect(everything_stdio("everything"));
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_TRUE(std::ranges::any_of(client->tools, [](const McpToolSpec& t) { return t.name == "echo"; }));
    auto echoed = mcp_client_tools_call(*client, "echo", Json{{"message", "over stdio"}});
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(echoed->text, "Echo: over stdio");
    // Finding exactly one child here gives the later check for none its meaning: it shows that the
    // search does match a running server.
    EXPECT_EQ(process_children_with(kEverything).size(), 1u);
  }
  // This has to come before the HTTP peer starts, because that peer runs the same script and the
  // search text does not tell the two apart.
  EXPECT_TRUE(process_children_with(kEverything).empty()) << "the stdio server outlived its client";

  // The server takes its port from the environment, so one is chosen beforehand. The port it then
  // prints on stderr must be the same one, which shows that this server came up where the client
  // will look.
  const int port = free_port();
  PeerServer http({everything_script().string(), "streamableHttp"}, {{"PORT", std::to_string(port)}}, "listening on port (\\d+)", Says::OnStderr);
  ASSERT_EQ(http.port, port) << "server-everything did not start";
  McpServerConfig remote{.name = "everything-http", .kind = "http", .url = http.url()};
  auto client = mcp_user_connect(remote);
  ASSERT_TRUE(client) << client.error().message;
  auto echoed = mcp_client_tools_call(*client, "echo", Json{{"message", "over http"}});
  ASSERT_TRUE(echoed) << echoed.error().message << " (the session the server assigned was not kept)";
  EXPECT_EQ(echoed->text, "Echo: over http");
}

// An embedded text resource reaches the model with its text; a binary one keeps its address alone.
TEST(RealPeers, EmbeddedTextResourceGivesItsText) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  auto client = mcp_user_connect(everything_stdio("everything"));
  ASSERT_TRUE(client) << client.error().message;
  auto text = mcp_client_tools_call(*client, "get-resource-reference", Json{{"resourceType", "Text"}, {"resourceId", 2}});
  ASSERT_TRUE(text) << text.error().message;
  // The leading newline requires the marker to begin a line after earlier text, and the resource's
  // own text must follow its address on the very next line.
  EXPECT_NE(text->text.find("\n[resource] demo://resource/dynamic/text/2\nResource 2: This is a plaintext resource"),
            std::string::npos) << text->text;
  auto blob = mcp_client_tools_call(*client, "get-resource-reference", Json{{"resourceType", "Blob"}, {"resourceId", 2}});
  ASSERT_TRUE(blob) << blob.error().message;
  // The server's next sentence follows the address directly, so nothing of the binary content can
  // stand between them.
  EXPECT_NE(blob->text.find("\n[resource] demo://resource/dynamic/blob/2\nYou can access this resource"), std::string::npos)
      << blob->text;
}

// Connects three times to one server: with no token, with a token bound to no address, and with a
// token bound to this address. Only the last succeeds, and the order matters because each step
// adds to what the one before stored.
TEST(RealPeers, SdkServerAcceptsOnlyTheStoredBearer) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  use_private_keyring();
  // The script's last argument is the token stored further down. The pattern demands the newline
  // after the digits, so a half-written port, such as 41 of 41873, cannot match.
  PeerServer server({(peers_dir() / "peers/mcp_bearer_server.mjs").string(), "tok-right"}, {}, "^(\\d+)\\n", Says::OnStdout);
  ASSERT_GT(server.port, 0);
  McpServerConfig remote{.name = "sdk-bearer", .kind = "http", .url = server.url()};
  // The key is "mcp-token:" followed by the server's name. Deleting it first makes sure the first
  // connection has no token to send.
  secret_store_delete("mcp-token:sdk-bearer");
  auto refused = mcp_user_connect(remote);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("The MCP server asks for a sign-in (HTTP 401)")) << refused.error().message;

  ASSERT_TRUE(secret_store_set("mcp-token:sdk-bearer", "tok-right"));
  // A token goes only to the address it was saved for, as the MCP settings command records it.
  auto unsaved = mcp_user_connect(remote);
  ASSERT_FALSE(unsaved);
  EXPECT_NE(unsaved.error().message.find("was changed outside Settings"), std::string::npos) << unsaved.error().message;
  ASSERT_TRUE(secret_origin_bind("mcp-token:sdk-bearer", server.url()));
  auto client = mcp_user_connect(remote);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_EQ(client->tools.size(), 1u);
  auto called = mcp_client_tools_call(*client, "whoami", Json{{"greeting", "Hello"}});
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(called->text, "Hello, the token was right");
  secret_store_delete("mcp-token:sdk-bearer");
}

// Of the four configured servers two work, one cannot start and one is switched off. The run must
// still finish, with one notice for the server that failed.
TEST(RealPeers, NativeRunCallsToolsOfBothKindsAndReportsAFailingServer) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  TestCore t;
  FakeModelServer model;
  const int port = free_port();
  PeerServer http({everything_script().string(), "streamableHttp"}, {{"PORT", std::to_string(port)}}, "listening on port (\\d+)", Says::OnStderr);
  ASSERT_EQ(http.port, port);

  AppConfig config = app_config_default();
  config.openai = OpenAiConfig{model.openai_base_url(), "test-model"};
  // "off" has a command that does not exist either, so if its enabled flag were ignored, a second
  // notice would appear and the count of one below would fail.
  config.mcp_servers = {everything_stdio("local"),
                        McpServerConfig{.name = "remote", .kind = "http", .url = http.url()},
                        McpServerConfig{.name = "broken", .kind = "stdio", .command = "/nonexistent/mcp"},
                        McpServerConfig{.name = "off", .kind = "stdio", .command = "/nonexistent/off", .enabled = false}};
  ASSERT_TRUE(config_save(*t.core->db, config));
  ASSERT_TRUE(agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}}));
  const std::string session = (*t.call("session_create", {{"input", Json::object()}}))["id"];

  // The replies are queued before the run and used in order: the first two each ask for one tool,
  // and the third ends the turn with the text that run_turn returns.
  model.push(FakeReply::call("c1", "mcp__local__echo", {{"message", "one"}}));
  model.push(FakeReply::call("c2", "mcp__remote__echo", {{"message", "two"}}));
  model.push(FakeReply::say("Both answered."));
  auto answer = run_turn(t.core, session, "Echo twice", {}, nullptr, true);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "Both answered.");

  // Events are kept in the order they arrived, so ends[0] belongs to the local call and ends[1] to
  // the remote one.
  std::vector<Json> ends, notices;
  for (const auto& [name, payload] : t.events) {
    if (name != "agent-event") continue;
    if (payload["event"]["type"] == "toolEnd") ends.push_back(payload["event"]);
    if (payload["event"]["type"] == "notice") notices.push_back(payload["event"]);
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["output"], "Echo: one");
  EXPECT_EQ(ends[1]["output"], "Echo: two");
  EXPECT_EQ(ends[1]["isError"], false);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["code"], "MCP_SERVER_FAILED");
  EXPECT_EQ(notices[0]["message"], "broken: Could not start /nonexistent/mcp: No such file or directory");

  // Taken from the first request, so the tools were on offer before the model had replied at all.
  const Json tools = model.calls().at(0).body["tools"];
  // A missing tool gives a readable placeholder instead of an exception, so a failed comparison
  // shows which name was not offered.
  auto offered = [&](const std::string& name) {
    for (const Json& tool : tools)
      if (tool["function"]["name"] == name) return tool["function"]["description"].get<std::string>();
    return std::string("(not offered)");
  };
  EXPECT_EQ(offered("mcp__local__echo"), "[local MCP] Echoes back the input string");
  EXPECT_EQ(offered("mcp__remote__echo"), "[remote MCP] Echoes back the input string");
  // The HTTP peer is still running the same script, so the search must include the next argument,
  // "stdio". Arguments in a process's command line are separated by a NUL, which is added as a
  // counted string because a plain literal would end at it.
  const std::string stdio_child = kEverything + std::string(1, '\0') + "stdio";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child may take a moment to disappear after the turn returns, so this looks every 20 ms for
  // at most 10 seconds and stops as soon as none is left. The check afterwards looks once more and
  // decides the result.
  while (!process_children_with(stdio_child).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(process_children_with(stdio_child).empty()) << "the run's stdio server outlived the run";
}
