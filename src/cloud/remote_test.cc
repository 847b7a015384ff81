/*
 * Tests the service client, partly with tables over its pure functions and partly against a fake
 * service on a local port. The fixture points the client and the connector at that fake and
 * removes both stored secrets, so each of its tests starts signed out. Results are then checked
 * where they matter: in the returned value, the session, the secret store and the fake's record of
 * requests.
 */
#include "cloud/remote.h"

#include <gtest/gtest.h>

#include "cloud/account_seam.h"
#include "cloud/connector.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "support/address_spellings.h"
#include "support/fake_http_server.h"
#include "support/fake_kestrova.h"
#include "support/test_core.h"

namespace {
// Client and connector get the same address because tokens are tied to the address that issued
// them. The secrets are deleted so that a token stored by an earlier test cannot sign this one in.
struct RemoteTest : ::testing::Test {
  TestCore t;
  FakeKestrova fake;
  RemoteClient& client() { return *t.core->remote; }
  void SetUp() override {
    client().base_url = fake.base_url();
    t.core->connector->base_url = fake.base_url();
    secret_store_delete("refresh-token");
    secret_store_delete("connector-tokens");
  }
  // A copy whose lock ends with the statement, so a test never holds the session while it calls
  // the client.
  AuthSession session() { return **client().session.lock(); }
};
}  // namespace

TEST(RemoteErrors, FromResponse) {
  struct Case {
    int status;
    const char* body;
    const char* message;
    std::optional<std::string> code;
    std::optional<Json> details;
  };
  // The first three rows have no usable body: the status phrase is used, or the fixed text for
  // 470, which has none. Then come an inner message that wins over the outer one, an "error" that
  // is mere text, so the top-level fields count but details do not, and wrongly typed or null
  // fields, which are left out.
  const Case cases[] = {
      {404, "null", "Not Found", std::nullopt, std::nullopt},
      {502, "\"<html>\"", "Bad Gateway", std::nullopt, std::nullopt},
      {470, "{}", "Request failed", std::nullopt, std::nullopt},
      {400, R"({"message":"top","error":{"message":"inner","code":"BAD","details":{"f":1}}})", "inner", "BAD", Json{{"f", 1}}},
      {400, R"({"message":"top","code":"TOP","error":"text","details":{"x":1}})", "top", "TOP", std::nullopt},
      {409, R"({"message":"top","error":{"message":5}})", "Conflict", std::nullopt, std::nullopt},
      {403, R"({"error":{"code":7,"details":null}})", "Forbidden", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const CommandError e = remote_error_from_response(c.status, *json_parse(c.body));
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.details, c.details) << c.body;
    EXPECT_EQ(e.status, c.status);
  }
}

TEST(RemoteErrors, PathAllowList) {
  EXPECT_TRUE(remote_path_allowed("/users/me", false));
  // Passes because only a literal ".." is searched for and the query is not part of the
  // comparison.
  EXPECT_TRUE(remote_path_allowed("/users/me?x=%2E%2E", false));
  // Entries match exactly, so even a trailing slash is refused.
  EXPECT_FALSE(remote_path_allowed("/users/me/", false));
  EXPECT_FALSE(remote_path_allowed("/users/me/x", false));
  EXPECT_FALSE(remote_path_allowed("/users/me?a=..", false));
  EXPECT_FALSE(remote_path_allowed("/users/me#x", false));
  // The cloud-token mode has its own shorter list, and the account's own path is not on it.
  EXPECT_FALSE(remote_path_allowed("/users/me", true));
  EXPECT_TRUE(remote_path_allowed("/api/agent/account", true));
}

TEST(RemoteErrors, TransportErrorsLoseTheirStatus) {
  // The 504 goes in with the error and must not come out: callers would take it for the service's
  // answer.
  CommandError timeout = remote_transport_error(command_error_from_strs("TIMEOUT", "timed out", 504));
  EXPECT_EQ(timeout.code, "TIMEOUT");
  EXPECT_EQ(timeout.status, std::nullopt);
  EXPECT_EQ(remote_transport_error(command_error_from_strs("NETWORK_ERROR", "refused", 503)).status, std::nullopt);
}

