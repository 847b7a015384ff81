/*
 * Calls the settings, secret and application commands by name through a TestCore, then checks both
 * the answer and what was really stored, read back with config_load or secret_store_get. Where a
 * test needs a state that config_set would not produce, it writes it with config_save first. The
 * address tests go one step further and ask for the key or token of the stored address, so they
 * cover the link between saving an address and the key being released for it.
 */
#include <gtest/gtest.h>

#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/test_core.h"

// Unknown fields such as "junk" do not make the call fail, text is trimmed (" high" becomes
// "high"), and a field left out, here permissionMode, still has a value in the answer.
TEST(ConfigCommands, SetNormalisesSavesAndAnswersInDeclarationOrder) {
  TestCore t;
  auto out = t.call("config_set", {{"config", {{"closeToTray", false}, {"effort", " high"}, {"junk", 1}}}});
  ASSERT_TRUE(out);
  // The first key is enough to tell declaration order from sorted order: "closeToTray" would sort
  // before "defaultEngine".
  EXPECT_EQ(out->begin().key(), "defaultEngine");
  EXPECT_EQ((*out)["closeToTray"], false);
  EXPECT_EQ((*out)["effort"], "high");
  EXPECT_EQ((*out)["permissionMode"], "acceptEdits");
  auto stored = config_load(*t.core->db);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->close_to_tray);
  // The answer of config_set is built from the value in memory, that of config_get from the
  // database; equality shows that saving loses nothing.
  EXPECT_EQ(*t.call("config_get"), *out);
}

