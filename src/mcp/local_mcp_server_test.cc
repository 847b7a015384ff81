#include "mcp/local_mcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mcp/run_tokens.h"
#include "platform/http_client.h"
#include "runs/approval.h"
#include "support/temp_dir.h"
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
  // A refusal names the scheme it takes on the wire too, and the scheme counts in any case.
  auto refused = http_send(*client, HttpRequest{"POST", base + "/mcp", {{"Authorization", "Bearer nope"}}, "{}", 10000});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header("www-authenticate"), "Bearer");
  auto lower = http_send(*client, HttpRequest{"POST", base + "/mcp", {{"Authorization", "bearer " + endpoint->token}},
                                              R"({"jsonrpc":"2.0","id":8,"method":"ping"})", 10000});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 200);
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

// Writes the whole text; false when the connection broke.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A request with the token (a ping unless another body is given) that asks the server to close the
// connection after its answer, or keep it.
std::string ping_request(const std::string& token, std::string_view connection = "close",
                         std::string_view body = R"({"id":1,"method":"ping"})") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + std::string(connection) +
         "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Holds client connections open and closes them at the end of the test.
struct Connections {
  std::vector<int> fds;
  int open(std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  ~Connections() {
    for (int fd : fds) ::close(fd);
  }
};
}  // namespace

TEST(LocalMcpServer, SilentSlowAndIdleConnectionsAreClosed) {
  TestCore t;
  Cancel stop;
  auto endpoint = mcp_local_start(t.core, &stop,
                                  LocalMcpLimits{.idle_timeout = std::chrono::milliseconds(300),
                                                 .request_timeout = std::chrono::milliseconds(600),
                                                 .max_connections = 8});
  ASSERT_TRUE(endpoint);
  Connections c;

  // Nothing sent, a head that stops, a body that stops: closed without an answer.
  const int silent = c.open(endpoint->port);
  const int partial = c.open(endpoint->port);
  const int half_body = c.open(endpoint->port);
  ASSERT_TRUE(silent >= 0 && partial >= 0 && half_body >= 0);
  ASSERT_TRUE(write_all(partial, "POST /mcp HTTP/1.1\r\nHost: 127"));
  ASSERT_TRUE(write_all(half_body, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"id\""));
  EXPECT_EQ(read_until_closed(silent, std::chrono::seconds(20)), "");
  EXPECT_EQ(read_until_closed(partial, std::chrono::seconds(20)), "") << "closed without an answer";
  EXPECT_EQ(read_until_closed(half_body, std::chrono::seconds(20)), "");

  // A head that trickles in a byte at a time, each well within the idle time-out, is still cut: the whole
  // request has its own time-out. The loop ends by itself when the server never closes.
  const int trickle = c.open(endpoint->port);
  ASSERT_GE(trickle, 0);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(400, 'a');
  bool closed = false;
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    closed = !write_all(trickle, head.substr(i, 1)) || read_until_closed(trickle, std::chrono::milliseconds(50)).has_value();
  }
  EXPECT_TRUE(closed) << "the trickling head was never cut";

  // A kept-alive connection is told how long it may stay idle, and closed once it has been idle so long.
  const int kept = c.open(endpoint->port);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(write_all(kept, ping_request(endpoint->token, "keep-alive")));
  auto answer = read_until_closed(kept, std::chrono::seconds(20));
  ASSERT_TRUE(answer) << "the idle kept-alive connection was never closed";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  EXPECT_NE(answer->find("Keep-Alive: timeout=1\r\n"), std::string::npos) << *answer;
  EXPECT_TRUE(answer->ends_with(R"({"id":1,"jsonrpc":"2.0","result":{}})")) << *answer;
  stop.cancel();
}