TEST(UserRecord, ReaderAndWriter) {
  EXPECT_EQ(json_dump(user_serialize(User{"1", "a@b", std::nullopt, std::nullopt})),
            R"({"id":"1","email":"a@b","name":null,"profileImageThumbnail":null})");
  auto user = user_deserialize(*json_parse(R"({"id":"1","email":"a@b","name":"A","extra":3})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "A");
  EXPECT_TRUE(user_deserialize(*json_parse(R"(["1","a@b",null,"t"])")));
  // In turn: no email, a numeric id, a name that is neither text nor null, an array of the wrong
  // length, and a bare string.
  for (const char* bad : {R"({"id":"1"})", R"({"id":1,"email":"a"})", R"({"id":"1","email":"a","name":3})", "[1,2]", "\"x\""})
    EXPECT_FALSE(user_deserialize(*json_parse(bad))) << bad;
}

TEST_F(RemoteTest, SignedOutSendsNothing) {
  auto r = remote_request(client(), RemoteRequest{.path = "/api/agent/account"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NOT_SIGNED_IN");
  // Also signed out, yet the path error is reported, because the path is checked first.
  EXPECT_EQ(remote_request(client(), RemoteRequest{.path = "/nope"}).error().code, "PATH_NOT_ALLOWED");
  // Both refusals must be decided locally, without a request.
  EXPECT_TRUE(fake.server.requests().empty());
}

TEST_F(RemoteTest, RenewsOnceWhenTheAccessTokenIsRefused) {
  // The fake accepts neither of these tokens, so the request gets a 401 and the renewal after it
  // is refused too.
  ASSERT_TRUE(login_tokens_apply(client(), Json{{"accessToken", "stale"}, {"refreshToken", "nope"},
                                                {"user", {{"id", "u"}, {"email", "e"}}}}));
  auto refused = remote_request(client(), RemoteRequest{.path = "/api/agent/account"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_REFRESH_TOKEN");
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(session().refresh_token, "nope") << "a refused renewal leaves the session alone";

  // A valid refresh token: the stale access token is renewed and the request sent again once.
  auto login = remote_post_json(client(), "/auth/login", Json{{"email", "ada@example.com"}, {"password", "correct horse"}});
  ASSERT_TRUE(login);
  ASSERT_TRUE(login_tokens_apply(client(), login->value));
  // Makes the new access token stale while its refresh token stays valid, so the next request must
  // renew to succeed.
  fake.expire_access_tokens();
  auto summary = remote_request(client(), RemoteRequest{.path = "/api/agent/account"});
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ((*summary)["credits"]["remaining"], 100000);
  // One request from the refused half above, then two here: the one answered 401 and its repeat
  // after the renewal.
  EXPECT_EQ(fake.count("GET", "/api/agent/account"), 3);
  EXPECT_EQ(secret_store_get("refresh-token"), login->value["refreshToken"].get<std::string>())
      << "a renewal without a new refresh token keeps the old one";
}

TEST_F(RemoteTest, LoginAnswersWithoutTokensStoreNothing) {
  // A missing refresh token, a user without an email and a null body each make the answer
  // incomplete.
  for (const char* body : {R"({"accessToken":"a","user":{"id":"1","email":"e"}})",
                           R"({"accessToken":"a","refreshToken":"r","user":{"id":"1"}})", "null"}) {
    auto r = login_tokens_apply(client(), *json_parse(body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "LOGIN_INCOMPLETE");
    EXPECT_EQ(r.error().status, 502);
  }
  // Checked after all three answers: a partial one must leave neither a stored token nor a user
  // behind.
  EXPECT_FALSE(secret_store_has("refresh-token"));
  EXPECT_FALSE(session().user);
}

TEST_F(RemoteTest, RestoreKeepsTheCachedUserOfflineAndForgetsARefusedToken) {
  const User cached{"user-1", "old@example.com", "Old", std::nullopt};
  EXPECT_EQ(session_restore(client(), cached), std::nullopt) << "no stored token: nobody";

  secret_store_set("refresh-token", "ref-unknown");
  // Bound to the address used below, or the restore would hold the token back and the failing
  // connection would never be tried.
  secret_origin_bind("refresh-token", "http://127.0.0.1:1");
  const std::string base = client().base_url;
  client().base_url = "http://127.0.0.1:1";  // nothing listens there
  auto offline = session_restore(client(), cached);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->email, "old@example.com");
  // The token survives, so a later request can renew once the service is reachable again.
  EXPECT_EQ(session().refresh_token, "ref-unknown");

  client().base_url = base;
  // The same unknown token is now tied to the fake, which answers and refuses it. This separates a
  // refusal, which clears the sign-in, from an unreachable service, which does not.
  secret_origin_bind("refresh-token", base);
  bool refused = false;
  EXPECT_EQ(session_restore(client(), cached, &refused), std::nullopt);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(secret_store_has("refresh-token"));
  EXPECT_FALSE(session().refresh_token);
}

TEST_F(RemoteTest, AnExpiredSignInAlsoForgetsTheConnector) {
  secret_store_set("refresh-token", "r");
  secret_store_set("connector-tokens", R"({"clientId":"c","access":"a","refresh":null,"expiresAt":0})");
  (**t.core->connector->tools.lock()).tools = Json::array();
  // Status 401 alone is not enough: with another code both sign-ins must be left in place.
  auth_expired_check(*t.core, command_error_from_strs("OTHER", "x", 401));
  EXPECT_TRUE(secret_store_has("connector-tokens"));
  auth_expired_check(*t.core, command_error_from_strs("INVALID_REFRESH_TOKEN", "Session expired", 401));
  EXPECT_FALSE(secret_store_has("refresh-token"));
  EXPECT_FALSE(secret_store_has("connector-tokens")) << "the next account must not inherit the hosted tools";
  EXPECT_FALSE((**t.core->connector->tools.lock()).tools);
  // Exactly one event after two calls, so the first call raised none.
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].first, "auth-expired");
}

// The account's refresh token and the connector's tokens belong to the service address that issued them.
// A start against another address, or against a spelling of this one that another reader could take for
// another server, sends neither: it signs nobody in and the connector counts as not connected, and the
// tokens are kept for the address that issued them.
TEST_F(RemoteTest, TokensGoOnlyToTheServiceAddressThatIssuedThem) {
  // A real login against the fake, so the refresh token is one it will accept at the end of the
  // test.
  auto login = remote_post_json(client(), "/auth/login", Json{{"email", "ada@example.com"}, {"password", "correct horse"}});
  ASSERT_TRUE(login && login_tokens_apply(client(), login->value));
  ConnectorState& connector = *t.core->connector;
  // Saved while the connector still points at the fake, which ties the tokens to that address.
  connector_tokens_save(connector, Tokens{"cid", "connector-access", "connector-refresh", 0});
  const User cached{"user-1", "ada@example.com", "Ada", std::nullopt};

  FakeHttpServer other;
  const int issued = std::stoi(fake.base_url().substr(fake.base_url().rfind(':') + 1));
  std::vector<std::string> elsewhere = address_spellings(issued, other.port(), "api");
  // A plainly different server, next to the spellings that only look like the issuing one.
  elsewhere.push_back(other.base_url());
  for (const std::string& address : elsewhere) {
    client().base_url = address;
    connector.base_url = address;
    **client().session.lock() = AuthSession{};
    // With the session emptied for each address, a user could only come back through the stored
    // token.
    bool refused = false;
    EXPECT_EQ(session_restore(client(), cached, &refused), std::nullopt) << address;
    // The token was held back, not rejected, so it must not be reported as refused; that flag
    // means that the secret is gone.
    EXPECT_FALSE(refused) << address;
    EXPECT_FALSE(connector_tokens_present(connector)) << address;
    EXPECT_EQ(connector_access_token(connector).error().code, "CONNECTOR_NOT_CONNECTED") << address;
    EXPECT_FALSE(connector_tool_call(connector, "tessal_generate_image", Json::object())) << address;
  }
  // The listening second server saw no request at all, so neither token reached it.
  EXPECT_TRUE(other.requests().empty());

  // Back at the issuing address both sign-ins work again, which shows that the loop deleted
  // nothing.
  client().base_url = fake.base_url();
  connector.base_url = fake.base_url();
  auto restored = session_restore(client(), cached);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->email, "ada@example.com");
  EXPECT_EQ(*connector_access_token(connector), "connector-access");
}
