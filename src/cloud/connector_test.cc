/*
 * Runs the connector's connect, token, tool and revoke paths and the provider sign-in against a
 * fake service over loopback HTTP. The fixture points both core addresses at that service and
 * deletes two stored secrets, so a test starts signed out and disconnected. Tests then either go
 * through TestBrowser, which follows the redirects back to the callback listener, or save a Tokens
 * value directly to reach one state. The fake's knobs spoil single answers, and its request counts
 * show what was or wasn't sent. The last test leaves the connector out and checks the fake's own
 * refusals, because the other tests rest on them.
 */
#include "cloud/connector.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/account_seam.h"
#include "cloud/oauth_callback.h"
#include "cloud/provider_sign_in.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/url.h"
#include "storage/secret_store.h"
#include "support/fake_kestrova.h"
#include "support/test_core.h"

namespace {
// Plays the browser: fetches the opened address on a thread of its own and follows the redirects to the
// loopback callback. Remembers the address.
struct TestBrowser {
  std::string opened;
  std::vector<std::thread> threads;
  // The lambda captures this, so the TestBrowser must stay in place and outlive the host it hands
  // out. The opener returns at once with success; a failed fetch shows up only as a flow that gets
  // no callback.
  BrowserHost host() {
    return BrowserHost{[this](const std::string& url) -> Result<void> {
                         opened = url;
                         // The thread takes its own copy of the address, because a later connect
                         // with the same browser overwrites opened while this fetch may still run.
                         threads.emplace_back([url] {
                           HttpClient client = *http_client_new({});
                           (void)http_send(client, HttpRequest{.url = url, .timeout_ms = 10000, .follow_redirects = true});
                         });
                         return {};
                       },
                       {}};
  }
  ~TestBrowser() {
    // Destroying a std::thread that is still joinable ends the process, so each one is joined
    // here. The 10 s request timeout keeps that join from waiting without end.
    for (auto& t : threads) t.join();
  }
};

struct ConnectorTest : ::testing::Test {
  TestCore t;
  FakeKestrova fake;
  ConnectorState& connector() { return *t.core->connector; }
  // The account side and the connector keep separate base addresses, and both have to lead to the
  // fake. The secret store is reached through free functions rather than through the core, so
  // tokens left there by an earlier test are deleted before this one starts.
  void SetUp() override {
    t.core->remote->base_url = fake.base_url();
    connector().base_url = fake.base_url();
    secret_store_delete("connector-tokens");
    secret_store_delete("refresh-token");
  }
  // Logs in with the password account the fake knows and applies the tokens to the remote, which
  // connect needs. It returns void because ASSERT_TRUE does a plain return; a failure there leaves
  // only this helper, and the calling test runs on.
  void sign_in() {
    auto login = remote_post_json(*t.core->remote, "/auth/login", Json{{"email", "ada@example.com"}, {"password", "correct horse"}});
    ASSERT_TRUE(login_tokens_apply(*t.core->remote, login->value));
  }
  Result<OrderedJson> connect(TestBrowser& browser) {
    return connector_connect_flow(*t.core->remote, connector(), {}, browser.host(), std::chrono::seconds(20));
  }
};
}  // namespace

