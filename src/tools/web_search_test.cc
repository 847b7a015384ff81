/*
 * Tests the search tool and its DuckDuckGo helpers. The plain tests call pure functions with
 * literal input, while the WebSearch fixture points the Brave, Tavily and DuckDuckGo endpoints at
 * a local fake server and keeps keys in a private keyring. A fixture test sets keys and routes,
 * runs a search, then checks the returned text or the requests the server recorded. Within one
 * test a later route for the same path takes the place of the earlier one, and recorded requests
 * add up, so the order of steps matters.
 */
#include "tools/web_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/endpoints.h"
#include "storage/secret_store.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace {
// One result block in the page's markup. The href goes in as given, so callers write "&amp;"
// themselves. The bold number and the "&amp;" in the snippet show that tags are removed and
// entities decoded: result 1 is expected back as "Title 1" and "Snippet & 1".
std::string ddg_result(int i, std::string_view href) {
  return fmt::format(R"(<div><a rel="x" class="result__a" href="{}">Title <b>{}</b></a>
<a class="result__snippet" href="#">Snippet &amp; {}</a></div>)", href, i, i);
}

std::string ddg_page(int results) {
  std::string page = "<html><body>";
  for (int i = 1; i <= results; ++i)
    page += ddg_result(i, fmt::format("//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite{}.example%2Fa%3Fb%3D1&amp;rut=x", i));
  return page + "</body></html>";
}

class WebSearch : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before any key is touched, so that the deletions and the tests' own keys stay in the
    // private keyring.
    use_private_keyring();
    // Clears keys left from before, since a stray key would change which provider is chosen.
    TearDown();
    for (const char* name : {"brave", "tavily", "duckduckgo", "duckduckgo-lite"}) endpoint_override(name, server.base_url());
  }
  void TearDown() override {
    secret_store_delete("search-brave-key");
    secret_store_delete("search-tavily-key");
  }
  void ddg_answers(int status, std::string body, std::string_view path = "/html/") {
    // The handler runs after this function has returned, so it holds its own copies of the status
    // and body.
    server.route("POST", std::string(path), [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/html");
    });
  }
  // Compares the path without its query string; each match adds 1 to the count.
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const RecordedRequest& r : server.requests()) n += r.path == path;
    return n;
  }
  ToolsConfig tools = tools_config_default();
  FakeHttpServer server;
};

// Points PATH at an empty folder for the life of the object, so that no curl is found.
struct NoCurlOnPath {
  // As a member it is destroyed only after the destructor body has restored PATH, so PATH never
  // names a removed folder.
  TempDir empty;
  // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
  // The null test is needed since a std::string cannot be built from a null pointer.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  NoCurlOnPath() { ::setenv("PATH", empty.path().c_str(), 1); }
  ~NoCurlOnPath() { ::setenv("PATH", saved.c_str(), 1); }
};
}  // namespace

TEST(SearchProvider, ChoiceFollowsSettingAndKeys) {
  struct Case {
    const char* setting;
    // In the rows below the flags follow this order: the first row sets "brave" with only a Tavily
    // key, so Tavily is expected. The last row shows that an unknown setting takes the automatic
    // order.
    bool searxng, brave, tavily;
    const char* choice;
  } cases[] = {
      {"brave", false, false, true, "tavily"},   {"auto", false, true, true, "brave"},
      {"searxng", false, false, false, "duckduckgo"}, {"duckduckgo", true, true, true, "duckduckgo"},
      {"tavily", true, true, false, "brave"},    {"searxng", true, true, true, "searxng"},
      {"other", true, false, false, "searxng"},
  };
  for (const Case& c : cases) {
    ToolsConfig tools = tools_config_default();
    tools.search_provider = c.setting;
    tools.searxng_url = c.searxng ? "http://sx" : "";
    EXPECT_EQ(search_provider_parse(tools, c.brave, c.tavily), c.choice) << c.setting;
  }
}

TEST(SearchResults, MapAndFormat) {
  // Covers tags, an entity and a line break at once: the break and the space after it must
  // collapse into a single space.
  auto brave = brave_results_map(Json::parse(R"({"title":"<b>Big</b> &amp;\n news","url":"u","description":"d <i>x</i>"})"));
  ASSERT_TRUE(brave);
  EXPECT_EQ(brave->title, "Big & news");
  EXPECT_EQ(brave->snippet, "d x");
  EXPECT_FALSE(brave_results_map(Json::parse(R"({"title":"t"})")));
  // The title loses its outer blanks but keeps its tags, and the 800-character content is cut to
  // 500.
  auto sx = searxng_results_map(Json{{"title", " <b>T</b> "}, {"url", "u"}, {"content", std::string(800, 'c')}});
  EXPECT_EQ(sx->title, "<b>T</b>");
  EXPECT_EQ(sx->snippet.size(), 500u);
  EXPECT_EQ(search_results_format("tavily", "q", {}), "No results for \"q\" (tavily).");
  // The second hit has an empty snippet, so its entry ends after the address line.
  EXPECT_EQ(search_results_format("brave", "q", {{"A", "http://a", "s"}, {"B", "http://b", ""}}),
            "Search results for \"q\" (brave):\n\n1. A\n   http://a\n   s\n\n2. B\n   http://b\n\nUse web_fetch to read a page.");
}

