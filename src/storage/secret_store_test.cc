#include "storage/secret_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// Every test keeps its entries in a keyring of its own, which it removes at the end, and leaves the
// process's keyrings and the store's choice of keyring as it found them: nothing reaches the user's own
// keyring, no test sees another's entries, and no entry is left for a later test of the same process.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = secret_store_keyring();
    session_ = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
    keyring_ = add_key("keyring", "secret-store-test", nullptr, 0, KEY_SPEC_PROCESS_KEYRING);
    ASSERT_GE(keyring_, 0);
    secret_store_set_keyring(keyring_);
  }
  void TearDown() override {
    EXPECT_EQ(keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0), session_) << "the test changed the session keyring";
    secret_store_set_keyring(previous_);
    if (keyring_ < 0) return;
    keyctl_clear(keyring_);
    keyctl_unlink(keyring_, KEY_SPEC_PROCESS_KEYRING);
  }

  bool key_present(key_serial_t keyring, const std::string& description) const {
    return keyctl_search(keyring, "user", description.c_str(), 0) >= 0;
  }

  key_serial_t keyring_ = -1;

 private:
  key_serial_t previous_ = KEY_SPEC_USER_KEYRING;
  key_serial_t session_ = -1;
};

TEST(SecretStoreNames, AllowlistIsExactAndByteForByte) {
  const std::string server32(32, 'a');
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"anthropic-api-key", true},
      {"openai-api-key", true},
      {"telegram-bot-token", true},
      {"discord-bot-token", true},
      {"slack-bot-token", true},
      {"slack-app-token", true},
      {"email-password", true},
      {"connector-tokens", true},
      {"refresh-token", true},
      {"search-brave-key", true},
      {"search-tavily-key", true},
      {"media-openai-key", true},
      {"anthropic-api-key ", false},
      {" anthropic-api-key", false},
      {"ANTHROPIC-API-KEY", false},
      {"anthropic-api-key\0"s, false},
      {"anthropic-api-ke", false},
      {"", false},
      {"provider-key:openrouter", true},
      {"provider-key:groq", true},
      {"provider-key:xai", true},
      {"provider-key:ollama", false},
      {"provider-key:lmstudio", false},
      {"provider-key:unknown", false},
      {"provider-key:OpenRouter", false},
      {"provider-key:", false},
      {"provider-key", false},
      {"mcp-token:a", true},
      {"mcp-token:my-server-2", true},
      {"mcp-token:" + server32, true},
      {"mcp-token:" + server32 + "a", false},
      {"mcp-token:", false},
      {"mcp-token", false},
      {"mcp-token:-abc", false},
      {"mcp-token:agent", false},
      {"mcp-token:kestrova", false},
      {"mcp-token:Abc", false},
      {"mcp-token:a_b", false},
      {"mcp-token:a b", false},
      {"mcp-token:ab\0"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_store_name_allowed(c.name), c.allowed) << '"' << c.name << '"';
    EXPECT_EQ(provider_key_secret_allowed(c.name), c.allowed && c.name.starts_with("provider-key:"))
        << '"' << c.name << '"';
    EXPECT_EQ(secret_store_entry(c.name).has_value(), c.allowed) << '"' << c.name << '"';
  }
}

TEST(SecretStoreNames, EntryIsServiceAndNameAsGiven) {
  const auto entry = secret_store_entry("mcp-token:docs");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service, "io.kestrova.agent.desktop");
  EXPECT_EQ(entry->user, "mcp-token:docs");
  EXPECT_EQ(secret_store_key_description(*entry), "io.kestrova.agent.desktop:mcp-token:docs");
}

TEST_F(SecretStoreTest, StoresUnderItsDescriptionInTheChosenKeyringOnly) {
  ASSERT_TRUE(secret_store_set("anthropic-api-key", "sk-test"));
  EXPECT_TRUE(key_present(keyring_, "io.kestrova.agent.desktop:anthropic-api-key"));
  EXPECT_FALSE(key_present(KEY_SPEC_USER_KEYRING, "io.kestrova.agent.desktop:anthropic-api-key"));
}

TEST_F(SecretStoreTest, NeverStoredReadsAbsent) {
  EXPECT_EQ(secret_store_get("anthropic-api-key"), std::nullopt);
  EXPECT_FALSE(secret_store_has("anthropic-api-key"));
}