TEST(ConnectorTokens, LifetimesAndReader) {
  struct Case {
    const char* response;
    std::int64_t expires_at;
  };
  // The expected values fit taking 60 s off the lifetime, turning it into milliseconds and adding
  // the current time, clamped at each step. So 3600 gives (3600 - 60) * 1000 = 3540000 after now,
  // and 30 gives -30000, already past. A missing or fractional lifetime counts as 3600. The
  // largest value stays at the maximum, while the smallest clamps at the minimum before the 1000
  // is added.
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":3600})", 1000 + 3540000},
      {R"({"access_token":"a"})", 1000 + 3540000},
      {R"({"access_token":"a","expires_in":1.5})", 1000 + 3540000},
      {R"({"access_token":"a","expires_in":30})", 1000 - 30000},
      {R"({"access_token":"a","expires_in":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"access_token":"a","expires_in":-9223372036854775808})", std::numeric_limits<std::int64_t>::min() + 1000},
  };
  for (const Case& c : cases) {
    auto tokens = oauth_token_response_parse(*json_parse(c.response), "cid", "old", 1000);
    ASSERT_TRUE(tokens) << c.response;
    EXPECT_EQ(tokens->expires_at, c.expires_at) << c.response;
    // None of the responses carries a refresh token, so the one passed in has to survive.
    EXPECT_EQ(tokens->refresh, "old");
  }
  // An access_token of the wrong type is treated like a missing one.
  EXPECT_EQ(oauth_token_response_parse(Json{{"access_token", 1}}, "c", {}, 0).error().message, "No access token");

  // An absent refresh token is written as an explicit null, and the key order is part of the
  // stored form.
  EXPECT_EQ(json_dump(tokens_serialize(Tokens{"c", "a", std::nullopt, 5})), R"({"clientId":"c","access":"a","refresh":null,"expiresAt":5})");
  // The reader lets an unknown key pass and takes a missing refresh as none. A fractional or null
  // expiry, a refresh that is not a string and a missing clientId are each refused.
  EXPECT_TRUE(tokens_deserialize(*json_parse(R"({"clientId":"c","access":"a","expiresAt":0,"x":1})")));
  for (const char* bad : {R"({"clientId":"c","access":"a","expiresAt":1.5})", R"({"clientId":"c","access":"a","expiresAt":null})",
                          R"({"clientId":"c","access":"a","refresh":3,"expiresAt":0})", R"({"access":"a","expiresAt":0})"})
    EXPECT_FALSE(tokens_deserialize(*json_parse(bad))) << bad;
}

TEST_F(ConnectorTest, AccessTokenRefreshesAndARefusedRefreshForgets) {
  EXPECT_EQ(connector_access_token(connector()).error().code, "CONNECTOR_NOT_CONNECTED");
  connector_tokens_save(connector(), Tokens{"cid", "never", std::nullopt, 0});
  EXPECT_EQ(*connector_access_token(connector()), "never") << "expiresAt 0 never expires";

  // An expiry of 1 ms after the epoch is long past, so asking for the token forces a refresh,
  // which the fake refuses for this refresh token.
  connector_tokens_save(connector(), Tokens{"cid", "old", "bad-refresh", 1});
  auto refused = connector_access_token(connector());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "CONNECTOR_EXPIRED");
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_FALSE(connector_tokens_present(connector()));

  // With no refresh token there is nothing to renew with. The first call reports the expiry and
  // drops the tokens, which is why the same call then answers that nothing is connected.
  connector_tokens_save(connector(), Tokens{"cid", "old", std::nullopt, 1});
  EXPECT_EQ(connector_access_token(connector()).error().code, "CONNECTOR_EXPIRED");
  EXPECT_EQ(connector_access_token(connector()).error().code, "CONNECTOR_NOT_CONNECTED");
}

