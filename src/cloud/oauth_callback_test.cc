/*
 * Checks the callback helpers as pure functions, then the listener over real loopback sockets. The
 * pure cases feed request lines, verifiers and page texts straight in and compare the results. The
 * socket cases run the wait on the test's own thread while a second thread plays the browser or
 * fires the cancel; that thread is joined before its results are read.
 */
#include "cloud/oauth_callback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {
const std::string kState = "S";

// Folds kind and value into one string, so a table row checks both at once. A refusal has no
// prefix and cannot be confused with a code whose text is "refused", which would read
// "code:refused".
std::string code_of(std::string_view line) {
  auto outcome = callback_request_decide(line, kState);
  if (!outcome) return "refused";
  return (outcome->kind == CallbackOutcome::Code ? "code:" : "error:") + outcome->value;
}

// Sends raw bytes to the listener and reads what comes back until it closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reported as text rather than as a test failure, because one test expects the port to be
  // closed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // recv gives 0 when the peer closes and -1 on an error, and both end the loop. A connection
  // closed without an answer therefore yields an empty string.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}
}  // namespace

TEST(OAuthCallback, RequestDecisions) {
  // The two sides of the length limit: 128 characters pass and 129 are refused.
  const std::string code128(128, 'c'), code129(129, 'c');
  struct Case {
    std::string line;
    std::string expected;
  };
  // The rows pin the less obvious rules. A wrong state followed by the right one passes; an error
  // may come without a state but not with a wrong one; an error wins over a code; and a token
  // parameter refuses the request even when it is empty.
  const Case cases[] = {
      {"GET /auth/callback?code=abc&state=S HTTP/1.1", "code:abc"},
      {"GET   /auth/callback?code=a+b%21&state=S", "code:a b!"},
      {"GET /auth/callback?code=" + code128 + "&state=S HTTP/1.1", "code:" + code128},
      {"GET /auth/callback?code=" + code129 + "&state=S HTTP/1.1", "refused"},
      {"GET /auth/callback?code=&state=S HTTP/1.1", "refused"},
      {"GET /auth/callback?code=abc&state=X&state=S HTTP/1.1", "code:abc"},
      {"GET /auth/callback?code=abc&state=SS HTTP/1.1", "refused"},
      {"GET /auth/callback?code=abc HTTP/1.1", "refused"},
      {"GET /auth/callback?code=abc&state=S&accessToken= HTTP/1.1", "refused"},
      {"GET /auth/callback?code=abc&state=S&refreshToken=x HTTP/1.1", "refused"},
      {"GET /auth/callback?error=access_denied HTTP/1.1", "error:access_denied"},
      {"GET /auth/callback?error=access_denied&state=X HTTP/1.1", "refused"},
      {"GET /auth/callback?code=abc&error=nope&state=S HTTP/1.1", "error:nope"},
      {"POST /auth/callback?code=abc&state=S HTTP/1.1", "refused"},
      {"get /auth/callback?code=abc&state=S HTTP/1.1", "refused"},
      {"GET /auth/callback/?code=abc&state=S HTTP/1.1", "refused"},
      {"GET /favicon.ico HTTP/1.1", "refused"},
      {"GET", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.line), c.expected) << c.line;
}

TEST(OAuthCallback, PkceMatchesTheRfcExample) {
  EXPECT_EQ(pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest has 256 bits whatever the input's length, and at 6 bits a character that
  // takes 43 characters without padding.
  EXPECT_EQ(pkce_challenge_s256("x").size(), 43u);
}

TEST(OAuthCallback, PageNormalisedAndEscaped) {
  // One text for each rule: the empty one gets its default, 301 characters become 300, and a
  // single space is not empty and so stays.
  auto page = callback_page_deserialize(Json{{"successTitle", ""}, {"successBody", std::string(301, 'b')},
                                             {"errorTitle", " "}, {"errorBody", "<x>"}});
  ASSERT_TRUE(page);
  const CallbackPage n = callback_page_normalize(*page);
  EXPECT_EQ(n.success_title, "Signed in");
  EXPECT_EQ(n.success_body.size(), 300u);
  EXPECT_EQ(n.error_title, " ");
  EXPECT_FALSE(callback_page_deserialize(Json{{"successTitle", "a"}}));
  EXPECT_TRUE(callback_page_deserialize(Json::array({"a", "b", "c", "d"})));
  // The title appears both in the head and in the body, so its escaping is checked in both places.
  const std::string html = callback_page_render("a<b", "'&\"");
  EXPECT_NE(html.find("<title>a&lt;b</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>a&lt;b</h1><p>&#39;&amp;&quot;</p>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(OAuthCallback, WaitServesRefusalsThenTheCallback) {
  auto listener = loopback_listener_bind();
  ASSERT_TRUE(listener);
  // Copied out now because the handle is moved into the wait, while the browser thread still needs
  // the port.
  const std::uint16_t port = listener->port;
  Cancel cancel;
  std::string refused, silent, accepted;
  // The socket already listens, so this thread may connect before the wait begins. Each exchange
  // returns only when its connection is closed, which keeps the three in order.
  std::thread browser([&] {
    refused = raw_exchange(port, "GET /auth/callback?code=&state=S HTTP/1.1\r\n\r\n");
    silent = raw_exchange(port, std::string(9000, 'x'));
    accepted = raw_exchange(port, "GET /auth/callback?code=abc&state=S HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  auto outcome = oauth_callback_wait(std::move(*listener), CallbackPage{"Done", "Close it", "", ""},
                                     std::chrono::seconds(20), "S", cancel);
  // The thread writes the three strings without a lock, so they may be read only after the join.
  browser.join();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->value, "abc");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404 Not Found\r\n")) << refused;
  EXPECT_TRUE(silent.empty()) << "too long a line is closed without an answer";
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << accepted;
  EXPECT_NE(accepted.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(accepted.find("<h1>Done</h1>"), std::string::npos);
  EXPECT_EQ(raw_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "connect failed") << "the port is closed afterwards";
}

TEST(OAuthCallback, CancelAndTimeout) {
  Locked<std::optional<Cancel>> slot;
  pending_callback_cancel(slot);  // nothing pending: nothing happens
  Cancel first = *pending_callback_replace(slot);
  Cancel second = *pending_callback_replace(slot);
  EXPECT_TRUE(first.cancelled()) << "a newer flow ends the older one";
  auto listener = loopback_listener_bind();
  // The cancel may fire before the wait starts or during it, and the result must be the same. The
  // 20 seconds only bound the test if the cancel were lost.
  std::thread canceller([&] { pending_callback_cancel(slot); });
  auto cancelled = oauth_callback_wait(std::move(*listener), {}, std::chrono::seconds(20), "S", second);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "SIGN_IN_CANCELLED");
  EXPECT_EQ(cancelled.error().status, 499);

  // Nobody holds this fresh cancel, so only the 200 ms deadline can end the wait.
  auto timed_out = oauth_callback_wait(*loopback_listener_bind(), {}, std::chrono::milliseconds(200), "S", Cancel());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "SIGN_IN_TIMEOUT");
  EXPECT_EQ(timed_out.error().status, 408);
}
