// The browser's gate spoken to as a browser speaks to its proxy, in front of local services on 127.0.0.1.
#include "tools/browser_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/url.h"
#include "support/fake_http_server.h"

namespace {
// Sends `request` to the gate and reads what comes back until the gate closes (at most 5 s of quiet).
std::string through_gate(const BrowserGate& gate, const std::string& request, const std::string& after_reply = {}) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(gate.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect failed";
  std::string reply;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "send failed";
  char buffer[8192];
  bool sent_after = after_reply.empty();
  for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(got));
    if (!sent_after && reply.find("\r\n\r\n") != std::string::npos) {
      (void)::send(fd.get(), after_reply.data(), after_reply.size(), MSG_NOSIGNAL);
      sent_after = true;
    }
  }
  return reply;
}

std::string get(const std::string& url) {
  const WebUrl parsed = *web_url_parse(url);
  return "GET " + url + " HTTP/1.1\r\nHost: " + parsed.host_port() + "\r\nProxy-Connection: keep-alive\r\n\r\n";
}
}  // namespace

TEST(BrowserGate, CarriesOnlyWhatThePolicyAllowsAndOneRequestPerConnection) {
  FakeHttpServer allowed_service, other_service;
  for (FakeHttpServer* server : {&allowed_service, &other_service})
    server->route("*", ".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Connection", "keep-alive");
      res.set_content("served " + req.method + " " + req.target + " " + req.get_header_value("Connection"), "text/plain");
    });
  auto gate = BrowserGate::start();
  ASSERT_TRUE(gate) << gate.error();
  (*gate)->policy_set(GatePolicy{false, {{allowed_service.base_url(), {"127.0.0.1"}}}});
  (*gate)->sources_set([&] { return std::expected<std::vector<std::string>, std::string>({allowed_service.base_url()}); });

  // Allowed: sent on in origin form, closed after the one answer, with the hop's own headers replaced.
  std::string reply = through_gate(**gate, get(allowed_service.base_url() + "/a?b=1"), get(other_service.base_url() + "/second"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("served GET /a?b=1 close"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("keep-alive"), std::string::npos) << reply;
  EXPECT_TRUE(other_service.requests().empty()) << "a second request rode the first one's connection";

  // Not allowed, whatever the spelling of the address and the road: refused before anything leaves.
  const std::string port = std::to_string(other_service.port());
  for (const std::string& request :
       {get(other_service.base_url() + "/x"), get("http://localhost:" + port + "/x"), get("http://0x7f000001:" + port + "/x"),
        "POST " + other_service.base_url() + "/form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx",
        "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"}) {
    reply = through_gate(**gate, request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden")) << request << reply;
    EXPECT_NE(reply.find("is a local or private address that the user has not allowed"), std::string::npos) << reply;
  }
  EXPECT_TRUE(other_service.requests().empty());
  // A refused tunnel leaves the browser only an error code: the gate keeps why for the tools.
  const auto why = (*gate)->refusal_for("127.0.0.1:" + port);
  EXPECT_NE(why.value_or("").find("is a local or private address"), std::string::npos) << why.value_or("none");

  // What is no proxy request at all.
  for (const std::string& request : {std::string("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"), std::string("nonsense\r\n\r\n"),
                                     "GET https://127.0.0.1:" + port + "/x HTTP/1.1\r\n\r\n",
                                     "CONNECT user@127.0.0.1:" + port + " HTTP/1.1\r\n\r\n"})
    EXPECT_TRUE(through_gate(**gate, request).starts_with("HTTP/1.1 400")) << request;

  // A tunnel to an allowed host and port carries bytes both ways.
  const std::string allowed_port = std::to_string(allowed_service.port());
  reply = through_gate(**gate, "CONNECT 127.0.0.1:" + allowed_port + " HTTP/1.1\r\n\r\n",
                   "GET /tunnelled HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("served GET /tunnelled"), std::string::npos) << reply;

  // Every local address, in mode "auto".
  (*gate)->policy_set(GatePolicy{true, {}});
  EXPECT_NE(through_gate(**gate, get(other_service.base_url() + "/auto")).find("served GET /auto"), std::string::npos);
}

// A request to an allowed local service is carried only while everything that could have made it stands
// on an allowed origin, and only to the address the approval was given at.
TEST(BrowserGate, JudgesLocalRequestsByThePagesThatCouldMakeThem) {
  FakeHttpServer service;
  service.route("*", ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("served", "text/plain"); });
  const std::string origin = service.base_url();
  const std::string other_port = "http://127.0.0.1:" + std::to_string(service.port() == 65535 ? 1 : service.port() + 1);
  struct Case {
    std::string name;
    bool any_local;
    std::vector<std::string> approved_at;  // the addresses the one approval (of the service) was given at
    std::expected<std::vector<std::string>, std::string> sources;
    bool moving;
    bool carried;
  } cases[] = {
      {"the approved page", false, {"127.0.0.1"}, std::vector<std::string>{origin}, false, true},
      {"a public page", false, {"127.0.0.1"}, std::vector<std::string>{"http://8.8.8.8:80"}, false, false},
      {"a public page in auto", true, {}, std::vector<std::string>{"http://8.8.8.8:80"}, false, false},
      {"a local page in auto", true, {}, std::vector<std::string>{other_port}, false, true},
      {"the approved page beside a public popup", false, {"127.0.0.1"}, std::vector<std::string>{origin, "https://8.8.8.8:443"}, false, false},
      {"an opaque document", false, {"127.0.0.1"}, std::vector<std::string>{""}, false, false},
      {"another local page nobody approved", false, {"127.0.0.1"}, std::vector<std::string>{other_port}, false, false},
      {"the blank start while the tools move it", false, {"127.0.0.1"}, std::vector<std::string>{std::string(kGateBlankPage)}, true, true},
      {"the blank start otherwise", false, {"127.0.0.1"}, std::vector<std::string>{std::string(kGateBlankPage)}, false, false},
      {"pages the browser cannot tell", false, {"127.0.0.1"}, std::unexpected<std::string>("gone"), false, false},
      {"an approval given at another address", false, {"127.0.0.2"}, std::vector<std::string>{origin}, false, false},
  };
  auto gate = BrowserGate::start();
  ASSERT_TRUE(gate) << gate.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*gate)->policy_set(GatePolicy{c.any_local, c.any_local ? std::vector<BrowserApproval>{}
                                                             : std::vector<BrowserApproval>{{origin, c.approved_at}}});
    (*gate)->sources_set([&c] { return c.sources; });
    (*gate)->moving_set(c.moving);
    const std::size_t before = service.requests().size();
    const std::string reply = through_gate(**gate, get(origin + "/x"));
    EXPECT_EQ(reply.starts_with("HTTP/1.1 200"), c.carried) << reply;
    EXPECT_EQ(service.requests().size() - before, c.carried ? 1u : 0u);
  }
}

