#include "tools/tool_list.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/test_core.h"

TEST(UserMcpToolNames, CleanedAndCutTo64Bytes) {
  struct Case {
    const char* server;
    std::string tool;
    std::string offered;
  };
  const Case cases[] = {
      {"fs", "list files", "mcp__fs__list_files"},
      {"gh", "create-issue.v2", "mcp__gh__create-issue_v2"},
      {"x", "ünï", "mcp__x___n_"},
      {"server", std::string(80, 'a'), "mcp__server__" + std::string(51, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp_offered_name(c.server, c.tool), c.offered) << c.tool;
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
  listed.push_back(Json{{"name", "nulls"}, {"description", "null schema"}, {"inputSchema", nullptr}});
  listed.push_back(Json{{"name", "texts"}, {"description", std::string(5000, 'd')}, {"inputSchema", "object"}});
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
  ASSERT_EQ(offered.size(), kMcpToolsMax);
  EXPECT_EQ(offered[0]["name"], "mcp__big__nulls");
  EXPECT_EQ(offered[0]["input_schema"], Json({{"type", "object"}}));
  EXPECT_EQ(offered[1]["input_schema"], Json({{"type", "object"}}));
  EXPECT_EQ(offered[1]["description"], "[big MCP] " + std::string(kMcpDescriptionMaxChars, 'd'));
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
