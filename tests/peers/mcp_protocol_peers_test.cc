// The user-server MCP client against an SDK server that uses more of the protocol than the plain call
// (tests/peers/mcp_protocol_server.mjs): requests of the server's own while a tool runs, tools on several
// pages, ids of overlapping calls, a negotiated older revision, a restart that forgets the session, a
// stream that ends without an answer, and the end of a session.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mcp_client/mcp_user_servers.h"
#include "support/peer_programs.h"

namespace {
std::filesystem::path protocol_script() { return peers_dir() / "peers/mcp_protocol_server.mjs"; }

bool peers_installed() {
  return !node_program().empty() && std::filesystem::exists(peers_dir() / "node_modules/@modelcontextprotocol/sdk/package.json");
}

McpServerConfig stdio_server(std::vector<std::string> args) {
  args.insert(args.begin(), {protocol_script().string(), "stdio"});
  return McpServerConfig{.name = "peer", .kind = "stdio", .command = node_program().string(), .args = std::move(args)};
}

// The HTTP peer on `port` (0: any), with the extra arguments.
PeerServer http_peer(int port, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {protocol_script().string(), "http", "--port", std::to_string(port)});
  return PeerServer(std::move(args), {}, "^(\\d+)\\n", Says::OnStdout);
}

McpServerConfig http_server(const PeerServer& peer) { return McpServerConfig{.name = "peer", .kind = "http", .url = peer.url()}; }

// What the server saw, from its "report" tool.
Json report(McpClient& client) {
  auto seen = mcp_client_tools_call(client, "report", Json::object());
  if (!seen) return Json{{"error", seen.error().message}};
  return json_parse(seen->text).value_or(Json{{"unreadable", seen->text}});
}

std::string session_of(const McpClient& client) {
  const McpHttpConnection& connection = *std::get<McpHttpClient>(client.transport).connection;
  std::lock_guard hold(connection.lock);
  return connection.session_id;
}
}  // namespace

// A server that pings, elicits, samples and lists roots while a tool runs gets an answer to each at once
// (ping an empty result, the others "method not found", since the client declares no capabilities)
// instead of waiting for its own time-out.
TEST(McpProtocolPeers, RequestsOfTheServerAreAnsweredWhileAToolRuns) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  PeerServer peer = http_peer(0);
  ASSERT_GT(peer.port, 0);
  for (const McpServerConfig& server : {stdio_server({}), http_server(peer)}) {
    auto client = mcp_user_connect(server);
    ASSERT_TRUE(client) << server.kind << ": " << client.error().message;
    auto asked = mcp_client_tools_call(*client, "ask", Json::object());
    ASSERT_TRUE(asked) << server.kind << ": " << asked.error().message;
    EXPECT_EQ(asked->text, "ping: ok; elicitation/create: -32601; sampling/createMessage: -32601; roots/list: -32601")
        << server.kind;
    // The channel is in step afterwards: the next call gets its own answer.
    auto echoed = mcp_client_tools_call(*client, "echo", Json{{"message", "after"}});
    ASSERT_TRUE(echoed) << server.kind << ": " << echoed.error().message;
    EXPECT_EQ(echoed->text, "after");
  }
}

// Requests the server sends outside any call (over HTTP on the standalone stream the client keeps open) are
// answered as those inside one: none waits for the server's own time-out.
TEST(McpProtocolPeers, RequestsOutsideACallAreAnswered) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  PeerServer peer = http_peer(0);
  ASSERT_GT(peer.port, 0);
  for (const McpServerConfig& server : {http_server(peer), stdio_server({})}) {
    auto client = mcp_user_connect(server);
    ASSERT_TRUE(client) << server.kind << ": " << client.error().message;
    auto asked = mcp_client_tools_call(*client, "aside", Json::object());
    ASSERT_TRUE(asked) << server.kind << ": " << asked.error().message;
    EXPECT_EQ(asked->text, "ping: ok; elicitation/create: -32601; roots/list: -32601") << server.kind;
  }
}

// Every page of the tool list is read, up to the bound that sits with the 100-tool cap.
TEST(McpProtocolPeers, ToolsOnLaterPagesAreOffered) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  PeerServer few = http_peer(0, {"--tools", "30", "--page", "7"});
  PeerServer many = http_peer(0, {"--tools", "150", "--page", "20"});
  ASSERT_GT(few.port, 0);
  ASSERT_GT(many.port, 0);
  for (const McpServerConfig& server : {stdio_server({"--tools", "30", "--page", "7"}), http_server(few)}) {
    auto client = mcp_user_connect(server);
    ASSERT_TRUE(client) << server.kind << ": " << client.error().message;
    ASSERT_EQ(client->tools.size(), 31u) << server.kind;
    EXPECT_EQ(client->tools.back().name, "t029") << server.kind;
    EXPECT_EQ(mcp_tools_bound_notice("peer", client->bounded), "") << server.kind;
    auto called = mcp_client_tools_call(*client, "t029", Json::object());
    ASSERT_TRUE(called) << server.kind << ": " << called.error().message;
    EXPECT_EQ(called->text, "t029");
  }
  for (const McpServerConfig& server : {stdio_server({"--tools", "150", "--page", "20"}), http_server(many)}) {
    auto client = mcp_user_connect(server);
    ASSERT_TRUE(client) << server.kind << ": " << client.error().message;
    ASSERT_EQ(client->tools.size(), kMcpToolsMax) << server.kind;
    EXPECT_EQ(client->tools.back().name, "t098") << server.kind;
    EXPECT_EQ(mcp_tools_bound_notice("peer", client->bounded),
              "peer: 1 tool past the first 100 was left out; the tool list's further pages were not read.")
        << server.kind;
  }
}