// Connections need no token to be opened. With time-outs far longer than the test, only giving the place
// of the longest-waiting connection to the newest one lets a real request through a crowd of silent and
// slow ones.
TEST(LocalMcpServer, ACrowdOfIdleConnectionsDoesNotKeepOutARequest) {
  TestCore t;
  Cancel stop;
  const auto long_wait = std::chrono::minutes(5);
  auto endpoint = mcp_local_start(t.core, &stop, LocalMcpLimits{.idle_timeout = long_wait, .request_timeout = long_wait});
  ASSERT_TRUE(endpoint);
  Connections c;
  for (int i = 0; i < 200; ++i) ASSERT_GE(c.open(endpoint->port), 0) << i;
  const int slow = c.open(endpoint->port);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(write_all(slow, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{"));
  const int real = c.open(endpoint->port);
  ASSERT_GE(real, 0);
  ASSERT_TRUE(write_all(real, ping_request(endpoint->token)));
  auto answer = read_until_closed(real, std::chrono::seconds(30));
  ASSERT_TRUE(answer) << "no answer while idle connections hold every place";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  stop.cancel();
}

// A connection whose request is being answered keeps its place however long the tool takes (here: until
// the user answers an approval), while idle ones give way.
TEST(LocalMcpServer, ABusyConnectionKeepsItsPlace) {
  TestCore t;
  Cancel stop;
  auto endpoint = mcp_local_start(t.core, &stop,
                                  LocalMcpLimits{.idle_timeout = std::chrono::minutes(5),
                                                 .request_timeout = std::chrono::minutes(5), .max_connections = 2});
  ASSERT_TRUE(endpoint);
  TempDir work;
  RunContext run;
  run.session_id = "s1";
  run.workdir = work.path().string();
  run.permission_mode = "ask";
  auto guard = run_token_register(run);
  ASSERT_TRUE(guard);
  Connections c;
  const int busy = c.open(endpoint->port);
  ASSERT_GE(busy, 0);
  const std::string call = R"({"id":5,"method":"tools/call","params":{"name":"shell","arguments":{"command":"echo done"}}})";
  ASSERT_TRUE(write_all(busy, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                                  guard->token() + "\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call));
  const std::string approval = pending_approval_wait(*t.core);
  ASSERT_FALSE(approval.empty());

  for (int i = 0; i < 20; ++i) ASSERT_GE(c.open(endpoint->port), 0);
  const int real = c.open(endpoint->port);
  ASSERT_GE(real, 0);
  ASSERT_TRUE(write_all(real, ping_request(endpoint->token)));
  auto pong = read_until_closed(real, std::chrono::seconds(30));
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->starts_with("HTTP/1.1 200")) << *pong;

  ASSERT_TRUE(approval_answer_send(*t.core, approval, true));
  auto answer = read_until_closed(busy, std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  EXPECT_NE(answer->find(R"("text":"done")"), std::string::npos) << *answer;
  stop.cancel();
}

// A crowd of clients at once, more than there are places: every request that arrived is answered, or
// refused with a status the client sees, never with a bare closed connection; clients that send nothing,
// trickle or break off in between keep no one out; and a fresh engine run afterwards gets its tools.
TEST(LocalMcpServer, EveryRequestOfACrowdIsAnswered) {
  TestCore t;
  Cancel stop;
  const auto long_wait = std::chrono::minutes(5);
  auto endpoint = mcp_local_start(t.core, &stop,
                                  LocalMcpLimits{.idle_timeout = long_wait, .request_timeout = long_wait, .max_connections = 8});
  ASSERT_TRUE(endpoint);
  const std::string tools_list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  Connections c;
  std::vector<int> crowd;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) {
      // Beside them: silent ones, one that trickles half a request, one that breaks off in the middle.
      for (int k = 0; k < 20; ++k) ASSERT_GE(c.open(endpoint->port), 0);
      ASSERT_TRUE(write_all(c.open(endpoint->port), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{"));
      const int broken = connect_to(endpoint->port);
      ASSERT_GE(broken, 0);
      write_all(broken, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
      ::close(broken);
    }
    const int fd = c.open(endpoint->port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(write_all(fd, ping_request(endpoint->token, i % 2 ? "close" : "keep-alive", tools_list))) << i;
    crowd.push_back(fd);
  }
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    // A kept-alive answer is read up to its body's end; the server keeps that connection open.
    std::string got;
    for (char buf[65536]; got.find("\"tools\"") == std::string::npos || !got.ends_with("}}");) {
      pollfd p{crowd[i], POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      const ssize_t n = ::read(crowd[i], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const bool answered = got.starts_with("HTTP/1.1 200") && got.find("\"name\":\"memory\"") != std::string::npos;
    const bool refused = got.starts_with("HTTP/1.1 503") && got.find("Retry-After: 1") != std::string::npos;
    EXPECT_TRUE(answered || refused) << "client " << i << " got: " << got.substr(0, 200);
  }

  const int fresh = c.open(endpoint->port);
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(write_all(fresh, ping_request(endpoint->token, "close", tools_list)));
  auto answer = read_until_closed(fresh, std::chrono::seconds(30));
  ASSERT_TRUE(answer) << "the fresh client got no answer";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  EXPECT_NE(answer->find(R"("name":"memory")"), std::string::npos) << *answer;
  stop.cancel();
}