TEST_F(WebSearch, QueryAndCountRules) {
  EXPECT_EQ(web_search(tools, "   ", std::nullopt).error(), "query is required");
  EXPECT_EQ(web_search(tools, std::string(401, 'q'), std::nullopt).error(), "Keep the query under 400 characters");
  secret_store_set("search-brave-key", "brave-key");
  // An empty but valid result list keeps Brave as the answering provider, so the last recorded
  // request is Brave's and no fallback request follows it.
  server.route("GET", "/res/v1/web/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"web":{"results":[]}})", "application/json");
  });
  struct Case {
    std::optional<std::uint64_t> count;
    // The count expected in the request: the default for none, then the lower bound, the upper
    // bound and an unchanged value.
    const char* sent;
  } cases[] = {{std::nullopt, "8"}, {0, "1"}, {50, "20"}, {5, "5"}};
  for (const Case& c : cases) {
    // The blanks around the 398 letters must be gone from the query echoed in the answer.
    EXPECT_EQ(*web_search(tools, " " + std::string(398, 'q') + " ", c.count),
              "No results for \"" + std::string(398, 'q') + "\" (brave).");
    RecordedRequest last = server.requests().back();
    EXPECT_NE(last.target.find(std::string("&count=") + c.sent), std::string::npos) << last.target;
    EXPECT_EQ(last.header("x-subscription-token"), "brave-key");
  }
}