TEST_F(ConnectorTest, ConnectListsCallsAndDisconnects) {
  TestBrowser browser;
  // Without an account session the flow stops before any request goes out, so nothing gets
  // registered at the service for a user who is signed out.
  EXPECT_EQ(connect(browser).error().code, "SIGN_IN_REQUIRED");
  EXPECT_TRUE(fake.server.requests().empty());
  sign_in();

  auto status = connect(browser);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(json_dump(*status), R"({"connected":true,"toolCount":2})");
  // The scopes are joined by spaces, which the query writes as plus signs, and each colon becomes
  // %3A. The trailing plus in the expected text shows that at least one more scope follows these
  // two.
  EXPECT_NE(browser.opened.find("scope=images%3Agenerate+video%3Agenerate+"), std::string::npos) << browser.opened;
  EXPECT_NE(browser.opened.find("&resource=" + url_encode(fake.base_url() + "/mcp")), std::string::npos);
  EXPECT_EQ(fake.count("POST", "/oauth/register"), 1);

  // The list is cached: a second listing sends nothing.
  ASSERT_TRUE(connector_tools_list(connector()));
  // Connecting already listed the tools to fill in toolCount, and that accounts for all three
  // posts. A fourth would mean the cache was missed.
  EXPECT_EQ(fake.count("POST", "/mcp"), 3) << "initialize, its notification and tools/list once";

  auto image = connector_tool_call(connector(), "tessal_generate_image", Json{{"prompt", "a fox"}});
  ASSERT_TRUE(image) << image.error();
  EXPECT_FALSE(image->is_error);
  EXPECT_NE(image->text.find("gen-1"), std::string::npos);

  // A second connection reuses the stored client id.
  ASSERT_TRUE(connect(browser));
  EXPECT_EQ(fake.count("POST", "/oauth/register"), 1);

  connector_revoke(connector());
  EXPECT_EQ(fake.count("POST", "/oauth/revoke"), 2) << "access token, then refresh token";
  // With the tokens gone, the status does not list tools, so the count is 0 even though a list was
  // cached a moment ago.
  EXPECT_EQ(json_dump(connector_status(connector())), R"({"connected":false,"toolCount":0})");
  EXPECT_EQ(connector_tool_call(connector(), "tessal_generate_image", Json::object()).error(),
            "Kestrova services are not connected");
}

TEST_F(ConnectorTest, McpRefusalsReachTheCaller) {
  // An expiry of 0 keeps the connector from refreshing, so the unknown token itself reaches the
  // fake and draws the 401.
  connector_tokens_save(connector(), Tokens{"cid", "unknown-token", std::nullopt, 0});
  EXPECT_EQ(json_dump(connector_status(connector())), R"({"connected":true,"toolCount":0})") << "401 keeps the tokens";
  EXPECT_EQ(connector_tool_call(connector(), "x", Json::object()).error(), "UNAUTHORIZED");
  // The knobs are set as a whole, so the current ones are copied and a single field is changed;
  // the rest of the fake goes on answering as before.
  FakeKestrova::Knobs knobs = fake.knobs();
  knobs.mcp_status = 402;
  fake.set(knobs);
  EXPECT_EQ(connector_tool_call(connector(), "x", Json::object()).error(), "Not enough Kestrova credits");
  // The failed listing in the status call above stored no cache, so this one goes out again and
  // meets the 402. Listing folds service failures into one code with status 502, while a tool call
  // hands back the bare message.
  auto listed = connector_tools_list(connector());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "CONNECTOR_ERROR");
  EXPECT_EQ(listed.error().status, 502);
}

TEST_F(ConnectorTest, BrokenMetadataAndUnsafeAddressesStoreNothing) {
  sign_in();
  FakeKestrova::Knobs knobs = fake.knobs();
  // The service offers no client registration, and with no stored client id the flow cannot go on.
  knobs.registration = false;
  fake.set(knobs);
  TestBrowser browser;
  auto no_registration = connect(browser);
  EXPECT_EQ(no_registration.error().code, "CONNECTOR_UNAVAILABLE");
  EXPECT_EQ(no_registration.error().status, 503);

  // Registration is switched back on so that the authorize address is the only thing left that can
  // fail the flow.
  knobs.registration = true;
  knobs.authorize_endpoint = "file:///etc/passwd";
  fake.set(knobs);
  auto unsafe = connect(browser);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().code, "CONNECTOR_UNAVAILABLE");
  EXPECT_TRUE(browser.opened.empty()) << "the opener never sees a non-web address";
  EXPECT_FALSE(connector_tokens_present(connector()));
}

