/*
 * Drives the WebSocket client against a fake server whose behaviour each test supplies as a
 * handler. The handler plays the peer while the test body connects, sends and reads, so the two
 * sides meet mainly through the connection. Reads take an absolute deadline from in(), which
 * bounds a failing test instead of letting it hang. The TLS tests make their own certificates and
 * choose the trusted authority before connecting.
 */
#include "platform/websocket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/fake_ws_server.h"
#include "support/test_pki.h"
#include "support/temp_dir.h"

namespace {
using Clock = std::chrono::steady_clock;
Clock::time_point in(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

void echo(FakeWsPeer& peer) {
  while (auto m = peer.read()) {
    if (m->text ? !peer.send_text(m->data) : !peer.send_binary(m->data)) return;
  }
}
}  // namespace

TEST(WebSocket, EchoesTextBinaryAndLargeMessages) {
  FakeWsServer server(echo);
  auto ws = ws_connect(server.url("/devtools/page/1?x=1"), WsOptions{});
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(ws_send_text(*ws, "hello"));
  auto m = ws_read(*ws, in(5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsKind::Text);
  EXPECT_EQ(m->data, "hello");

  // The length is given because the first byte is zero; built from the pointer alone the string
  // would be empty.
  ASSERT_TRUE(ws_send_binary(*ws, std::string("\0\1\2", 3)));
  m = ws_read(*ws, in(5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsKind::Binary);
  EXPECT_EQ(m->data, std::string("\0\1\2", 3));

  // 30 << 20 is 31,457,280 bytes, below the default max_message of 512 << 20. The one odd byte
  // exposes a payload whose parts moved, which a run of equal bytes would hide.
  std::string big(30 << 20, 'x');
  big[12345] = 'y';
  ASSERT_TRUE(ws_send_text(*ws, big));
  m = ws_read(*ws, in(30000));
  ASSERT_TRUE(m);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not both large strings.
  EXPECT_TRUE(m->data == big) << "a 30 MB message came back altered, size " << m->data.size();
}

TEST(WebSocket, SeesPingsAndPongsAndAnswersPings) {
  // The handler waits for a data message before it pings, and the client's own ping goes out ahead
  // of that message. The pong to "cli" therefore precedes the "srv" ping, which fixes the order
  // checked below.
  FakeWsServer server([](FakeWsPeer& peer) {
    if (!peer.read()) return;
    peer.ping("srv");
    peer.send_text("after ping");
    while (peer.read()) {
    }
  });
  std::vector<std::pair<WsControl, std::string>> seen;
  WsOptions options;
  // Runs on the thread that calls into the client, so seen needs no lock; it is declared before ws
  // and so outlives it.
  options.on_control = [&](WsControl kind, std::string_view payload) { seen.emplace_back(kind, payload); };
  auto ws = ws_connect(server.url(), options);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws_ping(*ws, "cli"));
  ASSERT_TRUE(ws_send_text(*ws, "go"));
  auto m = ws_read(*ws, in(5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after ping");
  std::vector<std::pair<WsControl, std::string>> want{{WsControl::Pong, "cli"}, {WsControl::Ping, "srv"}};
  EXPECT_EQ(seen, want);
}

TEST(WebSocket, ReportsTheClosingCodeAndTheEndOfTheStream) {
  FakeWsServer closer([](FakeWsPeer& peer) { peer.close(4001); });
  auto ws = ws_connect(closer.url(), WsOptions{});
  ASSERT_TRUE(ws);
  auto m = ws_read(*ws, in(5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsKind::Close);
  EXPECT_EQ(m->code, std::optional<std::uint16_t>(4001));
  m = ws_read(*ws, in(5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsKind::Close) << "a closed connection keeps answering Close";
  EXPECT_FALSE(ws_send_text(*ws, "late"));

  // Here the peer leaves without a close frame, and the read must still succeed with Close rather
  // than fail.
  FakeWsServer dropper([](FakeWsPeer& peer) { peer.drop(); });
  auto dropped = ws_connect(dropper.url(), WsOptions{});
  ASSERT_TRUE(dropped);
  m = ws_read(*dropped, in(5000));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->kind, WsKind::Close);
}

// A server that resets the connection right after its close frame: the client's answer to the close fails,
// and the code must still reach the caller (it may say that reconnecting is useless), over TLS too.
TEST(WebSocket, TheClosingCodeSurvivesAResetThatFollowsTheCloseFrame) {
  TestPki pki;
  TrustOnly trust(pki.ca_file);
  for (const bool tls : {false, true}) {
    FakeWsServer server([](FakeWsPeer& peer) { peer.close_then_reset(4004); },
                        tls ? std::optional<FakeTlsIdentity>(pki.server) : std::nullopt);
    for (int i = 0; i < 5; ++i) {  // the reset may reach the client before or after its answer goes out
      auto ws = ws_connect(server.url(), WsOptions{});
      ASSERT_TRUE(ws) << ws.error().message;
      auto m = ws_read(*ws, in(5000));
      ASSERT_TRUE(m) << (tls ? "wss: " : "ws: ") << m.error().message;
      EXPECT_EQ(m->kind, WsKind::Close);
      EXPECT_EQ(m->code, std::optional<std::uint16_t>(4004)) << (tls ? "wss" : "ws");
    }
  }
}

TEST(WebSocket, ATimedOutReadStaysPendingAndACancelWakesAtOnce) {
  FakeWsServer server([](FakeWsPeer& peer) {
    if (!peer.read()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.send_text("late answer");
    while (peer.read()) {
    }
  });
  auto ws = ws_connect(server.url(), WsOptions{});
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws_send_text(*ws, "ask"));
  // 20 ms run out well before the server's 300 ms pause ends, so this read times out and the next
  // one must deliver the message.
  auto m = ws_read(*ws, in(20));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, "TIMEOUT");
  m = ws_read(*ws, in(5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "late answer");

  Cancel cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  const auto started = Clock::now();
  m = ws_read(*ws, in(60'000), &cancel);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread would terminate the program.
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, "CANCELLED");
  // The cancel fires after about 100 ms and the read's own deadline is 60 s, so staying under 30 s
  // shows which one ended the wait.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30)) << "the cancel did not end the wait";
}

TEST(WebSocket, RefusesBadAddressesAndUnreachablePeers) {
  for (std::string_view url : {"http://127.0.0.1/", "ws:///nohost", "not a url"}) {
    auto ws = ws_connect(url, WsOptions{});
    ASSERT_FALSE(ws) << url;
    EXPECT_EQ(ws.error().code, "VALIDATION_ERROR") << url;
  }
  // The server is destroyed at the end of the block, which leaves a port number that was just in
  // use and should now have no listener.
  int port = 0;
  { FakeWsServer gone(echo); port = gone.port(); }
  auto ws = ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/", WsOptions{});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().code, "NETWORK_ERROR");
}

TEST(WebSocket, SecureConnectionsCheckTheTrustStoreAndTheName) {
  TestPki pki("IP:127.0.0.1,DNS:localhost");
  FakeWsServer server(echo, pki.server);
  {
    TrustOnly trust(pki.ca_file);
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto ws = ws_connect("wss://" + host + ":" + std::to_string(server.port()) + "/", WsOptions{});
      ASSERT_TRUE(ws) << host << ": " << ws.error().message;
      ASSERT_TRUE(ws_send_text(*ws, "secure"));
      auto m = ws_read(*ws, in(5000));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "secure");
    }
  }
  // Its authority is the one trusted in the next block, so the name is what must cause the refusal
  // there.
  TestPki other("DNS:elsewhere.test");
  FakeWsServer wrong_name(echo, other.server);
  {
    TrustOnly trust(other.ca_file);
    auto ws = ws_connect(wrong_name.url(), WsOptions{});
    ASSERT_FALSE(ws) << "a certificate for another name was accepted";
    EXPECT_EQ(ws.error().code, "NETWORK_ERROR");
  }
  {
    TrustOnly trust(other.ca_file);  // trusts only the other authority
    auto ws = ws_connect(server.url(), WsOptions{});
    ASSERT_FALSE(ws) << "a certificate of an untrusted authority was accepted";
  }
}