TEST_F(SecretStoreTest, ValueRoundTripsExactlyAndSecondSetWins) {
  const std::string odd = "line\nnul\0byte é \xff"s;
  ASSERT_TRUE(secret_store_set("provider-key:groq", odd));
  EXPECT_EQ(secret_store_get("provider-key:groq"), odd);

  ASSERT_TRUE(secret_store_set("provider-key:groq", "second"));
  EXPECT_EQ(secret_store_get("provider-key:groq"), "second");
  EXPECT_TRUE(secret_store_has("provider-key:groq"));
}

TEST_F(SecretStoreTest, EmptyValueReadsAbsent) {
  EXPECT_TRUE(secret_store_set("slack-bot-token", ""));
  EXPECT_EQ(secret_store_get("slack-bot-token"), std::nullopt);

  ASSERT_TRUE(secret_store_set("slack-bot-token", "xoxb-1"));
  EXPECT_TRUE(secret_store_set("slack-bot-token", ""));
  EXPECT_EQ(secret_store_get("slack-bot-token"), std::nullopt);
  EXPECT_FALSE(secret_store_has("slack-bot-token"));
}

TEST_F(SecretStoreTest, OversizedValueIsRefusedAndKeepsTheOldOne) {
  ASSERT_TRUE(secret_store_set("connector-tokens", "{}"));
  EXPECT_FALSE(secret_store_set("connector-tokens", std::string(32768, 'x')));
  EXPECT_EQ(secret_store_get("connector-tokens"), "{}");
}

TEST_F(SecretStoreTest, RefusedNameStoresNothing) {
  for (const std::string name : {"ANTHROPIC-API-KEY", "provider-key:ollama", "mcp-token:agent"}) {
    EXPECT_FALSE(secret_store_set(name, "value")) << name;
    EXPECT_FALSE(key_present(keyring_, "io.kestrova.agent.desktop:" + name)) << name;
    EXPECT_EQ(secret_store_get(name), std::nullopt) << name;
  }
}

TEST_F(SecretStoreTest, DeleteRemovesAndIsQuietOtherwise) {
  secret_store_delete("email-password");     // never stored
  secret_store_delete("not-a-secret-name");  // refused
  ASSERT_TRUE(secret_store_set("email-password", "hunter2"));
  secret_store_delete("email-password");
  EXPECT_EQ(secret_store_get("email-password"), std::nullopt);
  secret_store_delete("email-password");

  // A name can be stored again after its entry was removed.
  ASSERT_TRUE(secret_store_set("email-password", "again"));
  EXPECT_EQ(secret_store_get("email-password"), "again");
}

TEST_F(SecretStoreTest, ManyThreadsSetAndGetDifferentNamesAtOnce) {
  ASSERT_TRUE(secret_store_set("refresh-token", "shared"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string name = "mcp-token:worker-" + std::to_string(t);
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        const std::string value = "value-" + std::to_string(t) + "-" + std::to_string(round);
        if (!secret_store_set(name, value))
          failures[t] = "set failed: " + value;
        else if (secret_store_get(name) != value)
          failures[t] = "read another value than " + value;
        else if (secret_store_get("refresh-token") != "shared")
          failures[t] = "shared secret changed";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(secret_store_get("mcp-token:worker-3"), "value-3-" + std::to_string(kRounds - 1));
}

}  // namespace

// Every stored value is replaced wherever it appears, a longer one before one it holds; values too short
// to tell from ordinary text, and keys that are not the store's, are left alone.
TEST_F(SecretStoreTest, RedactsEveryStoredValueInAText) {
  ASSERT_TRUE(secret_store_set("anthropic-api-key", "sk-ant-0123456789"));
  ASSERT_TRUE(secret_store_set("openai-api-key", "sk-ant-0123456789-longer"));
  ASSERT_TRUE(secret_store_set("email-password", "abc"));
  ASSERT_GE(add_key("user", "someone-else:token", "foreign-value", 13, keyring_), 0);
  EXPECT_EQ(secret_values_redact("a sk-ant-0123456789 b sk-ant-0123456789-longer c sk-ant-0123456789"),
            "a [redacted] b [redacted] c [redacted]");
  EXPECT_EQ(secret_values_redact("Authorization: Bearer sk-ant-0123456789sk-ant-0123456789"),
            "Authorization: Bearer [redacted][redacted]");
  EXPECT_EQ(secret_values_redact("abc foreign-value"), "abc foreign-value");
  EXPECT_EQ(secret_values_redact(""), "");
  secret_store_delete("anthropic-api-key");
  EXPECT_EQ(secret_values_redact("sk-ant-0123456789"), "sk-ant-0123456789");
}
