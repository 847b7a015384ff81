#include "mcp/local_mcp_server.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/test_core.h"

TEST(LocalMcpServer, ServesTheRouteOnLoopback) {
  TestCore t;
  Cancel stop;
  auto endpoint = mcp_local_start(t.core, &stop);
  ASSERT_TRUE(endpoint);
  EXPECT_NE(endpoint->port, 0);
  EXPECT_EQ(endpoint->token.size(), 43u);
  auto client = http_client_new(HttpClientConfig{});
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + std::to_string(endpoint->port);
  const HttpHeaders auth{{"Authorization", "Bearer " + endpoint->token}, {"Content-Type", "application/json"}};

  struct Case {
    std::string method, path;
    HttpHeaders headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/mcp", auth, R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"POST", "/mcp", {}, std::string(3 * 1024 * 1024, 'x'), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/mcp", {{"Authorization", "Bearer nope"}}, "{}", 401, ""},
      {"GET", "/mcp", auth, "", 405, ""},
      {"DELETE", "/mcp", auth, "", 405, ""},
      {"POST", "/other", auth, "{}", 404, ""},
  };
  for (const Case& c : cases) {
    auto response = http_send(*client, HttpRequest{c.method, base + c.path, c.headers, c.body, 10000});
    ASSERT_TRUE(response) << c.method << " " << c.path << " " << c.status << ": " << response.error().message;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response->body, c.answer) << c.method << " " << c.path;
  }
  // Many requests over the client's kept-alive connection.
  for (int i = 0; i < 50; ++i) {
    auto response = http_send(*client, HttpRequest{"POST", base + "/mcp", auth, R"({"id":1,"method":"ping"})", 10000});
    ASSERT_TRUE(response && response->status == 200);
  }
  stop.cancel();
}
