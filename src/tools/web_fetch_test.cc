/*
 * Checks the address guard first as pure functions and then the whole fetch against a fake server
 * on 127.0.0.1. The first three tests judge literals and names with the loopback exception off,
 * which is its default. The WebFetch fixture turns that exception on for each test, because the
 * guard would otherwise refuse the fake server itself. From there the tests follow a fetch through
 * refusal, redirects, URL parsing and body conversion to the pinned connection, often looking at
 * the requests the server recorded to prove what was or was not sent.
 */
#include "tools/web_fetch.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/url.h"
#include "support/network_isolation.h"
#include "support/fake_http_server.h"

// The table of what is not public, row by row: every block at both of its ends and just outside them, the
// IPv4-mapped form judged as its IPv4 address, and the blocks outside the table (benchmarking, the
// protocol-assignment and relay blocks, documentation IPv6, IPv4-compatible forms) public.
TEST(IpIsPublic, EveryRowOfTheAddressTable) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      // IPv4 rows.
      {"0.0.0.0", false},           {"0.255.255.255", false},     {"1.0.0.0", true},
      {"9.255.255.255", true},      {"10.0.0.0", false},          {"10.255.255.255", false},    {"11.0.0.0", true},
      {"100.63.255.255", true},     {"100.64.0.0", false},        {"100.127.255.255", false},   {"100.128.0.0", true},
      {"126.255.255.255", true},    {"127.0.0.0", false},         {"127.255.255.255", false},   {"128.0.0.0", true},
      {"169.253.255.255", true},    {"169.254.0.0", false},       {"169.254.255.255", false},   {"169.255.0.0", true},
      {"172.15.255.255", true},     {"172.16.0.0", false},        {"172.31.255.255", false},    {"172.32.0.0", true},
      {"192.0.1.255", true},        {"192.0.2.0", false},         {"192.0.2.255", false},       {"192.0.3.0", true},
      {"192.167.255.255", true},    {"192.168.0.0", false},       {"192.168.255.255", false},   {"192.169.0.0", true},
      {"198.51.99.255", true},      {"198.51.100.0", false},      {"198.51.100.255", false},    {"198.51.101.0", true},
      {"203.0.112.255", true},      {"203.0.113.0", false},       {"203.0.113.255", false},     {"203.0.114.0", true},
      {"223.255.255.255", true},    {"224.0.0.0", false},         {"224.0.0.1", false},         {"239.255.255.255", false},
      {"240.0.0.1", false},         {"255.255.255.255", false},
      // IPv4 blocks the table leaves public.
      {"198.18.0.0", true},         {"198.18.0.10", true},        {"198.19.255.255", true},     {"192.0.0.0", true},
      {"192.0.0.8", true},          {"192.0.0.255", true},        {"192.88.99.1", true},        {"8.8.8.8", true},
      // IPv6 rows.
      {"::", false},                {"::1", false},               {"::2", true},
      {"fbff:ffff::1", true},       {"fc00::", false},            {"fd00::1", false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},         {"fe7f:ffff::1", true},       {"fe80::", false},
      {"fe80::1", false},           {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},         {"fec0::1", true},
      {"ff00::", false},            {"ff02::1", false},           {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // IPv6 blocks the table leaves public.
      {"2001:db8::1", true},        {"2001:db8::", true},         {"3fff::1", true},            {"100::1", true},
      {"5f00::1", true},            {"2606:4700::1111", true},
      // IPv6 holding IPv4: the mapped form is judged as its IPv4 address, before the IPv6 rows.
      {"::ffff:8.8.8.8", true},     {"::ffff:127.0.0.1", false},  {"::ffff:10.1.2.3", false},   {"::ffff:0.0.0.0", false},
      {"::ffff:198.18.0.1", true},  {"::ffff:224.0.0.1", false},
      // Other ::a.b.c.d forms are public.
      {"::8.8.8.8", true},          {"::127.0.0.1", true},        {"::10.1.2.3", true},         {"::169.254.169.254", true},
      {"::ffff:0:127.0.0.1", true},
      // No address at all.
      {"not an address", false},    {"", false},                  {"1.2.3", false},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed address names the row
  // that failed.
  for (const Case& c : cases) EXPECT_EQ(ip_is_public(c.ip), c.is_public) << c.ip;
}

