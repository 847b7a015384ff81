/*
 * Checks how native_engine_resolve combines presets, settings and stored keys, with successes
 * first, then the refusals, then a preset running on its defaults alone. The steps share one
 * provider map and one keyring, so their order matters: the openrouter key must be absent for the
 * refusals and is stored only afterwards.
 */
#include "models/native_engine.h"

#include <gtest/gtest.h>

#include "storage/secret_store.h"
#include "support/test_core.h"

TEST(NativeEngineResolve, PresetsBecomeOpenAiBackends) {
  use_private_keyring();
  secret_store_delete("provider-key:openrouter");
  ASSERT_TRUE(secret_store_set("provider-key:zai", "zk"));
  ProviderMap providers;
  providers["ollama"] = ProviderConfig{.model = "llama3", .base_url = "http://127.0.0.1:9/v1"};
  // The empty model makes mistral fall back to its preset's default, so its refusal below is about
  // the key and not the model.
  providers["mistral"] = ProviderConfig{.model = "", .base_url = "http://ignored"};
  providers["zai"] = ProviderConfig{.model = "glm", .endpoint = "coding"};
  // No default model backs groq up, so it is refused for the model before its key is looked at.
  providers["groq"] = ProviderConfig{.model = ""};

  auto ollama = native_engine_resolve("ollama", std::nullopt, providers);
  ASSERT_TRUE(ollama);
  const auto& local = std::get<OpenAiBackend>(*ollama);
  EXPECT_EQ(local.base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(local.model, "llama3");
  EXPECT_EQ(local.api_key, std::nullopt);

  auto zai = native_engine_resolve("zai", " ", providers);
  ASSERT_TRUE(zai);
  EXPECT_EQ(std::get<OpenAiBackend>(*zai).base_url, "https://api.z.ai/api/coding/paas/v4");
  EXPECT_EQ(std::get<OpenAiBackend>(*zai).model, "glm") << "a blank model falls through to the settings";
  EXPECT_EQ(std::get<OpenAiBackend>(*zai).api_key, "zk");
  // An unknown endpoint name is no error: the preset's first endpoint is used.
  providers["zai"].endpoint = "nope";
  EXPECT_EQ(std::get<OpenAiBackend>(*native_engine_resolve("zai", "m", providers)).base_url, "https://api.z.ai/api/paas/v4");

  struct Refusal {
    const char* id;
    const char* code;
    const char* message;
  };
  // The ids are case-sensitive and must name a preset, which "Codex" does not.
  const Refusal refusals[] = {
      {"Codex", "VALIDATION_ERROR", "Codex is not a native engine"},
      {"groq", "MODEL_REQUIRED", "Choose a model for this provider in Settings"},
      {"openrouter", "API_KEY_REQUIRED", "Add an API key for this provider"},
      {"mistral", "API_KEY_REQUIRED", "Add an API key for this provider"},
  };
  for (const Refusal& r : refusals) {
    auto out = native_engine_resolve(r.id, std::nullopt, providers);
    ASSERT_FALSE(out) << r.id;
    EXPECT_EQ(out.error().code, r.code) << r.id;
    EXPECT_EQ(out.error().message, r.message) << r.id;
  }
  // With the key in place, the id refused above resolves even with an empty provider map.
  ASSERT_TRUE(secret_store_set("provider-key:openrouter", "ok"));
  const auto router = std::get<OpenAiBackend>(*native_engine_resolve("openrouter", std::nullopt, {}));
  EXPECT_EQ(router.model, "anthropic/claude-sonnet-5.5");
  ASSERT_EQ(router.extra_headers.size(), 2u);
  EXPECT_EQ(router.extra_headers[1].first, "X-OpenRouter-Title");
  secret_store_delete("provider-key:openrouter");
  secret_store_delete("provider-key:zai");
}
