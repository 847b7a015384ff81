/*
 * Checks how engine readiness is learned, from the raw output of a sign-in command up to the whole
 * engines_status answer and the model lists behind it. The probes run small shell scripts written
 * into a temporary directory, so no real command-line program is needed. The tests with a core
 * save their settings to the database first, because the command and the model listing work from
 * the stored settings. Model lists come from a scripted local server, and a closed loopback port
 * plays the server that is down. Keys live in a keyring shared by the process, so tests that
 * expect none clear it beforehand.
 */
#include "turn/engine_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "models/provider_models.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_model_server.h"
#include "support/test_core.h"

namespace {
std::filesystem::path script(const TempDir& dir, std::string_view name, std::string_view body) {
  auto path = dir.path() / name;
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // and no longer open for writing when it is run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}
}  // namespace

TEST(EngineStatus, SignInReaders) {
  // Both readers get each text. In the third row the span from the first brace to the last holds
  // two objects, which is not one JSON value, so the answer is none. The first row has no plain
  // answer because "loggedIn" lacks the blank of "logged in".
  struct Case {
    std::string text;
    std::optional<bool> json, plain;
  } cases[] = {
      {"note\n{\"loggedIn\": true, \"authMethod\": \"x\"}\nbye", true, std::nullopt},
      {"{\"loggedIn\": \"yes\"}", std::nullopt, std::nullopt},
      {"{\"loggedIn\": true} {\"loggedIn\": false}", std::nullopt, std::nullopt},
      {"{not json}", std::nullopt, std::nullopt},
      {"Not Logged In", std::nullopt, false},
      {"Logged in using ChatGPT", std::nullopt, true},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli_login_json(c.text), c.json) << c.text;
    EXPECT_EQ(cli_login_text(c.text), c.plain) << c.text;
  }
}

TEST(EngineStatus, ProbeReadsVersionAndSignIn) {
  TempDir dir;
  // The version is the first output line with its blanks and carriage return trimmed, so "more" is
  // dropped. The sign-in answer counts although a warning precedes it and the script exits with 1.
  auto claude = script(dir, "claude", R"x(if [ "$1" = --version ]; then printf '  2.1.0 (Claude Code)  \r\nmore\n'; exit 0; fi
echo 'warning'; echo '{"loggedIn": false}'; exit 1)x");
  CliStatus status = cli_probe("claude", claude.string());
  EXPECT_EQ(json_dump(cli_status_json(status)),
            R"({"installed":true,"path":")" + claude.string() + R"x(","version":"2.1.0 (Claude Code)","loggedIn":false})x");

  // This script writes to standard error only: the version then stays null, while the sign-in text
  // is still read.
  auto codex = script(dir, "codex", R"(if [ "$1" = --version ]; then echo 'codex 0.1' >&2; exit 0; fi
echo 'Not logged in' >&2)");
  CliStatus other = cli_probe("codex", codex.string());
  EXPECT_TRUE(other.installed);
  EXPECT_EQ(other.version, std::nullopt);
  EXPECT_EQ(other.logged_in, false);

  CliStatus missing = cli_probe("claude", (dir.path() / "none").string());
  EXPECT_EQ(json_dump(cli_status_json(missing)), R"({"installed":false,"path":null,"version":null,"loggedIn":null})");
}

// Other tests of this process may have stored keys in its private keyring.
void provider_keys_clear() {
  for (const ProviderPreset& preset : provider_presets())
    if (auto name = provider_key_name(preset.id)) secret_store_delete(*name);
}