// An IPv6 address that reaches an IPv4 network through a translator or relay (NAT64, 6to4, Teredo) is
// judged by the IPv4 address it leads to.
TEST(IpIsPublic, Ipv6FormsThatReachAnIpv4AddressThroughATranslator) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"64:ff9b::127.0.0.1", false},      {"64:ff9b::7f00:1", false},          {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::a9fe:a9fe", false},      {"64:ff9b::192.168.1.1", false},     {"64:ff9b::8.8.8.8", true},
      {"64:ff9b::198.18.0.1", true},      {"2002:7f00:1::", false},            {"2002:a9fe:a9fe::1", false},
      {"2002:808:808::1", true},          {"2002:c612:1::1", true},            {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ip_is_public(c.ip), c.is_public) << c.ip;
}

// One judge for the browser and web_fetch: every form a browser reads as this machine or a private network.
// Only literals and localhost names are judged here, so no lookup leaves the machine.
TEST(UrlHostLocal, EveryFormOfALocalAddress) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://localhost/", true},           {"http://LOCALHOST./", true},          {"http://foo.localhost:8080/", true},
      {"https://a.b.LocalHost../x", true},   {"http://127.1/", true},               {"http://0x7f000001/", true},
      {"http://2130706433/", true},          {"http://0177.0.0.1/", true},          {"http://0.0.0.0/", true},
      {"http://[::]/", true},                {"http://[::1]:9/", true},             {"http://[::ffff:127.0.0.1]/", true},
      {"http://[fe80::1]/", true},           {"http://10.1.2.3/", true},            {"http://192.168.0.1/", true},
      {"http://172.16.0.1/", true},          {"http://169.254.169.254/", true},     {"http://[fd00::1]/", true},
      {"http://8.8.8.8/", false},            {"http://[2001:db8::1]/", false},     {"http://0x08080808/", false},
      {"http://[::ffff:8.8.8.8]/", false},   {"http://[64:ff9b::127.0.0.1]/", true}, {"http://[::127.0.0.1]/", false},
      {"http://[64:ff9b::8.8.8.8]/", false},
  };
  for (const Case& c : cases) {
    auto url = web_url_parse(c.url);
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url_host_local(*url), c.local) << c.url;
  }
  // A name that does not resolve may still be found by the browser: local. Tried only where no lookup
  // can leave the machine.
  if (network_isolated()) {
    EXPECT_TRUE(url_host_local(*web_url_parse("http://no-such-name.invalid/")));
  }
  // Refused by name before the resolver is asked, so this needs no network isolation. It relies on
  // the loopback exception being off.
  EXPECT_EQ(fetch_target_check("http://foo.localhost/").refusal,
            "foo.localhost points to a private or local address; web_fetch only reads public sites");
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests never carry over
// from one test to the next.
class WebFetch : public testing::Test {
 protected:
  // The flag is global to the process, not part of the fixture. TearDown has to clear it, or tests
  // that run later would see loopback addresses allowed.
  void SetUp() override { web_fetch_allow_loopback_for_test(true); }
  void TearDown() override { web_fetch_allow_loopback_for_test(false); }
  ToolOutput fetch(const std::string& path) { return web_fetch_run(Json{{"url", server.base_url() + path}}); }
  FakeHttpServer server;
};

