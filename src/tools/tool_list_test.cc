/*
 * Checks how native_tools_assemble turns the listings of the user's MCP servers into offered
 * tools, and how limits and unusable schemas are dealt with. ListingServer answers the protocol
 * over a fake HTTP server with a tool list fixed at construction. The assembly tests then compare
 * three results of one run with one another: the definitions in out.tools, the routes in
 * tools_ctx.mcp_tools, and the notices among the events TestCore recorded.
 */
#include "tools/tool_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "support/fake_http_server.h"
#include "support/test_core.h"

TEST(UserMcpToolNames, CleanedAndCutTo64Bytes) {
  struct Case {
    const char* server;
    std::string tool;
    std::string offered;
  };
  // Replacement goes by character, not byte: "ü" takes two bytes but gives one "_", so "ünï"
  // becomes "_n_". In the last case "mcp__server__" takes 13 bytes, which leaves 64 - 13 = 51 for
  // the tool's name.
  const Case cases[] = {
      {"fs", "list files", "mcp__fs__list_files"},
      {"gh", "create-issue.v2", "mcp__gh__create-issue_v2"},
      {"x", "ünï", "mcp__x___n_"},
      {"server", std::string(80, 'a'), "mcp__server__" + std::string(51, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp_offered_name(c.server, c.tool), c.offered) << c.tool;
  // "mcp__s__" takes 8 bytes, so 56 of the 60 b's fit and the digit that tells the two names apart
  // is cut off.
  EXPECT_EQ(mcp_offered_name("s", std::string(60, 'b') + "1"), mcp_offered_name("s", std::string(60, 'b') + "2"))
      << "names equal after the cut: the assembly offers only the first";
}

namespace {
// An MCP server over HTTP that lists `tools` (after initialize and its notification).
struct ListingServer {
  FakeHttpServer http;
  explicit ListingServer(Json tools) {
    http.route("POST", "/mcp", [tools](const httplib::Request& req, httplib::Response& res) {
      const Json call = Json::parse(req.body);
      // A JSON-RPC message without an id is a notification and gets no response object, so a 202
      // with no body ends it.
      if (!call.contains("id")) {
        res.status = 202;
        return;
      }
      Json result = call["method"] == "tools/list" ? Json{{"tools", tools}} : Json::object();
      res.set_content(json_dump(Json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", result}}), "application/json");
    });
  }
};
}  // namespace

// Every offered tool goes into every model request: a server's list is bounded, what was left out is told
// in a notice, and every schema is one a provider accepts.
TEST(NativeToolList, UserServersListsAreBoundedAndTheirSchemasAccepted) {
  TestCore t;
  Json listed = Json::array();
  // These two carry schemas that are not JSON objects, and come first so that the cut at 100 tools
  // keeps them.
  listed.push_back(Json{{"name", "nulls"}, {"description", "null schema"}, {"inputSchema", nullptr}});
  listed.push_back(Json{{"name", "texts"}, {"description", std::string(5000, 'd')}, {"inputSchema", "object"}});
  // With the two above the server lists 20,002 tools; 100 are kept, which gives the 19,902 in the
  // notice.
  for (int i = 0; i < 20000; ++i)
    listed.push_back(Json{{"name", "t" + std::to_string(i)}, {"description", "x"}, {"inputSchema", {{"type", "object"}}}});
  ListingServer server(listed);
  AppConfig settings = app_config_default();
  settings.mcp_servers = {McpServerConfig{.name = "big", .kind = "http", .url = server.http.base_url() + "/mcp"}};
  RunContext ctx;
  ctx.session_id = "s1";

  NativeTools out = native_tools_assemble(*t.core, ctx, settings);
  std::vector<Json> offered;
  for (const Json& def : *out.tools)
    if (def["name"].get<std::string>().starts_with("mcp__big__")) offered.push_back(def);
  // An ASSERT, because the checks below index into the vector and must not run on a shorter one.
  ASSERT_EQ(offered.size(), kMcpToolsMax);
  EXPECT_EQ(offered[0]["name"], "mcp__big__nulls");
  EXPECT_EQ(offered[0]["input_schema"], Json({{"type", "object"}}));
  EXPECT_EQ(offered[1]["input_schema"], Json({{"type", "object"}}));
  // The "[big MCP] " label comes on top of the description's limit instead of counting against it.
  EXPECT_EQ(offered[1]["description"], "[big MCP] " + std::string(kMcpDescriptionMaxChars, 'd'));
  // The listing's order is kept: nulls, texts and t0 to t97 make 100.
  EXPECT_EQ(offered.back()["name"], "mcp__big__t97");
  ASSERT_TRUE(out.tools_ctx.mcp_tools);
  EXPECT_EQ(out.tools_ctx.mcp_tools->routes.size(), kMcpToolsMax);

  std::vector<Json> notices;
  for (const auto& [name, payload] : t.events)
    if (name == "agent-event" && payload["event"]["type"] == "notice") notices.push_back(payload["event"]);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["code"], "MCP_TOOLS_LIMITED");
  EXPECT_EQ(notices[0]["message"],
            "big: 19902 tools past the first 100 were left out; 1 tool description was cut to 1024 characters.");
}

// Each server stays within its own bound, and all of them together within the bound of one request: the
// servers offered first keep their tools, the rest are left out with a notice, and cannot be called.
TEST(NativeToolList, OutsideToolsTogetherStayWithinTheRequestBound) {
  TestCore t;
  Json listed = Json::array();
  // The descriptions alone take 56,000 bytes a server: four servers use 224,000 of the 262,144
  // bytes in 256 KiB, and a fifth would bring them to 280,000.
  for (int i = 0; i < 100; ++i)
    listed.push_back(Json{{"name", "t" + std::to_string(i)}, {"description", std::string(560, 'd')},
                          {"inputSchema", {{"type", "object"}}}});
  ListingServer server(listed);
  AppConfig settings = app_config_default();
  for (const char* name : {"one", "two", "three", "four", "five", "six"})
    settings.mcp_servers.push_back(McpServerConfig{.name = name, .kind = "http", .url = server.http.base_url() + "/mcp"});
  RunContext ctx;
  ctx.session_id = "s1";

  NativeTools out = native_tools_assemble(*t.core, ctx, settings);
  std::map<std::string, std::size_t> offered;  // by server
  std::size_t bytes = 0;
  for (const Json& def : *out.tools) {
    const std::string name = def["name"];
    if (!name.starts_with("mcp__")) continue;
    // The server's name lies between the 5 bytes of "mcp__" and the next "__": in "mcp__one__t0"
    // find returns 8, and 8 - 5 = 3 bytes give "one".
    ++offered[name.substr(5, name.find("__", 5) - 5)];
    bytes += json_dump(def).size();
  }
  EXPECT_LE(bytes, kMcpRequestToolsMaxBytes);
  EXPECT_EQ(offered["one"], 100u);
  EXPECT_EQ(offered["two"], 100u);
  EXPECT_EQ(offered["three"], 100u);
  EXPECT_EQ(offered["four"], 100u);
  // The bound falls within the fifth server's list. How many of its tools fit depends on the
  // serialised size of the definitions, so the count is taken from the result and must agree with
  // the routes and the notice below.
  EXPECT_LT(offered["five"], 100u);
  // operator[] inserts a zero for a server that has no offered tool.
  EXPECT_EQ(offered["six"], 0u);
  ASSERT_TRUE(out.tools_ctx.mcp_tools);
  EXPECT_EQ(out.tools_ctx.mcp_tools->routes.size(), 400 + offered["five"]);

  std::vector<std::string> notices;
  for (const auto& [name, payload] : t.events)
    if (name == "agent-event" && payload["event"]["type"] == "notice" && payload["event"]["code"] == "MCP_TOOLS_LIMITED")
      notices.push_back(payload["event"]["message"]);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], fmt::format("five: {} tools past the 256 KiB of tool definitions all servers together may put in a "
                                    "request were left out.", 100 - offered["five"]));
  EXPECT_EQ(notices[1], "six: 100 tools past the 256 KiB of tool definitions all servers together may put in a request "
                        "were left out.");
}
