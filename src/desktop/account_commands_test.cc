/*
 * Drives the account, connector and gallery commands by name against a fake service. The fixture
 * points both of the core's clients at the same fake and starts without stored secrets. The tests
 * then compare what a command answers with what it leaves behind: the secrets, the cachedUser row,
 * the events and the requests the fake counted.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_kestrova.h"
#include "support/test_core.h"

namespace {
struct AccountCommandsTest : ::testing::Test {
  TestCore t;
  FakeKestrova fake;
  void SetUp() override {
    t.core->remote->base_url = fake.base_url();
    t.core->connector->base_url = fake.base_url();
    // Secrets may outlast a test, and a leftover token would upset the checks that none is stored.
    secret_store_delete("refresh-token");
    secret_store_delete("connector-tokens");
  }
  // Returns the user or the error as the same kind of value, so a test can read "email" or "code"
  // without branching.
  Json login(std::string email = "ada@example.com", std::string password = "correct horse") {
    Outcome out = t.call("auth_login", Json{{"email", email}, {"password", password}});
    return out ? json_sorted(*out) : json_sorted(out.error());
  }
  // The text "missing" stands for an absent row, which keeps it apart from the null that a
  // sign-out stores.
  Json cached_row() { return settings_get(*t.core->db, "cachedUser")->value_or(Json("missing")); }
};
}  // namespace

TEST_F(AccountCommandsTest, LoginValidationAndRefusals) {
  struct Case {
    std::string email, password;
    const char* code;
  };
  // The first four break a rule each: blank once trimmed, no password, one byte over either limit.
  // A password of exactly 1024 bytes passes the check and is refused by the fake instead.
  const Case cases[] = {
      {"   ", "x", "VALIDATION_ERROR"},
      {"a@b", "", "VALIDATION_ERROR"},
      {std::string(321, 'a'), "x", "VALIDATION_ERROR"},
      {"a@b", std::string(1025, 'p'), "VALIDATION_ERROR"},
      {"ada@example.com", "wrong", "INVALID_CREDENTIALS"},
      {"a@b", std::string(1024, 'p'), "INVALID_CREDENTIALS"},
  };
  for (const Case& c : cases) EXPECT_EQ(login(c.email, c.password)["code"], c.code) << c.email.size();
  // Two of the six cases get as far as the service.
  EXPECT_EQ(fake.count("POST", "/auth/login"), 2) << "nothing sent for invalid input";
  EXPECT_FALSE(secret_store_has("refresh-token"));
}

TEST_F(AccountCommandsTest, SignInSummaryRestoreAndSignOut) {
  const Json user = login("  ada@example.com ");
  EXPECT_EQ(user["email"], "ada@example.com");
  EXPECT_TRUE(user.contains("profileImageThumbnail"));
  EXPECT_EQ(cached_row()["name"], "Ada");

  Outcome summary = t.call("account_summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["credits"]["remaining"], 100000);

  // A restart: a fresh session restores from the stored token and the cached row.
  **t.core->remote->session.lock() = AuthSession{};
  // The cached row still says "Ada", so the new name can come only from the service, and finding
  // it in the row shows that restore wrote it back.
  FakeKestrova::Knobs knobs = fake.knobs();
  knobs.name = "Ada L.";
  fake.set(knobs);
  Outcome restored = t.call("auth_restore");
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["name"], "Ada L.");
  EXPECT_EQ(cached_row()["name"], "Ada L.");

  ASSERT_TRUE(t.call("auth_logout"));
  EXPECT_EQ(fake.count("POST", "/auth/logout"), 1);
  EXPECT_FALSE(secret_store_has("refresh-token"));
  EXPECT_TRUE(cached_row().is_null());
  EXPECT_EQ(json_sorted(t.call("account_summary").error())["code"], "NOT_SIGNED_IN");
}

TEST_F(AccountCommandsTest, ExpiredSignInSignsOutAndForgetsTheConnector) {
  login();
  // Planted by hand, as no connector was connected here, to give the expiry something to remove.
  secret_store_set("connector-tokens", R"({"clientId":"c","access":"a","refresh":null,"expiresAt":0})");
  FakeKestrova::Knobs knobs = fake.knobs();
  // Both settings are needed: the expired access token forces a refresh, and the refresh is then
  // turned down.
  knobs.refuse_refresh = true;
  fake.set(knobs);
  fake.expire_access_tokens();
  Outcome summary = t.call("account_summary");
  ASSERT_FALSE(summary);
  EXPECT_EQ(json_sorted(summary.error())["code"], "INVALID_REFRESH_TOKEN");
  EXPECT_FALSE(secret_store_has("refresh-token"));
  EXPECT_FALSE(secret_store_has("connector-tokens"));
  ASSERT_FALSE(t.events.empty());
  EXPECT_EQ(t.events.back().first, "auth-expired");

  // The restore of a refused token writes null into the row.
  secret_store_set("refresh-token", "ref-gone");
  // The fake still refuses refreshes, so the token planted above is turned down; the answer is
  // nevertheless a success holding null.
  Outcome restored = t.call("auth_restore");
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->is_null());
  EXPECT_TRUE(cached_row().is_null());
}

TEST_F(AccountCommandsTest, ProviderSignInThroughTheOpenerAndCancel) {
  // Puts the test programs first on PATH, so an opener looked up by name is found there before the
  // desktop's own.
  const std::string path = std::string(CORVANE_TEST_BIN_DIR) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  const Json page = Json{{"successTitle", ""}, {"successBody", ""}, {"errorTitle", ""}, {"errorBody", ""}};
  Outcome user = t.call("auth_provider_login", Json{{"provider", "google"}, {"page", page}});
  ASSERT_TRUE(user) << json_dump(user.error());
  EXPECT_EQ((*user)["email"], "ada@example.com");
  EXPECT_EQ(cached_row()["email"], "ada@example.com");

  // Three of the four texts are absent, so the page is refused while arguments are read, with a
  // plain string instead of an object with a code.
  Outcome bad_page = t.call("auth_provider_login", Json{{"provider", "google"}, {"page", Json{{"successTitle", "x"}}}});
  ASSERT_FALSE(bad_page);
  EXPECT_TRUE(bad_page.error().is_string()) << "the dispatcher's argument refusal";
  // Cancelling with nothing pending is no error.
  EXPECT_TRUE(t.call("auth_provider_cancel")->is_null());
  EXPECT_TRUE(t.call("connector_cancel")->is_null());
}

TEST_F(AccountCommandsTest, ConnectorAndGalleryCommands) {
  const std::string path = std::string(CORVANE_TEST_BIN_DIR) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  // The page given as an array of four texts; the provider test uses named fields, and both forms
  // are taken.
  const Json page = Json::array({"", "", "", ""});
  // The same call succeeds after login(), so the refusal comes from the absent sign-in and not
  // from the page.
  EXPECT_EQ(json_sorted(t.call("connector_connect", Json{{"page", page}}).error())["code"], "SIGN_IN_REQUIRED");
  login();
  Outcome connected = t.call("connector_connect", Json{{"page", page}});
  ASSERT_TRUE(connected) << json_dump(connected.error());
  EXPECT_EQ(json_dump(*connected), R"({"connected":true,"toolCount":2})");
  EXPECT_EQ(json_dump(*t.call("connector_status")), R"({"connected":true,"toolCount":2})");
  EXPECT_TRUE(t.call("connector_disconnect")->is_null());
  EXPECT_EQ(json_dump(*t.call("connector_status")), R"({"connected":false,"toolCount":0})");

  // A null category counts as not given, whereas the number for q further down is refused and not
  // converted to text.
  Outcome listed = t.call("gallery_skills", Json{{"q", "essay"}, {"category", nullptr}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["items"].size(), 2u);
  EXPECT_FALSE(t.call("gallery_skills", Json{{"q", 3}}).has_value());
  EXPECT_EQ(json_sorted(t.call("gallery_skill", Json{{"slug", "A/b"}}).error())["code"], "PATH_NOT_ALLOWED");
}