TEST(ConfigCommands, SetKeepsWhatOnlyTheBackEndWrites) {
  TestCore t;
  // Prepared with config_save because config_set would put the stored values of these very fields
  // back.
  AppConfig saved = app_config_default();
  saved.telegram.enabled = true;
  saved.signal.account = "+15550001";
  saved.email_server.address = "bot@example.org";
  saved.mcp_servers.push_back(McpServerConfig{.name = "git", .kind = "stdio", .command = "git-mcp"});
  ASSERT_TRUE(config_save(*t.core->db, saved));

  // The interface's copy was read before those writes.
  auto out = t.call("config_set", {{"config", {{"telegram", {{"enabled", false}, {"agentId", "a1"}}},
                                               {"signal", {{"account", nullptr}}},
                                               {"mcpServers", Json::array()},
                                               {"soul", "Be brief."}}}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["telegram"]["enabled"], true);
  EXPECT_EQ((*out)["telegram"]["agentId"], "a1") << "fields the interface owns still change";
  EXPECT_EQ((*out)["signal"]["account"], "+15550001");
  // The request has no emailServer at all, so this covers an absent field; the server list below
  // covers one sent as empty.
  EXPECT_EQ((*out)["emailServer"]["address"], "bot@example.org");
  EXPECT_EQ((*out)["mcpServers"].size(), 1u);
  EXPECT_EQ((*out)["soul"], "Be brief.");
}

TEST(SecretCommands, AcceptOnlyTheInterfaceNamesAndTrimmedValues) {
  TestCore t;
  struct Case {
    const char* name;
    std::string value;
    const char* error;  // null: stored
  };
  // The size limit is inclusive and counts bytes after trimming: 4096 pass, 4097 fail with the
  // same message as a blank value. Names are compared exactly, so a capital letter makes one
  // unknown. A provider key needs more than the right prefix: groq passes, ollama and nope do not.
  const Case cases[] = {
      {"anthropic-api-key", " \n sk-1 \t", nullptr},
      {"provider-key:groq", "gsk", nullptr},
      {"search-brave-key", std::string(4096, 'k'), nullptr},
      {"search-tavily-key", std::string(4097, 'k'), "Enter a value"},
      {"openai-api-key", "   ", "Enter a value"},
      {"refresh-token", "x", "Unknown secret"},
      {"telegram-bot-token", "x", "Unknown secret"},
      {"provider-key:ollama", "x", "Unknown secret"},
      {"provider-key:nope", "x", "Unknown secret"},
      {"Anthropic-api-key", "x", "Unknown secret"},
  };
  for (const Case& c : cases) {
    auto out = t.call("secret_set", {{"name", c.name}, {"value", c.value}});
    if (!c.error) {
      EXPECT_TRUE(out) << c.name;
      // An accepted case has no error to compare, and c.error is null here.
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error()["message"], c.error) << c.name;
  }
  // Saved above with blanks, a line break and a tab around it; only the trimmed text reaches the
  // store.
  EXPECT_EQ(secret_store_get("anthropic-api-key"), "sk-1");

  auto status = t.call("secret_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), 17u) << "ten fixed names and seven provider keys";
  EXPECT_EQ((*status)["anthropic-api-key"], true);
  EXPECT_EQ((*status)["provider-key:groq"], true);
  // The status also covers names that secret_set refuses, so a bot token can be seen as set or not
  // without being writable here.
  EXPECT_EQ((*status)["telegram-bot-token"], false);
  EXPECT_FALSE(status->contains("provider-key:lmstudio"));

  EXPECT_TRUE(t.call("secret_delete", {{"name", "anthropic-api-key"}}));
  EXPECT_TRUE(t.call("secret_delete", {{"name", "anthropic-api-key"}})) << "nothing stored is no error";
  EXPECT_EQ((*t.call("secret_status"))["anthropic-api-key"], false);
  // Deleting follows the same list of names as setting, although the status reports this one too.
  EXPECT_EQ(t.call("secret_delete", {{"name", "email-password"}}).error()["message"], "Unknown secret");
}

TEST(AppInfo, AnswersVersionAndFolders) {
  TestCore t;
  auto info = t.call("app_info");
  ASSERT_TRUE(info);
  // Comparing the dumped text also fixes the order of the keys, and shows that trayShown is left
  // out when the application gives no tray_shown function.
  EXPECT_EQ(json_dump(*info), json_dump(OrderedJson{{"version", "0.1.2"},
                                                    {"os", "Linux"},
                                                    {"dataDir", t.dir.path().string()},
                                                    {"workspace", (t.dir.path() / "workspace").string()}}));
}

// An address typed in Settings is stored as it is sent, so the key saved for it goes there at run time: a
// spelling with capitals or a written-out default port is not later taken for a change made elsewhere.
TEST(ConfigCommands, AddressesTypedInSettingsAreStoredAsSentAndTheirKeysGoThere) {
  struct Case {
    const char* typed;
    const char* stored;
    const char* stored_mcp;  // a server's address keeps its final "/", which is part of its path
  };
  const Case cases[] = {
      {"HTTP://LocalHost:8080/v1", "http://localhost:8080/v1", "http://localhost:8080/v1"},
      {"http://127.0.0.1:80/v1/", "http://127.0.0.1/v1", "http://127.0.0.1/v1/"},
      {"HTTPS://API.Example.COM:443", "https://api.example.com", "https://api.example.com"},
      {"http://[0:0::1]:9000/a/./b/../v1", "http://[::1]:9000/a/v1", "http://[::1]:9000/a/v1"},
      {"http://example.org/v1?x=a b", "http://example.org/v1?x=a%20b", "http://example.org/v1?x=a%20b"},
      {"http://B\u00DCCHER.example/v1", "http://xn--bcher-kva.example/v1", "http://xn--bcher-kva.example/v1"},
      {"http://%6c%6fcalhost:8080/v1", "http://localhost:8080/v1", "http://localhost:8080/v1"},
      {"http://127.1:8080/v1", "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
  };
  for (const Case& c : cases) {
    TestCore t;
    // Saved while the default address is in force, so the key is first bound to that one. The
    // config_set that follows must bind it to the typed address, or the lookup below would find a
    // key meant for another place.
    ASSERT_TRUE(t.call("secret_set", {{"name", "openai-api-key"}, {"value", "sk-9"}}));
    auto out = t.call("config_set", {{"config", {{"openai", {{"baseUrl", c.typed}, {"model", "m"}}},
                                                 {"tools", {{"searxngUrl", c.typed}}}}}});
    ASSERT_TRUE(out) << c.typed;
    EXPECT_EQ((*out)["openai"]["baseUrl"], c.stored) << c.typed;
    EXPECT_EQ((*out)["tools"]["searxngUrl"], c.stored) << c.typed;
    auto stored = config_load(*t.core->db);
    ASSERT_TRUE(stored);
    // Looked up with the address read back from the database, not with c.typed, since the stored
    // spelling is the one used at run time.
    auto key = secret_for_address("openai-api-key", stored->openai.base_url, "https://api.openai.com/v1", "x");
    // The text after << is evaluated only when the assertion fails, so error() is never called on
    // a result that holds a value.
    ASSERT_TRUE(key) << c.typed << ": " << key.error().message;
    EXPECT_EQ(*key, "sk-9");

    // Servers need their own command: config_set keeps the stored server list whatever the request
    // holds.
    auto mcp = t.call("mcp_server_save", {{"server", {{"name", "s"}, {"kind", "http"}, {"url", c.typed},
                                                      {"args", Json::array()}, {"enabled", true}}},
                                          {"token", "tok"}});
    ASSERT_TRUE(mcp) << c.typed;
    EXPECT_EQ((*mcp)["mcpServers"][0]["url"], c.stored_mcp) << c.typed;
    // Loaded again because the copy in "stored" was read before the server was saved.
    auto servers = config_load(*t.core->db);
    auto token = mcp_server_token(servers->mcp_servers.at(0));
    ASSERT_TRUE(token) << c.typed << ": " << token.error().message;
    EXPECT_EQ(*token, "tok");
  }
}

// An address rewritten outside the program and sent back unchanged by the interface (which only shows what
// is stored) confirms nothing: it is not rewritten into a form the key would then follow.
TEST(ConfigCommands, AnAddressRewrittenElsewhereIsNotConfirmedBySavingOtherFields) {
  TestCore t;
  ASSERT_TRUE(t.call("secret_set", {{"name", "openai-api-key"}, {"value", "sk-9"}}));
  // The host depends on the reader: taking "\" as "/" ends it at port 1, while taking the part
  // before "@" as user information gives port 2.
  const std::string rewritten = R"(http://127.0.0.1:1\@127.0.0.1:2/v1)";
  AppConfig config = *config_load(*t.core->db);
  config.openai.base_url = rewritten;
  // config_save writes the address without binding the key to it, which is how a change made
  // outside the program looks.
  ASSERT_TRUE(config_save(*t.core->db, config));
  auto out = t.call("config_set", {{"config", {{"openai", {{"baseUrl", rewritten}, {"model", "m"}}},
                                               {"soul", "Be brief."}}}});
  ASSERT_TRUE(out);
  // Equal to the stored text, the address is neither refused nor respelled, and the key stays
  // bound to the earlier one.
  EXPECT_EQ((*out)["openai"]["baseUrl"], rewritten);
  auto key = secret_for_address("openai-api-key", rewritten, "https://api.openai.com/v1", "x");
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message.find("changed outside Settings"), std::string::npos);
}

// A server address that is not one web address is refused where the settings come in, and nothing of the
// call is stored; one that comes back as it was stored is not judged again.
TEST(ConfigCommands, ChangedServerAddressesThatAreNotOneAddressAreRefused) {
  const char* const refused[] = {
      "https://api.openai.com/v1http://127.0.0.1:8080/v1",  // typed after the pre-filled address
      "https://api.openai.com/v1 http://127.0.0.1:8080/v1",
      "127.0.0.1:8080/v1",
      "ftp://files.example/v1",
      "http://",
  };
  // Builds a request that changes one address and also "soul", which serves as the witness: if any
  // part of a refused call were saved, it would show there. Any name other than the first two
  // means ollama.
  const auto setting = [](const char* address, const char* where) {
    // The string_view makes this compare text; two const char* would compare pointers.
    if (std::string_view(where) == "openai") return Json{{"openai", {{"baseUrl", address}, {"model", "m"}}}, {"soul", "x"}};
    if (std::string_view(where) == "searxng") return Json{{"tools", {{"searxngUrl", address}}}, {"soul", "x"}};
    return Json{{"providers", {{"ollama", {{"baseUrl", address}}}}}, {"soul", "x"}};
  };
  for (const char* address : refused) {
    for (const char* where : {"openai", "searxng", "ollama"}) {
      // A fresh core for each pair of address and setting, so the defaults checked below cannot
      // come from an earlier round.
      TestCore t;
      auto out = t.call("config_set", {{"config", setting(address, where)}});
      ASSERT_FALSE(out) << where << ": " << address;
      EXPECT_NE(out.error().dump().find("not one web address"), std::string::npos) << out.error().dump();
      auto stored = config_load(*t.core->db);
      ASSERT_TRUE(stored);
      // Neither of these two addresses belongs to ollama, so for that setting the check on "soul"
      // is the one that counts.
      EXPECT_EQ(stored->openai.base_url, "https://api.openai.com/v1") << where << ": " << address;
      EXPECT_EQ(stored->tools.searxng_url, "") << where << ": " << address;
      EXPECT_NE(stored->soul, "x") << "nothing of a refused call is stored";
    }
  }

  // Sound addresses still go through, and a stored address the interface sends back unchanged is not judged.
  TestCore t;
  ASSERT_TRUE(t.call("config_set", {{"config", setting("http://127.0.0.1:11434/v1", "ollama")}}));
  ASSERT_TRUE(t.call("config_set", {{"config", setting("http://localhost:8080/v1", "openai")}}));
  // Starts from the stored settings, so the openai address saved just above stays in place and the
  // next request can send it back unchanged.
  AppConfig odd = *config_load(*t.core->db);
  // Placed with config_save, past the address check that config_set makes on changed values.
  odd.tools.searxng_url = "https://a.example/http://b.example";
  ASSERT_TRUE(config_save(*t.core->db, odd));
  auto kept = t.call("config_set", {{"config", {{"openai", {{"baseUrl", "http://localhost:8080/v1"}, {"model", "m"}}},
                                                {"tools", {{"searxngUrl", odd.tools.searxng_url}}},
                                                {"soul", "Be brief."}}}});
  ASSERT_TRUE(kept) << kept.error().dump();
  EXPECT_EQ((*kept)["soul"], "Be brief.");
}