TEST_F(ConnectorTest, RevocationWaitsForARefreshUnderWay) {
  // A refresh that ends after the disconnect must not store its tokens again.
  connector_tokens_save(connector(), Tokens{"cid", "old", "ref-x", 1});
  // Holding the lock stands in for the refresh: connector_revoke has to wait for it before it
  // reads and deletes the tokens.
  std::unique_lock hold(connector().refresh_lock);  // a refresh is under way
  std::thread revoke([&] { connector_revoke(connector()); });
  // The pause gives the revoking thread time to reach the lock. If revoke did not wait, it would
  // delete the old tokens during the pause, and the save below would leave the new ones behind for
  // the last check to find.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  connector_tokens_save(connector(), Tokens{"cid", "refreshed", "ref-y", now_ms() + 60000});  // the refresh stores its tokens
  hold.unlock();
  revoke.join();
  EXPECT_FALSE(connector_tokens_present(connector()));
}

TEST_F(ConnectorTest, ProviderSignInThroughTheBrowser) {
  TestBrowser browser;
  auto user = provider_sign_in(*t.core->remote, "google", {}, browser.host(), std::chrono::seconds(20));
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->email, "ada@example.com");
  // The address is compared from its start, so the provider name in the path and the state as
  // first parameter are both fixed. The next check expects the loopback redirect in escaped form,
  // with the port following the last %3A.
  EXPECT_TRUE(browser.opened.starts_with(fake.base_url() + "/auth/desktop/google?state="));
  EXPECT_NE(browser.opened.find("&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_TRUE(secret_store_has("refresh-token"));

  // Provider names are matched by case, so the capital letter is refused as invalid input.
  EXPECT_EQ(provider_sign_in(*t.core->remote, "Google", {}, browser.host(), std::chrono::seconds(1)).error().code,
            "VALIDATION_ERROR");
  struct Case {
    const char* error;
    const char* code;
  };
  // The fake sends each text back as the provider's error. Two of them map to codes of their own,
  // and boom stands for the rest, which fall to the general code. The text itself comes through
  // unchanged as the message.
  for (const Case& c : {Case{"access_denied", "SIGN_IN_CANCELLED"},
                        Case{"This address is already registered with a password.", "EMAIL_ALREADY_EXISTS"},
                        Case{"boom", "SOCIAL_SIGN_IN_FAILED"}}) {
    FakeKestrova::Knobs knobs = fake.knobs();
    knobs.provider_error = c.error;
    fake.set(knobs);
    auto refused = provider_sign_in(*t.core->remote, "apple", {}, browser.host(), std::chrono::seconds(20));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.error);
    EXPECT_EQ(refused.error().status, 400);
  }
}