TEST_F(WebFetch, RefusesWhatIsNotAPublicWebAddress) {
  // The checks run in order: parsing, then scheme, then address. A missing url ends like an empty
  // one, and ftp and file URLs are refused before any host is looked up. The last two rows show
  // that the fixture's exception admits loopback only, not other private addresses.
  struct Case {
    Json input;
    const char* content;
  } cases[] = {
      {Json::object(), "Invalid URL"},
      {Json{{"url", ""}}, "Invalid URL"},
      {Json{{"url", "example"}}, "Invalid URL"},
      {Json{{"url", "ftp://example.com/x"}}, "Only http and https URLs are allowed"},
      {Json{{"url", "file:///etc/passwd"}}, "Only http and https URLs are allowed"},
      {Json{{"url", "http://10.1.2.3/"}}, "10.1.2.3 points to a private or local address; web_fetch only reads public sites"},
      {Json{{"url", "http://169.254.169.254/latest"}},
       "169.254.169.254 points to a private or local address; web_fetch only reads public sites"},
  };
  for (const Case& c : cases) {
    ToolOutput out = web_fetch_run(c.input);
    EXPECT_EQ(out.content, c.content) << json_dump(c.input);
    EXPECT_TRUE(out.is_error);
  }
  // With the exception off, the fake server is just another local address.
  web_fetch_allow_loopback_for_test(false);
  EXPECT_EQ(fetch("/").content, "127.0.0.1 points to a private or local address; web_fetch only reads public sites");
  // Covers the whole test: the refusal comes before a connection is opened, so the server saw
  // nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebFetch, FollowsFiveRedirectsWithChecksAndReportsTheSixth) {
  // Each /hopN leads to the next, and /hop7 is the page. i is captured by value because the
  // handlers run after the loop has ended.
  for (int i = 1; i <= 6; ++i)
    server.route("GET", "/hop" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/hop" + std::to_string(i + 1));
    });
  server.route("GET", "/hop7", [](const httplib::Request&, httplib::Response& res) { res.set_content("end", "text/plain"); });
  // Starting at /hop2 takes five redirects to /hop7, and the count of 5 does not exceed the limit.
  ToolOutput five = fetch("/hop2");
  EXPECT_EQ(five.content, "end");
  EXPECT_FALSE(five.is_error);
  // One hop more: the answer of /hop6 is the sixth redirect, so the fetch stops and reports where
  // it pointed. The Location is quoted as the server sent it, still relative. This is no error,
  // since the model can go on from there.
  ToolOutput six = fetch("/hop1");
  EXPECT_EQ(six.content, "Redirect (302) to /hop7. Fetch that URL if you need it.");
  EXPECT_FALSE(six.is_error);

  // A redirect without a Location takes the same branch as one over the limit, which leaves
  // nothing between "to " and the full stop.
  server.route("GET", "/bare", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  EXPECT_EQ(fetch("/bare").content, "Redirect (302) to . Fetch that URL if you need it.");
  // Every hop goes through fetch_target_check again, so a public page cannot lead the fetch into a
  // private network.
  server.route("GET", "/to-private", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "http://192.168.1.1/admin");
  });
  EXPECT_EQ(fetch("/to-private").content,
            "192.168.1.1 points to a private or local address; web_fetch only reads public sites");
  // The Location parses as a URL, so it is not a "Bad redirect"; the scheme check of the next
  // round refuses it.
  server.route("GET", "/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "ftp://example.com/");
  });
  EXPECT_EQ(fetch("/to-ftp").content, "Only http and https URLs are allowed");
}

TEST_F(WebFetch, ReadsAddressesAsBrowsersDo) {
  // One pattern answers for all the page paths, so the content alone proves little; the target
  // column shows what was really requested.
  server.route("GET", "/page.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/plain"); });
  // Mixes raw spaces with an escape already in place: the spaces become %20, %C3%A9 is not escaped
  // a second time, and the fragment is not sent.
  server.route("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "page two/caf%C3%A9?x=1 2#part");
  });
  const std::string port = std::to_string(server.port());
  // Surrounding white space is dropped, backslashes and missing slashes after the scheme are
  // repaired, and /a/../page collapses to /page. Port 65536 is one above the highest port, and a
  // space in a host is refused.
  struct Case {
    std::string url;
    std::string content;
    // Empty when the URL must fail before any request is made.
    std::string target;  // the request line's target the server saw
  } cases[] = {
      {server.base_url() + "/page#section", "page", "/page"},
      {" " + server.base_url() + "/page one/caf\xC3\xA9?q=a b\n", "page", "/page%20one/caf%C3%A9?q=a%20b"},
      {"http:127.0.0.1:" + port + "\\page\\x", "page", "/page/x"},
      {"HTTP://127.0.0.1:" + port + "/a/../page", "page", "/page"},
      {server.base_url() + "/moved", "page", "/page%20two/caf%C3%A9?x=1%202"},
      {"http://127.0.0.1:65536/page", "Invalid URL", ""},
      {"http://exa mple.com/", "Invalid URL", ""},
  };
  for (const Case& c : cases) {
    // The rows share one server, so each compares with the count before it. The /moved row adds
    // two requests, hence the check for more rather than for exactly one; back() is then the
    // request after the redirect.
    const std::size_t before = server.requests().size();
    ToolOutput out = web_fetch_run(Json{{"url", c.url}});
    EXPECT_EQ(out.content, c.content) << c.url;
    if (c.target.empty()) {
      EXPECT_EQ(server.requests().size(), before) << c.url;
      continue;
    }
    ASSERT_GT(server.requests().size(), before) << c.url;
    EXPECT_EQ(server.requests().back().target, c.target) << c.url;
  }
}