TEST(EngineStatus, CommandListsEveryPreset) {
  TestCore t;
  provider_keys_clear();
  TempDir dir;
  AppConfig settings = *config_load(*t.core->db);
  // Paths to missing files keep the answer independent of the programs installed on the machine.
  settings.claude_path = (dir.path() / "none").string();
  settings.codex_path = (dir.path() / "none").string();
  // Local servers pointed at a closed loopback port.
  settings.providers["ollama"] = ProviderConfig{.base_url = "http://127.0.0.1:9"};
  settings.providers["lmstudio"] = ProviderConfig{.base_url = "http://127.0.0.1:9/v1"};
  ASSERT_TRUE(config_save(*t.core->db, settings));
  auto answer = t.call("engines_status");
  ASSERT_TRUE(answer) << answer.error().dump();
  const OrderedJson& status = *answer;
  EXPECT_EQ(status["claude"]["installed"], false);
  EXPECT_EQ(status["signedIn"], false);
  std::vector<std::string> ids;
  for (auto& [id, provider] : status["providers"].items()) {
    ids.push_back(id);
    EXPECT_EQ(provider["key"], false) << id;
    // Null means that no probe applies to a hosted provider; false means that a local server was
    // asked and did not answer.
    EXPECT_EQ(provider["reachable"], (id == "ollama" || id == "lmstudio") ? OrderedJson(false) : OrderedJson(nullptr)) << id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek", "gemini", "groq", "lmstudio", "mistral", "ollama", "openrouter",
                                           "xai", "zai"}));
}

TEST(ProviderModels, AddressesAndCleanUp) {
  const ProviderPreset* ollama = provider_preset_find("ollama");
  const ProviderPreset* openrouter = provider_preset_find("openrouter");
  ASSERT_TRUE(ollama && openrouter);
  // Both trailing "/v1" parts are removed before "/api/tags" is added.
  EXPECT_EQ(provider_models_url(*ollama, "http://h:1/v1/v1"), "http://h:1/api/tags");
  EXPECT_EQ(provider_models_url(*openrouter, "https://o/api/v1"), "https://o/api/v1/models?supported_parameters=tools");
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("m" + std::to_string(i));
  EXPECT_EQ(provider_model_ids_clean(many).size(), 500u);
  // The "models/" prefix is cut and an id left empty by that is dropped, as is one ending in
  // ":batch". Only neighbouring repeats merge: a, a, b, a becomes a, b, a.
  EXPECT_EQ(provider_model_ids_clean({"models/gem", "models/", "x:batch", "x:batch:y", "a", "a", "b", "a"}),
            (std::vector<std::string>{"gem", "x:batch:y", "a", "b", "a"}));
}

TEST(ProviderModels, ListsFromLocalServers) {
  TestCore t;
  FakeModelServer server;
  server.set_models({"llama3", "models/qwen", "llama3"});
  AppConfig settings = *config_load(*t.core->db);
  settings.providers["ollama"] = ProviderConfig{.base_url = server.openai_base_url()};
  settings.providers["lmstudio"] = ProviderConfig{.base_url = server.openai_base_url()};
  ASSERT_TRUE(config_save(*t.core->db, settings));
  for (const char* id : {"ollama", "lmstudio"}) {
    auto models = provider_models(*t.core, id);
    ASSERT_TRUE(models) << id << ": " << models.error().message;
    EXPECT_EQ(*models, (std::vector<std::string>{"llama3", "qwen", "llama3"})) << id;
  }
  // The probe takes the provider's configuration as an argument, so it doesn't depend on what was
  // saved.
  EXPECT_EQ(provider_probe(*provider_preset_find("ollama"), settings.providers["ollama"]), true);

  settings.providers["ollama"] = ProviderConfig{.base_url = "http://127.0.0.1:9"};
  ASSERT_TRUE(config_save(*t.core->db, settings));
  auto down = provider_models(*t.core, "ollama");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "LOCAL_SERVER_DOWN");
  EXPECT_EQ(provider_models(*t.core, "nope").error().code, "VALIDATION_ERROR");
  provider_keys_clear();  // without a key nothing is sent
  EXPECT_EQ(provider_models(*t.core, "groq").error().code, "API_KEY_REQUIRED");
}