// The origin an address stands for, wrappers included.
TEST(BrowserGate, TellsTheOriginInsideAnAddress) {
  struct Case {
    std::string address, origin;
  } cases[] = {
      {"http://127.0.0.2:8080/a?b#c", "http://127.0.0.2:8080"},
      {"https://Example.test/", "https://example.test:443"},
      {"blob:http://127.0.0.2:8080/0b6f-uuid", "http://127.0.0.2:8080"},
      {"BLOB:https://[::1]/x", "https://[::1]:443"},
      {"filesystem:http://localhost:81/temporary/f.html", "http://localhost:81"},
      {"about:blank", ""},
      {"data:text/html,x", ""},
      {"blob:null/0b6f", ""},
      {"chrome-error://chromewebdata/", ""},
  };
  for (const Case& c : cases) {
    const std::optional<WebUrl> url = browser_url_origin(c.address);
    EXPECT_EQ(url ? browser_origin_text(*url) : std::string(), c.origin) << c.address;
  }
}

// The gate resolves a name itself and connects where it judged, whatever another resolver would say.
TEST(BrowserGate, JudgesNamesByItsOwnLookup) {
  struct Case {
    std::string url;
    std::vector<std::string> answer;
    bool local;
    std::size_t addresses;
  } cases[] = {
      {"http://public.test/", {"8.8.8.8"}, false, 1},
      {"http://mixed.test/", {"8.8.8.8", "10.0.0.1"}, true, 2},
      {"http://nowhere.test/", {}, true, 0},
      {"http://a.localhost./", {"8.8.8.8"}, true, 2},  // a localhost name leads here whatever the lookup says
      {"http://[::1]:81/", {}, true, 1},
      {"http://[::ffff:127.0.0.1]/", {}, true, 1},
      {"http://100.64.0.1/", {}, true, 1},
  };
  for (const Case& c : cases) {
    browser_resolver_set_for_test([&](const std::string&) { return c.answer; });
    const HostJudgement judged = browser_host_judge(*web_url_parse(c.url));
    EXPECT_EQ(judged.local, c.local) << c.url;
    EXPECT_EQ(judged.addresses.size(), c.addresses) << c.url;
  }
  browser_resolver_set_for_test(nullptr);
}

// A proxy in "fake-IP" mode answers every name with an address of 198.18.0.0/15: the browser opens such a
// site as any site of the internet, in every spelling, while a local address beside it still makes it local.
TEST(BrowserGate, AFakeIpAnswerIsASiteOfTheInternet) {
  struct Case {
    std::string url;
    std::vector<std::string> answer;
    bool local;
  } cases[] = {
      {"http://198.18.0.10/", {}, false},
      {"http://0xc612000a/", {}, false},
      {"http://[::ffff:198.19.255.1]/", {}, false},
      {"http://named.test/", {"198.18.0.10"}, false},
      {"http://named.test/", {"198.18.3.7", "198.19.0.1"}, false},
      {"http://both.test/", {"198.18.0.10", "127.0.0.1"}, true},
      {"http://both.test/", {"198.18.0.10", "192.168.1.1"}, true},
  };
  for (const Case& c : cases) {
    browser_resolver_set_for_test([&](const std::string&) { return c.answer; });
    EXPECT_EQ(browser_host_judge(*web_url_parse(c.url)).local, c.local) << c.url;
  }
  browser_resolver_set_for_test(nullptr);
}
