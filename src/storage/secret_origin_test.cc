#include "storage/secret_origin.h"

#include <gtest/gtest.h>

#include "storage/secret_store.h"
#include "support/test_core.h"

TEST(SecretOrigin, OriginsNameSchemeHostAndPort) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com:443"},
      {"HTTPS://API.OpenAI.com:443/v1/", "https://api.openai.com:443"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"http://0x7f.1:80", "http://127.0.0.1:80"},
      {"http://user:pw@[::1]:9/x", "http://[::1]:9"},
      {"not an address", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(web_origin(url), origin) << url;
}

// A key goes where it was bound, or, never bound, to the address it is made for; anywhere else the check
// fails with a text that names both origins and sends the user to Settings.
TEST(SecretOrigin, AKeyGoesOnlyWhereItWasSavedFor) {
  use_private_keyring();
  const std::string name = "openai-api-key";
  const std::string official = "https://api.openai.com/v1";
  secret_store_origin_set(name, "");
  EXPECT_TRUE(secret_origin_check(name, official, official, "The address"));
  EXPECT_TRUE(secret_origin_check(name, "https://api.openai.com/v2", official, "The address"));
  auto unbound = secret_origin_check(name, "http://127.0.0.1:9/v1", official, "The address");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code, "ADDRESS_NOT_CONFIRMED");
  EXPECT_NE(unbound.error().message.find("it is now http://127.0.0.1:9"), std::string::npos) << unbound.error().message;

  ASSERT_TRUE(secret_origin_bind(name, "http://127.0.0.1:9/v1"));
  EXPECT_TRUE(secret_origin_check(name, "http://127.0.0.1:9/other", official, "The address"));
  for (const std::string& elsewhere :
       std::vector<std::string>{"http://127.0.0.1:10/v1", "https://127.0.0.1:9/v1", "http://localhost:9/v1", official}) {
    auto refused = secret_origin_check(name, elsewhere, official, "The address");
    ASSERT_FALSE(refused) << elsewhere;
    EXPECT_NE(refused.error().message.find("the key was saved for http://127.0.0.1:9"), std::string::npos)
        << refused.error().message;
  }
  EXPECT_FALSE(secret_origin_check(name, "no address", official, "The address"));
  // The kept origin is no secret: outputs that show it are not redacted.
  EXPECT_EQ(secret_values_redact("see http://127.0.0.1:9"), "see http://127.0.0.1:9");
  secret_store_origin_set(name, "");
}
