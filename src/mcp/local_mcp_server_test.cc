#include "mcp/local_mcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
      {"POST", "/mcp", auth, R"({"jsonrpc":"2.0","id":)" + std::string(10000, '[') + std::string(10000, ']') + "}", 400,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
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

namespace {
// A raw client connection to the server's port; -1 when connecting failed.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes the connection or `wait` passes without a byte; nullopt when the
// connection is still open after that wait.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds wait) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}
}  // namespace

TEST(LocalMcpServer, SilentConnectionsTimeOutAndOnlyAFewAreServedAtOnce) {
  TestCore t;
  Cancel stop;
  auto endpoint = mcp_local_start(t.core, &stop, LocalMcpLimits{.read_timeout = std::chrono::milliseconds(300), .max_connections = 2});
  ASSERT_TRUE(endpoint);

  // A head that never ends is cut at the time-out, as is a connection that sends nothing at all.
  const int partial = connect_to(endpoint->port);
  ASSERT_GE(partial, 0);
  ASSERT_GT(::write(partial, "POST /mcp HTTP/1.1\r\nHost: 127", 29), 0);
  const int silent = connect_to(endpoint->port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_until_closed(partial, std::chrono::seconds(10)), "") << "closed without an answer";
  EXPECT_EQ(read_until_closed(silent, std::chrono::seconds(10)), "");
  ::close(partial);
  ::close(silent);
  stop.cancel();

  // With both slots held by connections that stay busy, a third client is served only once one ends.
  Cancel stop2;
  endpoint = mcp_local_start(t.core, &stop2, LocalMcpLimits{.read_timeout = std::chrono::seconds(20), .max_connections = 2});
  ASSERT_TRUE(endpoint);
  const int first = connect_to(endpoint->port), second = connect_to(endpoint->port), third = connect_to(endpoint->port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_GE(third, 0);
  const std::string ping = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                           endpoint->token + "\r\nContent-Length: 24\r\n\r\n{\"id\":1,\"method\":\"ping\"}";
  ASSERT_EQ(::write(third, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(read_until_closed(third, std::chrono::milliseconds(500)), std::nullopt) << "no slot is free yet";
  ::close(first);
  auto answer = read_until_closed(third, std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  ::close(second);
  ::close(third);
  stop2.cancel();
}