TEST_F(WebSearch, ProvidersAnswerAndFallBackToDuckDuckGo) {
  secret_store_set("search-tavily-key", "tk");
  server.route("POST", "/search", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tk");
    // The count argument of 3 must arrive as max_results. JSON objects compare by content, so the
    // order of the fields in the body does not matter.
    EXPECT_EQ(Json::parse(req.body), (Json{{"max_results", 3}, {"query", "rust"}}));
    // The first item has no url and must be skipped without taking a number, so A becomes 1 and B
    // becomes 2.
    res.set_content(R"({"results":[{"title":"no url"},{"title":"A","url":"http://a","content":"c"},{"title":"B","url":"http://b"}]})",
                    "application/json");
  });
  EXPECT_EQ(*web_search(tools, "rust", 3),
            "Search results for \"rust\" (tavily):\n\n1. A\n   http://a\n   c\n\n2. B\n   http://b\n\nUse web_fetch to read a page.");

  // With both keys stored Brave is chosen ahead of Tavily, so its 401 is what sets off the
  // fallback.
  secret_store_set("search-brave-key", "bk");
  server.route("GET", "/res/v1/web/search", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  // The page offers more results than the 5 asked for, which shows that the count also limits the
  // fallback.
  ddg_answers(200, ddg_page(12));
  std::string fallback = *web_search(tools, "rust", 5);
  EXPECT_TRUE(fallback.starts_with("(Brave Search answered HTTP 401; used DuckDuckGo instead)\nSearch results for \"rust\" (duckduckgo):\n\n1. Title 1\n   https://site1.example/a?b=1\n   Snippet & 1\n"))
      << fallback;
  EXPECT_NE(fallback.find("\n5. Title 5"), std::string::npos);
  EXPECT_EQ(fallback.find("\n6. "), std::string::npos);

  // Now both DuckDuckGo pages fail as well, so the error must join the two causes.
  ddg_answers(403, "blocked");
  ddg_answers(500, "down", "/lite/");
  EXPECT_EQ(web_search(tools, "rust", 5).error(),
            "Brave Search answered HTTP 401. DuckDuckGo is asking for a bot check right now. Try again in a few "
            "minutes, or add a Brave or Tavily key in Settings → Tools.");

  secret_store_delete("search-brave-key");
  secret_store_delete("search-tavily-key");
  tools.search_provider = "searxng";
  // The path in the base address shows that "/search" is appended to it.
  tools.searxng_url = server.base_url() + "/sx";
  server.route("GET", "/sx/search", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  // DuckDuckGo still answers 403 and 500 from the routes set above, so its error follows
  // SearXNG's.
  EXPECT_TRUE(web_search(tools, "rust", 5).error().starts_with(
      "SearXNG answered HTTP 403 (is the JSON format enabled on that instance?). DuckDuckGo"));
}

// A provider that answers with a redirect does not get its key carried to the address it names: each
// keyed provider in turn redirects to a second server, which sees no request.
TEST_F(WebSearch, AProvidersKeyDoesNotFollowARedirect) {
  FakeHttpServer elsewhere;
  const std::string target = elsewhere.base_url() + "/collect";
  // One pattern covers Brave's GET and Tavily's POST.
  server.route("*", "/(res/v1/web/search|search)", [target](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and body, so a followed redirect would repeat even Tavily's POST at
    // the second server.
    res.status = 307;
    res.set_header("Location", target);
  });
  ddg_answers(200, ddg_page(1));
  for (const char* key : {"search-brave-key", "search-tavily-key"}) {
    ASSERT_TRUE(secret_store_set(key, "key-for-the-provider-only"));
    auto answer = web_search(tools, "rust", 3);
    ASSERT_TRUE(answer) << key;
    // Only the fallback text opens with a bracket; a direct answer starts with "Search results" or
    // "No results".
    EXPECT_TRUE(answer->starts_with("(")) << "the provider failed and DuckDuckGo answered: " << *answer;
    // Without this the Brave key would win again in the second pass and Tavily would not be
    // tested.
    secret_store_delete(key);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(WebSearch, DuckDuckGoPagesLinksAndBotChecks) {
  // Of these four links, the advertisement and the relative address must be dropped; the plain
  // link and the wrapped one stay.
  std::string page = "<html>" + ddg_result(1, "https://plain.example/x?a=1&amp;b=2") +
                     ddg_result(2, "https://duckduckgo.com/y.js?ad_domain=z") + ddg_result(3, "/relative") +
                     ddg_result(4, "//duckduckgo.com/l/?kh=1&uddg=https%3A%2F%2Fok.example%2F") + "</html>";
  ddg_answers(200, page);
  auto hits = duckduckgo_search("q", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].url, "https://plain.example/x?a=1&b=2");
  EXPECT_EQ((*hits)[1].url, "https://ok.example/");
  EXPECT_EQ((*hits)[1].snippet, "Snippet & 4");

  // A genuine empty result answers at once; the lite page is not asked.
  ddg_answers(200, "<p>No  results found</p>");
  // The page has two spaces between "No" and "results" and must still be recognised.
  EXPECT_TRUE(duckduckgo_search("q", 10)->empty());
  EXPECT_EQ(requests_to("/lite/"), 0u);

  // A page without results or an empty-result text makes curl's answer final for that page.
  ddg_answers(200, "<p>something else</p>");
  ddg_answers(200, "<p>Unusual Traffic from your network</p>", "/lite/");
  // Earlier steps already asked this page, so only the difference counts.
  std::size_t html_before = requests_to("/html/");
  EXPECT_TRUE(duckduckgo_search("q", 10).error().starts_with("DuckDuckGo is asking for a bot check"));
  EXPECT_EQ(requests_to("/html/") - html_before, 1u);

  // The same useless first page with a plain server error from the lite page must give the general
  // error, not the bot check one.
  ddg_answers(500, "oops", "/lite/");
  EXPECT_TRUE(duckduckgo_search("q", 10).error().starts_with("DuckDuckGo did not return results."));

  // Lives to the end of the test, so every search below runs without curl.
  NoCurlOnPath no_curl;
  ddg_answers(200, ddg_page(2));
  auto without_curl = duckduckgo_search("q w", 10);
  ASSERT_TRUE(without_curl);
  EXPECT_EQ(without_curl->size(), 2u);
  // The form body must encode the space as "%20", not as "+".
  EXPECT_EQ(server.requests().back().body, "q=q%20w");
}

TEST(DuckDuckGo, UnwrapAndAdRules) {
  // Three forms of link: a wrapped one gives its decoded target, a direct one only has its
  // entities decoded, and one without a scheme gains "https:".
  EXPECT_EQ(duckduckgo_link_unwrap("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fp%3Fq%3D1&amp;rut=abc"),
            "https://a.example/p?q=1");
  EXPECT_EQ(duckduckgo_link_unwrap("https://x.example/?a=1&amp;b=2"), "https://x.example/?a=1&b=2");
  EXPECT_EQ(duckduckgo_link_unwrap("//duckduckgo.com/other"), "https://duckduckgo.com/other");
  EXPECT_TRUE(is_duckduckgo_ad("https://duckduckgo.com/y.js?x"));
  EXPECT_TRUE(is_duckduckgo_ad("https://x/?ad_provider=1"));
  EXPECT_FALSE(is_duckduckgo_ad("https://example.com/"));
  EXPECT_TRUE(is_bot_check_page("Please solve the CAPTCHA"));
  EXPECT_FALSE(is_bot_check_page("normal page"));
}