// Calls of one session carry ids of their own, also when they overlap.
TEST(McpProtocolPeers, RequestIdsAreNumberedPerSession) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  PeerServer peer = http_peer(0);
  ASSERT_GT(peer.port, 0);
  auto client = mcp_user_connect(http_server(peer));
  ASSERT_TRUE(client) << client.error().message;
  std::vector<std::thread> callers;
  std::vector<std::string> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] {
      auto echoed = mcp_client_tools_call(*client, "echo", Json{{"message", std::to_string(i)}});
      answers[i] = echoed ? echoed->text : "failed: " + echoed.error().message;
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answers, (std::vector<std::string>{"0", "1", "2", "3"}));
  const Json seen = report(*client);
  ASSERT_TRUE(seen.contains("ids")) << seen.dump();
  const Json ids = seen["ids"].value(session_of(*client), Json::array());
  ASSERT_EQ(ids.size(), 4u) << seen.dump();
  std::set<std::string> distinct;
  for (const Json& id : ids) distinct.insert(id.dump());
  EXPECT_EQ(distinct.size(), 4u) << "ids repeat within the session: " << ids.dump();
}

// The protocol-version header carries the revision the server chose; a revision the client does not speak
// ends the connection with an error that names it.
TEST(McpProtocolPeers, TheNegotiatedRevisionIsSentAndAnUnknownOneRefused) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  PeerServer older = http_peer(0, {"--version", "2025-03-26"});
  PeerServer unknown = http_peer(0, {"--version", "2099-01-01"});
  ASSERT_GT(older.port, 0);
  ASSERT_GT(unknown.port, 0);
  auto client = mcp_user_connect(http_server(older));
  ASSERT_TRUE(client) << client.error().message;
  auto echoed = mcp_client_tools_call(*client, "echo", Json{{"message", "older"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->text, "older");
  const Json seen = report(*client);
  ASSERT_TRUE(seen.contains("versions")) << seen.dump();
  for (const Json& version : seen["versions"]) EXPECT_EQ(version, "2025-03-26") << seen.dump();

  const std::string refused =
      "The MCP server speaks protocol version 2099-01-01, which this client does not (it speaks 2025-06-18, 2025-03-26, "
      "2024-11-05)";
  for (const McpServerConfig& server : {http_server(unknown), stdio_server({"--version", "2099-01-01"})}) {
    auto failed = mcp_user_connect(server);
    ASSERT_FALSE(failed) << server.kind;
    EXPECT_EQ(failed.error().message, refused) << server.kind;
  }
}

// A server that restarted no longer knows the session, and says so with 404 or, as some servers do, with
// 400: the client starts a new session and sends the call once more, so the calls after the restart
// succeed.
TEST(McpProtocolPeers, ANewSessionAfterTheServerRestarts) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  for (const char* lost : {"404", "400"}) {
    const int port = free_port();
    auto first = std::make_unique<PeerServer>(http_peer(port, {"--lost-session", lost}));
    ASSERT_EQ(first->port, port);
    auto client = mcp_user_connect(http_server(*first));
    ASSERT_TRUE(client) << lost << ": " << client.error().message;
    ASSERT_TRUE(mcp_client_tools_call(*client, "echo", Json{{"message", "before"}}));
    const std::string before = session_of(*client);
    first.reset();  // ends the server, and with it every session it knew
    PeerServer second = http_peer(port, {"--lost-session", lost});
    ASSERT_EQ(second.port, port);
    for (const char* message : {"after", "again"}) {
      auto echoed = mcp_client_tools_call(*client, "echo", Json{{"message", message}});
      ASSERT_TRUE(echoed) << lost << ": " << echoed.error().message;
      EXPECT_EQ(echoed->text, message);
    }
    EXPECT_NE(session_of(*client), before) << lost;
    EXPECT_FALSE(session_of(*client).empty()) << lost;
  }
}

// A stream that ends before its answer says so.
TEST(McpProtocolPeers, AStreamEndedWithoutAnAnswerIsToldAsSuch) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  PeerServer peer = http_peer(0);
  ASSERT_GT(peer.port, 0);
  auto client = mcp_user_connect(http_server(peer));
  ASSERT_TRUE(client) << client.error().message;
  auto vanished = mcp_client_tools_call(*client, "vanish", Json::object());
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().message, "The MCP server ended the stream without an answer");
  auto echoed = mcp_client_tools_call(*client, "echo", Json{{"message", "still here"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
}

// A connection that is dropped ends its session on the server.
TEST(McpProtocolPeers, ADroppedConnectionEndsItsSession) {
  if (!peers_installed()) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  PeerServer peer = http_peer(0);
  ASSERT_GT(peer.port, 0);
  std::string ended;
  {
    auto client = mcp_user_connect(http_server(peer));
    ASSERT_TRUE(client) << client.error().message;
    ended = session_of(*client);
    ASSERT_FALSE(ended.empty());
  }
  auto other = mcp_user_connect(http_server(peer));
  ASSERT_TRUE(other) << other.error().message;
  const Json seen = report(*other);
  ASSERT_TRUE(seen.contains("deleted")) << seen.dump();
  EXPECT_EQ(seen["deleted"], Json::array({ended}));
}
