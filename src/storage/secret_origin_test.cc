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

// Keys stored before origins were kept are bound once to the addresses the settings give them, so an upgrade
// asks for no key again; a key already bound keeps its origin whatever the settings say now.
TEST(SecretOrigin, KeysStoredBeforeOriginsAreBoundOnceToTheirAddress) {
  use_private_keyring();
  AppConfig config;
  config.openai.base_url = "http://127.0.0.1:7/v1";
  McpServerConfig server;
  server.name = "tools";
  server.url = "http://127.0.0.1:8/mcp";
  config.mcp_servers.push_back(server);
  config.email_server = {.address = "me@example.org", .username = "me", .imap_host = "Mail.example.org",
                         .imap_port = 993, .smtp_host = "mail.example.org", .smtp_port = 465};
  for (const char* name : {"openai-api-key", "mcp-token:tools", "email-password"}) {
    ASSERT_TRUE(secret_store_set(name, "value-of-a-stored-key"));
    secret_store_origin_set(name, "");
  }
  secret_origins_adopt(config);
  EXPECT_TRUE(secret_origin_check("openai-api-key", "http://127.0.0.1:7/v1", "https://api.openai.com/v1", "A"));
  EXPECT_TRUE(mcp_server_token(server));
  EXPECT_TRUE(email_servers_check(config.email_server));

  // Bound now: a later rewrite of the settings is not adopted.
  config.openai.base_url = "http://127.0.0.1:9/v1";
  config.email_server.smtp_host = "127.0.0.1";
  secret_origins_adopt(config);
  EXPECT_FALSE(secret_origin_check("openai-api-key", "http://127.0.0.1:9/v1", "https://api.openai.com/v1", "A"));
  EXPECT_FALSE(email_servers_check(config.email_server));
  for (const char* name : {"openai-api-key", "mcp-token:tools", "email-password"}) {
    secret_store_delete(name);
    secret_store_origin_set(name, "");
  }
}
