// The executor's answers for tools that live on other servers: the user's MCP servers and the maker's
// connector.
#include <gtest/gtest.h>

#include "cloud/connector.h"
#include "storage/secret_store.h"
#include "support/approval_fake.h"
#include "support/fake_http_server.h"
#include "support/test_core.h"
#include "tools/shell_tool.h"
#include "tools/tool_executor.h"
#include "tools/tool_list.h"

namespace {
// A long answer of many lines, as a chatty server sends it.
std::string big_text() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += (i ? "\nline " : "line ") + std::to_string(i);
  return text;
}

// An MCP server over HTTP whose tools answer by their name: "empty" with no content, "empty_error" with no
// content and the error flag, "big" with big_text().
struct ToolServer {
  FakeHttpServer http;
  ToolServer() {
    http.route("POST", "/mcp", [](const httplib::Request& req, httplib::Response& res) {
      const Json call = Json::parse(req.body);
      const std::string name = call["params"].value("name", "");
      Json result{{"content", Json::array()}};
      if (name == "empty_error") result["isError"] = true;
      if (name == "big") result["content"].push_back(Json{{"type", "text"}, {"text", big_text()}});
      res.set_content(json_dump(Json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", result}}), "application/json");
    });
  }
};
}  // namespace

TEST(ToolExecutorOutsideTools, EmptyAnswersReadNoOutputLongOnesAreClippedAndAGoneServerIsSaid) {
  TestCore t;
  ToolServer server;
  ApprovalFake approvals;
  RunContext ctx;
  ctx.permission_mode = "auto";
  auto user = std::make_shared<UserMcpTools>();
  user->clients["srv"] = std::make_shared<McpClient>(McpClient{mcp_http_client_new(server.http.base_url() + "/mcp", ""), {}, {}});
  for (const char* tool : {"empty", "empty_error", "big"})
    user->routes["mcp__srv__" + std::string(tool)] = UserMcpRoute{"srv", tool};
  user->routes["mcp__gone__x"] = UserMcpRoute{"gone", "x"};  // its server is not among the clients
  ctx.mcp_tools = user;
  // The connector, on the same fake server, with a token that never expires.
  t.core->connector->base_url = server.http.base_url();
  connector_tokens_save(*t.core->connector, Tokens{"cid", "tok", std::nullopt, 0});

  const std::string clipped = shell_output_clip(big_text());
  ASSERT_LT(clipped.size(), big_text().size());
  struct Case {
    const char* tool;
    std::string content;
    bool is_error;
  } cases[] = {
      {"mcp__srv__empty", "(no output)", false},
      {"mcp__srv__empty_error", "(no output)", true},
      {"mcp__srv__big", clipped, false},
      {"mcp__gone__x", "MCP server is not connected", true},
      {"kestrova__empty", "(no output)", false},
      {"kestrova__empty_error", "(no output)", true},
      {"kestrova__big", clipped, false},
  };
  for (const Case& c : cases) {
    ToolOutput out = tool_execute_with(*t.core, ctx, ToolCall{"c1", c.tool, Json::object()}, approvals.options());
    EXPECT_TRUE(out.content == c.content) << c.tool << ": " << out.content.substr(0, 200);
    EXPECT_EQ(out.is_error, c.is_error) << c.tool;
  }
  secret_store_delete("connector-tokens");
}