namespace {
// Plain requests to the fake service, as a faulty client would send them.
struct RawClient {
  HttpClient client = *http_client_new({});
  std::string base;
  // Any HTTP status comes back as a response, so tests can check refusals directly. Redirects are
  // not asked for, which lets the authorize test read a 302 and its location itself.
  HttpResponse send(std::string method, const std::string& path, std::string body = {}, HttpHeaders headers = {}) {
    return *http_send(client, HttpRequest{.method = std::move(method), .url = base + path, .headers = std::move(headers),
                                          .body = std::move(body), .timeout_ms = 10000});
  }
  HttpResponse form(const std::string& path, const FormPairs& pairs) {
    return send("POST", path, form_encode(pairs), {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  HttpResponse json(const std::string& path, const Json& body, HttpHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return send("POST", path, json_dump(body), std::move(headers));
  }
};

// Registered without a port, because a loopback listener gets its port only when it binds. The
// test then authorizes with port 5000 on the same host and path.
constexpr const char* kRegistered = "http://127.0.0.1/auth/callback";
}  // namespace

TEST_F(ConnectorTest, TheFakeServiceRefusesWhatTheRealOneMust) {
  RawClient raw{.base = fake.base_url()};
  const Json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  // The account's own access token is no connector token.
  const std::string account = json_parse(raw.json("/auth/login", Json{{"email", "ada@example.com"},
                                                                      {"password", "correct horse"}}).body)
                                  ->at("accessToken")
                                  .get<std::string>();
  EXPECT_EQ(raw.json("/mcp", call, {{"Authorization", "Bearer " + account}}).status, 401);

  const HttpResponse registered = raw.json("/oauth/register", Json{{"redirect_uris", Json::array({kRegistered})}});
  ASSERT_EQ(registered.status, 201);
  const std::string client = json_parse(registered.body)->at("client_id").get<std::string>();
  // The challenge is derived from the word verifier, so the exchanges below have to send that same
  // word as code_verifier.
  auto authorize = [&](const std::string& client_id, const std::string& redirect) {
    return raw.send("GET", "/oauth/authorize?" + form_encode({{"response_type", "code"}, {"client_id", client_id},
                                                               {"redirect_uri", redirect}, {"state", "s"},
                                                               {"code_challenge", pkce_challenge_s256("verifier")}}));
  };
  // Only a registered client, and only to the loopback address it registered (any port).
  for (const char* redirect : {"http://127.0.0.1:5000/elsewhere", "https://attacker.example/auth/callback",
                               "http://127.0.0.1.attacker.example:5000/auth/callback", "http://[::1]:5000/auth/callback"}) {
    const HttpResponse refused = authorize(client, redirect);
    EXPECT_EQ(refused.status, 400) << redirect;
    EXPECT_FALSE(refused.header("location")) << redirect;
  }
  EXPECT_EQ(authorize("client-unknown", "http://127.0.0.1:5000/auth/callback").status, 400);
  const std::string redirect = "http://127.0.0.1:5000/auth/callback";
  const HttpResponse sent = authorize(client, redirect);
  ASSERT_EQ(sent.status, 302);
  const std::string location = *sent.header("location");
  ASSERT_TRUE(location.starts_with(redirect + "?code=")) << location;
  // Cuts out the text between code= and the first ampersand. The redirect is 35 characters long,
  // so code= starts at 36 and the value at 41; for a value abc the ampersand is at 44, and 44 - 36
  // - 5 gives the length 3.
  const std::string code = location.substr(location.find("code=") + 5, location.find('&') - location.find("code=") - 5);

  // The code and its refresh token serve only the client they were issued to.
  auto exchange = [&](const std::string& client_id) {
    return raw.form("/oauth/token", {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect},
                                     {"client_id", client_id}, {"code_verifier", "verifier"}});
  };
  EXPECT_EQ(exchange("client-other").status, 400);
  ASSERT_EQ(authorize(client, redirect).status, 302) << "a refused exchange spends the code; ask again";
  const std::string again = *authorize(client, redirect).header("location");
  const std::string code2 = again.substr(again.find("code=") + 5, again.find('&') - again.find("code=") - 5);
  const HttpResponse tokens = raw.form("/oauth/token", {{"grant_type", "authorization_code"}, {"code", code2},
                                                        {"redirect_uri", redirect}, {"client_id", client},
                                                        {"code_verifier", "verifier"}});
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const Json issued = *json_parse(tokens.body);
  const std::string refresh = issued.at("refresh_token").get<std::string>();
  // The same call that drew a 401 with the account token passes here, which shows that the token
  // alone made the difference.
  EXPECT_EQ(raw.json("/mcp", call, {{"Authorization", "Bearer " + issued.at("access_token").get<std::string>()}}).status, 200);
  auto renew = [&](const std::string& client_id) {
    return raw.form("/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", client_id}});
  };
  // The refused attempts come first and use the same refresh token, so the success at the end also
  // shows that a refusal does not use it up.
  EXPECT_EQ(renew("client-other").status, 400);
  EXPECT_EQ(renew("").status, 400);
  EXPECT_EQ(renew(client).status, 200);
  // The account's refresh token is not the connector's either.
  const std::string account_refresh = json_parse(raw.json("/auth/login", Json{{"email", "ada@example.com"},
                                                                              {"password", "correct horse"}}).body)
                                          ->at("refreshToken")
                                          .get<std::string>();
  EXPECT_EQ(raw.form("/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", account_refresh},
                                      {"client_id", client}}).status, 400);
}