TEST_F(WebFetch, TurnsBodiesIntoBoundedText) {
  // The body holds a tag but neither starts with '<' nor is labelled html, so it must come back
  // untouched.
  server.route("GET", "/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"a\": \"<b>\"}", "application/json");
  });
  // Treated as markup although the type does not say so, because the trimmed body starts with '<'.
  server.route("GET", "/xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("  <root><item>x</item></root>", "application/octet-stream");
  });
  // An error status still hands over the page text, after a line with the status.
  server.route("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<title>Nope</title><p>not here</p>", "text/html");
  });
  // 3 << 20 is 3,145,728 bytes, above the body limit of 2,097,152. Stopping the download there is
  // not a failure: what has arrived is kept and then cut to 40,000 characters.
  server.route("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 << 20, 'z'), "text/plain");
  });
  // Exactly at the limit: the comparison is "greater than", so nothing is cut and no mark is
  // added.
  server.route("GET", "/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(40000, 'e'), "text/plain");
  });
  EXPECT_EQ(fetch("/json").content, "{\"a\": \"<b>\"}");
  EXPECT_EQ(fetch("/xml").content, "x");
  ToolOutput missing = fetch("/missing");
  EXPECT_EQ(missing.content, "HTTP 404\n# Nope\n\nNopenot here");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(fetch("/big").content, std::string(40000, 'z') + "\n… (truncated)");
  EXPECT_EQ(fetch("/exact").content, std::string(40000, 'e'));
  // Guards the back() on the next line, which would be undefined on an empty list.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().header("user-agent"), "KestrovaAgent/0.1.2");
}

// A name is resolved once and the request is pinned to the addresses that passed the check.
TEST_F(WebFetch, ConnectsOnlyToTheVettedAddresses) {
  // Passes only because of the fixture's exception; otherwise the name is refused before it is
  // resolved.
  FetchTarget target = fetch_target_check("http://localhost:" + std::to_string(server.port()) + "/x");
  ASSERT_EQ(target.refusal, "");
  // One pin holds all addresses of the name, separated by commas, however many there are.
  ASSERT_EQ(target.pins.size(), 1u);
  EXPECT_TRUE(target.pins[0].starts_with("localhost:" + std::to_string(server.port()) + ":")) << target.pins[0];
  // Searched for rather than compared, as localhost may also resolve to ::1.
  EXPECT_NE(target.pins[0].find("127.0.0.1"), std::string::npos);

  server.route("GET", "/pinned", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  auto client = http_client_new({});
  ASSERT_TRUE(client);
  HttpRequest request;
  // Names under .invalid are reserved and do not resolve, so an answer proves that the client used
  // the pinned address. http_send is called directly because web_fetch_run would stop at the
  // failed lookup.
  request.url = "http://unresolvable.invalid:" + std::to_string(server.port()) + "/pinned";
  request.resolve = {"unresolvable.invalid:" + std::to_string(server.port()) + ":127.0.0.1"};
  auto response = http_send(*client, request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  // The same path from end to end, with a name that web_fetch_run resolves and pins itself.
  EXPECT_EQ(web_fetch_run(Json{{"url", "http://localhost:" + std::to_string(server.port()) + "/pinned"}}).content, "ok");
}
