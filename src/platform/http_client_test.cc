/*
 * Sends real requests through the HTTP client to a fake server in the same process, then checks
 * both ends: what the client returned and what the server recorded. The fixture gives each test
 * its own server and client, plus two slow routes that time-outs, size limits, caller stops and
 * cancels can interrupt. Tests add the other routes they need before sending to them. Handlers run
 * on the server's threads, so the flags and counters they share with a test are atomic. The
 * server's record also proves what an answer can't: that nothing was sent, or that two requests
 * shared a connection.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/fake_http_server.h"

using namespace std::chrono_literals;

namespace {

// How long the slow routes below would go on if nobody stopped them; they stop by themselves after it.
constexpr int kSlowTicks = 100;
// Together with kSlowTicks this bounds a slow route at 100 × 100 ms = 10 s, far beyond the 200 ms
// time-out and the cancels tried against it.
constexpr auto kTickPause = 100ms;

class HttpClientTest : public testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so no test runs with a client that
  // was not set up.
  void SetUp() override {
    auto made = http_client_new({"corvane-test/1", 15000});
    ASSERT_TRUE(made) << made.error().message;
    client = *made;
    server.route_stream("GET", "/slow-stream", "text/event-stream", [](FakeStreamWriter& out) {
      for (int i = 0; i < kSlowTicks; ++i) {
        // Either call returning false ends the handler early, so an interrupted stream need not
        // run through its remaining ticks.
        if (!out.write("data: tick\n\n") || !out.pause(kTickPause)) return;
      }
    });
    server.route("GET", "/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      server.pause(kSlowTicks * kTickPause);
      // Set only after the pause, so a test that finds it still false knows its transfer ended
      // before this handler got as far as answering.
      slow_head_answered = true;
      res.set_content("late", "text/plain");
    });
  }

  // The method stays the default GET; tests that need another one overwrite it on the returned
  // request.
  HttpRequest get(std::string path) {
    HttpRequest request;
    request.url = server.base_url() + path;
    return request;
  }

  std::atomic<bool> slow_head_answered = false;  // outlives the server, whose handlers set it
  FakeHttpServer server;
  HttpClient client;  // declared after the server: its kept-alive connections close first
};

void expect_error(const Result<HttpResponse>& result, std::string_view code, int status) {
  // ASSERT returns from this helper only, so the calling test goes on after a failure. It must
  // come first, since error() is read below.
  ASSERT_FALSE(result) << "status " << result->status;
  // value_or turns a missing code into "", which fails the comparison with a readable message
  // instead of reading an empty optional.
  EXPECT_EQ(result.error().code.value_or(""), code) << result.error().message;
  EXPECT_EQ(result.error().status.value_or(0), status);
  EXPECT_FALSE(result.error().message.empty());
}

}  // namespace

TEST_F(HttpClientTest, GetAndPostCarryHeadersAndBodies) {
  server.route("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Reply", "yes");
    res.set_content("hi", "text/plain");
  });
  server.route("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content("got " + req.body, "application/json");
  });

  HttpRequest hello = get("/hello?q=a%20b");
  hello.headers = {{"X-Test", "1"}};
  auto got = http_send(client, hello);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hi");
  // Asked in capitals although names are stored lower-cased: the lookup has to ignore case on the
  // caller's side too.
  EXPECT_EQ(got->header("X-REPLY").value_or(""), "yes");
  EXPECT_EQ(got->header("content-type").value_or(""), "text/plain");
  EXPECT_FALSE(got->header("x-missing"));

  HttpRequest post = get("/echo");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(5000, 'x');  // large enough that libcurl would ask for "100 Continue"
  auto posted = http_send(client, post);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "got " + post.body);

  auto seen = server.requests();
  // Guards the indexing below; the two sends ran one after the other, so seen[0] is the GET and
  // seen[1] the POST.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/hello");
  // The target keeps the query and its %20 exactly as the caller wrote them, while path stops
  // before the "?".
  EXPECT_EQ(seen[0].target, "/hello?q=a%20b");
  EXPECT_EQ(seen[0].header("x-test").value_or(""), "1");
  EXPECT_EQ(seen[0].header("user-agent").value_or(""), "corvane-test/1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, post.body);
  EXPECT_EQ(seen[1].header("content-type").value_or(""), "application/json");
  // With an Expect header libcurl would hold the body back until the server's interim answer or a
  // short wait, delaying each large POST.
  EXPECT_FALSE(seen[1].header("expect"));
}

TEST_F(HttpClientTest, OtherMethodsAndErrorStatuses) {
  server.route("*", "/thing", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.method == "DELETE" ? 404 : 200;
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string reply;
  };
  // The empty PUT shows that the method survives without a body. For HEAD the route sets "HEAD:"
  // as content, but HTTP sends no body in answer to HEAD, so the client must return an empty one
  // and not wait for the announced length.
  const Case cases[] = {
      {"PATCH", "{\"a\":1}", 200, "PATCH:{\"a\":1}"},
      {"PUT", "", 200, "PUT:"},
      {"DELETE", "", 404, "DELETE:"},  // an error status is an answer, not a failure
      {"HEAD", "", 200, ""},
  };
  for (const auto& c : cases) {
    HttpRequest request = get("/thing");
    request.method = c.method;
    request.body = c.body;
    auto got = http_send(client, request);
    ASSERT_TRUE(got) << c.method << ": " << got.error().message;
    EXPECT_EQ(got->status, c.status) << c.method;
    EXPECT_EQ(got->body, c.reply) << c.method;
    EXPECT_EQ(server.requests().back().method, c.method);
  }
}

TEST_F(HttpClientTest, RedirectIsFollowedOnlyWhenAsked) {
  server.route("GET", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  server.route("GET", "/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved here", "text/plain");
  });

  auto plain = http_send(client, get("/old"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location").value_or(""), "/new");
  // A followed redirect would have added the request for /new, making the count 2.
  EXPECT_EQ(server.requests().size(), 1u) << "the redirect must be left to the caller";

  HttpRequest follow = get("/old");
  follow.follow_redirects = true;
  auto followed = http_send(client, follow);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  EXPECT_FALSE(followed->header("location")) << "headers are the final response's";
}

TEST_F(HttpClientTest, TransportFailuresBecomeErrors) {
  HttpRequest slow = get("/slow-head");
  // The route holds its answer back for up to 10 s, so the 200 ms limit on the whole transfer runs
  // out while the client waits for the head.
  slow.timeout_ms = 200;
  expect_error(http_send(client, slow), "TIMEOUT", 504);

  // A port bound but not listening refuses connections.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // Zeroing leaves the port at 0, which asks the kernel for any free one; getsockname then reads
  // back the port it picked.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  expect_error(http_send(client, refused), "NETWORK_ERROR", 503);
  // Closed only after the send: while the socket holds the port, no other process can start
  // listening there and accept the connection.
  close(sock);

  HttpRequest other_scheme;
  // The client allows only http and https, so libcurl refuses the URL, and that counts as an
  // ordinary transport failure.
  other_scheme.url = "file:///etc/hostname";
  expect_error(http_send(client, other_scheme), "NETWORK_ERROR", 503);
}

TEST_F(HttpClientTest, BadRequestsAreRefusedBeforeSending) {
  HttpRequest injected = get("/hello");
  // Sent as it stands, the CR LF would end the Authorization line and turn the rest into a header
  // of its own.
  injected.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
  auto bad_value = http_send(client, injected);
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().code.value_or(""), "VALIDATION_ERROR");

  HttpRequest bad_method = get("/hello");
  // The spaces and line break would let the method write a whole request line itself; none of them
  // may occur in an HTTP token.
  bad_method.method = "GET /other HTTP/1.1\r\n";
  EXPECT_FALSE(http_send(client, bad_method));

  EXPECT_TRUE(server.requests().empty());
  // A default-made handle has a null `shared`; the send has to report that as an error instead of
  // following the pointer.
  auto unset = http_send(HttpClient{}, get("/hello"));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code.value_or(""), "INTERNAL");
}

TEST_F(HttpClientTest, StreamedChunksArriveInOrderAfterTheHead) {
  server.route("GET", "/stream", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_header("X-Stream", "on");
    server.stream_reply(res, "text/event-stream", [](FakeStreamWriter& out) {
      for (std::string_view part : {"one,", "two,", "three"}) {
        if (!out.write(part) || !out.pause(10ms)) return;
      }
    });
  });
  std::vector<std::string> events;
  std::string body;
  auto got = http_send_stream(
      client, get("/stream"), nullptr,
      [&](std::string_view chunk) {
        // Neighbouring chunks count as one "data" event, because the network may join or split the
        // three writes. Order still shows: a head arriving late would give "data", "head 202 on"
        // and perhaps "data" again.
        if (events.empty() || events.back() != "data") events.push_back("data");
        body += chunk;
        return true;
      },
      [&](const HttpResponse& head) {
        events.push_back("head " + std::to_string(head.status) + " " + head.header("x-stream").value_or(""));
        return true;
      });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 202);
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(body, "one,two,three");
  EXPECT_EQ(events, (std::vector<std::string>{"head 202 on", "data"}));

  // An empty body still shows its head.
  server.route("GET", "/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  int heads = 0;
  auto empty = http_send_stream(
      client, get("/empty"), nullptr, [](std::string_view) { return true; },
      [&](const HttpResponse& head) {
        // Adds one only for a 204, so the expected 1 fails both for a wrong status and for a head
        // delivered twice.
        heads += head.status == 204;
        return true;
      });
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(heads, 1);
}

// The head of a stream reaches the caller when the server sends it, not with the first byte of the body:
// a server may hold an event stream silent for long (until it has something to say), while the caller waits
// to know the stream is open. The head handed over is the final response's, after an interim 100 or a
// followed redirect.
TEST_F(HttpClientTest, TheHeadArrivesBeforeAnyOfTheBody) {
  std::atomic<bool> head_seen = false;
  std::atomic<int> heads_before_body = 0;  // written by the server's threads, read once they answered
  server.route("*", "/quiet", [&](const httplib::Request&, httplib::Response& res) {
    server.stream_reply(res, "text/event-stream", [&](FakeStreamWriter& out) {
      // Silent until the client says it has the head; bounded, so that the old behaviour fails, not hangs.
      for (int i = 0; i < 500 && !head_seen; ++i)
        if (!out.pause(10ms)) return;
      // The wait ends when the client has its head or after 500 × 10 ms = 5 s. Only the first case
      // adds one, and it is counted before any body byte is written.
      heads_before_body += head_seen ? 1 : 0;
      out.write("data: late\n\n");
    });
  });
  server.route("GET", "/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/quiet", 302); });

  HttpRequest plain = get("/quiet");
  HttpRequest followed = get("/hop");
  followed.follow_redirects = true;
  HttpRequest continued = get("/quiet");  // answered "100 Continue" first
  continued.method = "POST";
  continued.body = "{}";
  // Naming Expect explicitly makes libcurl use the interim step even for this 2-byte body.
  continued.headers = {{"Content-Type", "application/json"}, {"Expect", "100-continue"}};
  int round = 0;
  for (const HttpRequest& request : {plain, followed, continued}) {
    SCOPED_TRACE(request.method + " " + request.url);
    // Must be reset before each send; a value left true by the round before would let the server
    // write at once and count a head that had not arrived.
    head_seen = false;
    std::vector<int> statuses;
    std::string body;
    auto got = http_send_stream(
        client, request, nullptr,
        [&](std::string_view chunk) {
          body += chunk;
          return true;
        },
        [&](const HttpResponse& head) {
          statuses.push_back(head.status);
          head_seen = true;
          return true;
        });
    ASSERT_TRUE(got) << got.error().message;
    // Exactly one head per request: passing on the redirect would give {302, 200}, and passing on
    // the interim answer {100, 200}.
    EXPECT_EQ(statuses, std::vector<int>{200});
    EXPECT_EQ(body, "data: late\n\n");
    // The server's count runs over all rounds, so it must read 1, 2, 3. One late head leaves it
    // behind for the remaining rounds as well.
    EXPECT_EQ(heads_before_body, ++round) << "the head came only with the body";
  }
}

TEST_F(HttpClientTest, CallerStopsAStream) {
  int chunks = 0;
  auto got = http_send_stream(client, get("/slow-stream"), nullptr, [&](std::string_view) {
    ++chunks;
    return false;
  });
  // Returning false from the callback is a normal end, unlike a cancel: the result holds the
  // status and no error.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(chunks, 1);
}

TEST_F(HttpClientTest, KeptBodyStopsAtItsLimit) {
  HttpRequest request = get("/slow-stream");  // 12 bytes a tick, far past 30 if it were read to the end
  // The ticks add up to 12, 24, 36 bytes, so the third one crosses the limit and ends the transfer
  // long before the route is done.
  request.max_body = 30;
  expect_error(http_send(client, request), "TOO_LARGE", 502);
  server.route("GET", "/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("12345", "text/plain"); });
  request = get("/small");
  request.max_body = 5;
  auto exact = http_send(client, request);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body, "12345") << "a body of exactly the limit is kept whole";
}

TEST_F(HttpClientTest, CancelStopsATransferAtOnce) {
  // During a slow stream: the token is cancelled from another thread after the first chunk.
  Cancel cancel;
  std::promise<void> first_chunk;
  std::atomic<int> chunks = 0;
  std::thread canceller([&] {
    first_chunk.get_future().wait();
    cancel.cancel();
  });
  auto streamed = http_send_stream(client, get("/slow-stream"), &cancel, [&](std::string_view) {
    // The promise can be fulfilled only once, and a second set_value would throw, so only the
    // first chunk signals the other thread.
    if (chunks++ == 0) first_chunk.set_value();
    return true;
  });
  // Joined before the checks: the thread uses `cancel` and `first_chunk` by reference, and
  // destroying a joinable std::thread ends the program.
  canceller.join();
  expect_error(streamed, "CANCELLED", 499);
  EXPECT_EQ(streamed.error().message, "Cancelled");
  EXPECT_LT(chunks, kSlowTicks) << "the stream ran to its end";

  // While waiting for an answer that has not started: nothing arrives to notice the cancel but the wakeup.
  // The pause lets libcurl's own early timers (such as the 200 ms of happy eyeballs) pass first.
  Cancel waiting;
  std::thread waker([&] {
    // Two requests, because the stream above was the first; the second is the /slow-head request,
    // which the server has then received but not answered.
    if (server.wait_for_requests(2, 1min)) {
      std::this_thread::sleep_for(500ms);
      waiting.cancel();
    }
  });
  auto result = http_send(client, get("/slow-head"), &waiting);
  waker.join();
  expect_error(result, "CANCELLED", 499);
  EXPECT_FALSE(slow_head_answered) << "the transfer ended only when the server answered";

  // Already cancelled: nothing is sent.
  auto before = server.requests().size();
  // Reuses the token cancelled above, which stays cancelled; the unchanged request count shows the
  // check comes before any sending.
  expect_error(http_send(client, get("/slow-head"), &waiting), "CANCELLED", 499);
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(HttpClientTest, ConnectionsArePooledAcrossRequestsAndThreads) {
  server.route("GET", "/n/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    // substr(3) drops "/n/", so "/n/203" is answered with "n=203".
    res.set_content("n=" + req.path.substr(3), "text/plain");
  });
  ASSERT_TRUE(http_send(client, get("/n/1")));
  ASSERT_TRUE(http_send(client, get("/n/2")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The client's port as the server sees it identifies the connection; the same port twice means
  // the second request went over the first one's connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the second request opened a new connection";

  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::atomic<int> right = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique per request, as kEach is below 100: thread 2, round 3 asks for 203. An answer
        // handed to the wrong thread would therefore not match.
        std::string n = std::to_string(t * 100 + i);
        auto got = http_send(client, get("/n/" + n));
        if (got && got->status == 200 && got->body == "n=" + n) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, kThreads * kEach);

  // A kept client is one pool per name: a later use of the name reuses the earlier use's connection.
  auto first = http_client_kept("pool-test", HttpClientConfig{});
  auto again = http_client_kept("pool-test", HttpClientConfig{});
  auto other = http_client_kept("pool-test-other", HttpClientConfig{});
  ASSERT_TRUE(first && again && other);
  // Equal pointers mean one pool, not merely two pools with equal settings.
  EXPECT_EQ(first->shared, again->shared);
  EXPECT_NE(first->shared, other->shared);
  ASSERT_TRUE(http_send(*first, get("/n/3")));
  ASSERT_TRUE(http_send(*again, get("/n/4")));
  seen = server.requests();
  // The last two records are /n/3 and /n/4, sent through two separately fetched handles of the
  // same name.
  EXPECT_EQ(seen[seen.size() - 2].remote_port, seen.back().remote_port);
}

// Proxies come from the environment, as libcurl reads it, for every request.
TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsUsed) {
  // Sets or, given null, unsets a variable for the whole process and puts the earlier state back
  // on destruction. Two overrides of one name nest: they are destroyed in reverse order, so the
  // inner one restores the outer one's value first.
  struct EnvOverride {
    std::string name;
    std::optional<std::string> old;
    EnvOverride(std::string n, const char* value) : name(std::move(n)) {
      // Copied into a string at once, because the setenv or unsetenv that follows may invalidate
      // the pointer from getenv.
      if (const char* was = std::getenv(name.c_str())) old = was;
      if (value) setenv(name.c_str(), value, 1);
      else unsetenv(name.c_str());
    }
    ~EnvOverride() {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  };
  EnvOverride proxy("http_proxy", server.base_url().c_str());
  // Both spellings are cleared because libcurl reads either, and an exemption set on the machine
  // running the test could bypass the proxy.
  EnvOverride no_proxy("no_proxy", nullptr);
  EnvOverride no_proxy_upper("NO_PROXY", nullptr);
  server.route("GET", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });

  HttpRequest request;
  // The .invalid domain is reserved and never resolves, so an answer can come only through the
  // proxy, which receives the name unresolved.
  request.url = "http://proxied.invalid/path";
  auto got = http_send(client, request);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "via proxy");
  EXPECT_EQ(server.requests().back().header("host").value_or(""), "proxied.invalid");

  // A client made for loopback peers takes no proxy at all, even one the environment names for them.
  EnvOverride dead_proxy("http_proxy", "http://127.0.0.1:1");
  auto direct = http_client_new(HttpClientConfig{.no_proxy = true});
  ASSERT_TRUE(direct);
  request.url = server.base_url() + "/direct";
  got = http_send(*direct, request);
  ASSERT_TRUE(got) << got.error().message;
  // A request through a proxy names the full URL as its target; the bare path shows this one went
  // straight to the server.
  EXPECT_EQ(server.requests().back().target, "/direct");
}
