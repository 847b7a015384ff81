/*
 * Calls the status and test commands with hand-built arguments on a test core and checks the JSON
 * or error that comes back. The fixture's helpers change stored keys and settings between calls,
 * so one test can follow how the reported providers react. Searches are answered by a local fake
 * server.
 */
#include "desktop/tool_commands.h"

#include <gtest/gtest.h>

#include "platform/endpoints.h"
#include "platform/process.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_http_server.h"
#include "support/test_core.h"

namespace {
class ToolCommands : public testing::Test {
 protected:
  // Keys are process-wide in the tests' keyring: start and end without any.
  void SetUp() override { clear_keys(); }
  void TearDown() override { clear_keys(); }
  static void clear_keys() {
    for (const char* name : {"search-brave-key", "search-tavily-key", "media-openai-key", "openai-api-key"})
      secret_store_delete(name);
  }
  Outcome status() { return cmd_tools_status(Args("tools_status", Json::object(), t.core)); }
  Outcome test(Json args) { return cmd_tool_test(Args("tool_test", args, t.core)); }
  void set_tools(const std::function<void(ToolsConfig&)>& change) {
    AppConfig config = *config_load(*t.core->db);
    change(config.tools);
    // A failed ASSERT returns from set_tools only, not from the test that called it.
    ASSERT_TRUE(config_save(*t.core->db, config));
  }
  // GoogleTest builds a new fixture for each test, so a database poisoned in one test does not
  // reach the next.
  TestCore t;
};
}  // namespace

TEST_F(ToolCommands, StatusReportsTheBackEndsInUse) {
  Outcome plain = status();
  ASSERT_TRUE(plain) << plain.error().dump();
  std::vector<std::string> keys;
  // The keys are collected in the order the reply holds them, so the comparison pins their order
  // as well as their names.
  for (const auto& [key, _] : plain->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"browserPath", "speechEngine", "kestrovaReady", "openaiKey", "searchProvider",
                                            "imageProvider", "speechProvider"}));
  EXPECT_EQ((*plain)["searchProvider"], "duckduckgo");
  EXPECT_EQ((*plain)["imageProvider"], nullptr);
  EXPECT_EQ((*plain)["speechProvider"], "system");
  EXPECT_EQ((*plain)["kestrovaReady"], false);
  // The expected engine is looked up on the machine running the test, espeak-ng before espeak, so
  // the check holds with either, both or neither installed.
  OrderedJson expected_speech = program_find_on_path("espeak-ng") ? OrderedJson("espeak-ng")
                                : program_find_on_path("espeak") ? OrderedJson("espeak")
                                                                 : OrderedJson(nullptr);
  EXPECT_EQ((*plain)["speechEngine"], expected_speech);

  secret_store_set("search-tavily-key", "t");
  set_tools([](ToolsConfig& tools) {
    tools.speech_provider = "openai";
    tools.image_provider = "openai";
  });
  // Storing the Tavily key is enough to move the search off DuckDuckGo; no setting names a search
  // provider here.
  EXPECT_EQ((*status())["searchProvider"], "tavily");
  // OpenAI is chosen for speech and images but has no key yet: speech falls back to the system
  // voice, while images have no fallback and report null.
  EXPECT_EQ((*status())["speechProvider"], "system");
  EXPECT_EQ((*status())["imageProvider"], nullptr);
  secret_store_set("media-openai-key", "m");
  EXPECT_EQ((*status())["openaiKey"], true);
  EXPECT_EQ((*status())["speechProvider"], "openai");
  EXPECT_EQ((*status())["imageProvider"], "openai");
  // With "auto" the stored OpenAI key is not enough to pick OpenAI for speech.
  set_tools([](ToolsConfig& tools) { tools.speech_provider = "auto"; });
  EXPECT_EQ((*status())["speechProvider"], "system");

  // Done last, because status cannot be read from this core once its database is poisoned.
  t.core->db->poison_for_test();
  Outcome broken = status();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error()["code"], "INTERNAL");
}

TEST_F(ToolCommands, ToolTestRunsTheSearchAndRefusesUnknownKinds) {
  // Kinds are matched by exact case: "Browser" is refused as unknown, while "browser" below
  // reaches the browser test.
  Outcome unknown = test({{"kind", "Browser"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error()["code"], "VALIDATION_ERROR");
  EXPECT_EQ(unknown.error()["message"], "Unknown tool test Browser");
  EXPECT_EQ(unknown.error()["status"], 400);

  set_tools([](ToolsConfig& tools) { tools.browser_path = "/no/such/browser"; });
  Outcome browser = test({{"kind", "browser"}});
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error()["code"], "TOOL_TEST_FAILED");
  EXPECT_EQ(browser.error()["message"], "No Chrome, Edge, Chromium or Brave was found");

  FakeHttpServer server;
  // Both the main and the lite page point at the fake server, so neither request leaves the
  // machine.
  for (const char* name : {"duckduckgo", "duckduckgo-lite"}) endpoint_override(name, server.base_url());
  server.route("POST", "/html/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<a class="result__a" href="https://a.example/">A</a><a class="result__a" href="https://b.example/">B</a>)",
                    "text/html");
  });
  // A null text counts as not given, and the default query "Corvane desktop" shows up in the
  // message.
  Outcome search = test({{"kind", "search"}, {"text", nullptr}});
  ASSERT_TRUE(search) << search.error().dump();
  EXPECT_EQ((*search)["message"],
            "Search results for \"Corvane desktop\" (duckduckgo):\n\n1. A\n   https://a.example/\n\n2. B\n   "
            "https://b.example/\n\nUse web_fetch to read a page.");
  EXPECT_EQ((*search)["media"], nullptr);

  // Both pages now answer 403, so the lite page cannot rescue the search and the bot check error
  // comes through.
  server.route("POST", "/html/", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  server.route("POST", "/lite/", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  Outcome failed = test({{"kind", "search"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["code"], "TOOL_TEST_FAILED");
  EXPECT_TRUE(failed.error()["message"].get<std::string>().starts_with("DuckDuckGo is asking for a bot check"));
}
