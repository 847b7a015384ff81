/*
 * Drives the MCP server commands by name through TestCore and checks the returned settings, the
 * error objects and the secret store against each other. Each command test makes its own TestCore
 * and builds on its own earlier saves, so the order of calls inside a test matters. http_server
 * supplies a valid record to vary, and error_of reduces an outcome to its message, empty on
 * success. The argument splitter is called directly as a plain function.
 */
#include <gtest/gtest.h>

#include "desktop/commands.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/test_core.h"

TEST(McpSplitArgs, QuotesGroupAndWhiteSpaceSplits) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"(a "b c" d)", {"a", "b c", "d"}},
      {R"("")", {""}},
      {R"(x"")", {"x"}},
      {"   ", {}},
      {R"(--name="John Smith")", {"--name=John Smith"}},
      {R"(a\ b)", {"a\\", "b"}},
      {R"("open)", {"open"}},
      {"one\u00A0two\u3000three\tfour", {"one", "two", "three", "four"}},
      {R"(-y pkg "/home/me/My Files" "")", {"-y", "pkg", "/home/me/My Files", ""}},
      {"'single quotes' stay", {"'single", "quotes'", "stay"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp_split_args(c.line), c.args) << c.line;
}

namespace {
Json http_server(std::string name, std::string url = "https://mcp.example.com/mcp") {
  return Json{{"name", std::move(name)}, {"kind", "http"}, {"url", std::move(url)}, {"args", Json::array()}, {"enabled", true}};
}
std::string error_of(const Outcome& out) { return out ? "" : out.error().value("message", std::string()); }
}  // namespace

TEST(McpServerCommands, SaveCleansChecksAndKeepsTokensOutOfTheDocument) {
  TestCore t;
  // The padded, mixed-case name is stored as "github" and the token is trimmed to "tok-1"; the
  // secret's key uses the cleaned name.
  auto saved = t.call("mcp_server_save", {{"server", http_server(" GitHub ")}, {"token", "  tok-1 "}});
  ASSERT_TRUE(saved) << error_of(saved);
  EXPECT_EQ((*saved)["mcpServers"][0]["name"], "github");
  EXPECT_EQ(json_dump(*saved).find("tok-1"), std::string::npos) << "the token never enters the settings";
  EXPECT_EQ(secret_store_get("mcp-token:github"), "tok-1");
  EXPECT_EQ(*t.call("mcp_server_has_token", {{"name", "github"}}), true);
  // The lookup does not clean the name it is given, so the spelling typed at save does not find
  // the token.
  EXPECT_EQ(*t.call("mcp_server_has_token", {{"name", "GitHub"}}), false);

  struct Refused {
    Json args;
    const char* message;
  };
  // The last two cases reach the same refusal by different routes: without "original" the save
  // counts as a new server, and with "other" it is a rename onto a taken name.
  const Refused refused[] = {
      {{{"server", http_server("agent")}}, "Server names use lowercase letters, digits and hyphens (max 32), and cannot be \"agent\" or \"kestrova\""},
      {{{"server", http_server("x", "ftp://host/mcp")}}, "Enter the server's http(s) URL"},
      {{{"server", {{"name", "x"}, {"kind", "stdio"}, {"args", Json::array()}, {"enabled", true}}}}, "Enter the command that starts the server"},
      {{{"server", {{"name", "x"}, {"kind", "ws"}, {"args", Json::array()}, {"enabled", true}}}}, "Type must be http or stdio"},
      {{{"server", http_server("github")}}, "A server with that name already exists"},
      {{{"server", http_server("github")}, {"original", "other"}}, "A server with that name already exists"},
  };
  for (const Refused& r : refused) {
    auto out = t.call("mcp_server_save", r.args);
    ASSERT_FALSE(out) << r.args;
    EXPECT_EQ(error_of(out), r.message) << r.args;
    EXPECT_EQ(out.error()["code"], "VALIDATION_ERROR");
  }
  // A string cannot be read as a server record, so this stops before validation and the error is a
  // bare string, not an object with a code.
  auto refusal = t.call("mcp_server_save", {{"server", "not a record"}});
  ASSERT_FALSE(refusal);
  EXPECT_TRUE(refusal.error().is_string()) << "a malformed record is the dispatcher's argument error";
}

TEST(McpServerCommands, RenameMovesTheTokenAndBlankTokensDelete) {
  TestCore t;
  ASSERT_TRUE(t.call("mcp_server_save", {{"server", http_server("docs")}, {"token", "abc"}}));
  // The null token counts as absent, so "abc" is moved to the new name, not deleted. The entry
  // found under "docs" is overwritten in place, which keeps the list at one.
  auto renamed = t.call("mcp_server_save", {{"server", http_server("notes")}, {"original", "docs"}, {"token", nullptr}});
  ASSERT_TRUE(renamed) << error_of(renamed);
  EXPECT_EQ((*renamed)["mcpServers"].size(), 1u);
  EXPECT_EQ(secret_store_get("mcp-token:notes"), "abc");
  EXPECT_FALSE(secret_store_has("mcp-token:docs"));

  // A token that is present but trims to nothing is the request to delete the stored one.
  ASSERT_TRUE(t.call("mcp_server_save", {{"server", http_server("notes")}, {"original", "notes"}, {"token", "   "}}));
  EXPECT_FALSE(secret_store_has("mcp-token:notes"));

  Json stdio{{"name", "local"}, {"kind", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}, {"enabled", false}};
  // A token sent with a stdio server is neither stored nor refused; the save goes through without
  // it.
  auto local = t.call("mcp_server_save", {{"server", stdio}, {"token", "ignored"}});
  ASSERT_TRUE(local);
  EXPECT_FALSE(secret_store_has("mcp-token:local"));
  EXPECT_EQ((*local)["mcpServers"][1]["args"], Json({"-y", "pkg"}));

  auto deleted = t.call("mcp_server_delete", {{"name", "notes"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["mcpServers"].size(), 1u);
  // "Nope!" matches no entry and is not a valid server name, so no secret is touched and the
  // settings come back equal to those after the first delete.
  EXPECT_EQ(*t.call("mcp_server_delete", {{"name", "Nope!"}}), *deleted) << "an unknown name changes nothing";
}

TEST(McpServerCommands, TwentyServersAtMost) {
  TestCore t;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.call("mcp_server_save", {{"server", http_server("s" + std::to_string(i))}}));
  // s0 to s19 fill the list, so a name with no existing entry is refused at 20.
  auto twenty_first = t.call("mcp_server_save", {{"server", http_server("s20")}});
  EXPECT_EQ(error_of(twenty_first), "You can add up to 20 servers");
  Json edited = http_server("s7", "http://127.0.0.1:9/mcp");
  edited["enabled"] = false;
  // The limit applies only to additions: s7 is found under its original name and replaced at index
  // 7, leaving the count at 20.
  auto edit = t.call("mcp_server_save", {{"server", edited}, {"original", "s7"}});
  ASSERT_TRUE(edit) << error_of(edit);
  EXPECT_EQ((*edit)["mcpServers"][7]["enabled"], false);
  EXPECT_EQ((*edit)["mcpServers"].size(), 20u);
}

TEST(McpServerCommands, TestAnswersNotFoundAndTheConnectionsFailure) {
  TestCore t;
  auto missing = t.call("mcp_server_test", {{"name", "ghost"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()["code"], "NOT_FOUND");
  EXPECT_EQ(missing.error()["status"], 404);
  // Saved with enabled false, yet the test command still tries to start it. The missing path makes
  // the start fail without needing a real server.
  Json stdio{{"name", "broken"}, {"kind", "stdio"}, {"command", "/nonexistent/server"}, {"args", Json::array()}, {"enabled", false}};
  ASSERT_TRUE(t.call("mcp_server_save", {{"server", stdio}}));
  auto failed = t.call("mcp_server_test", {{"name", "broken"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["code"], "MCP_SERVER_FAILED");
  EXPECT_EQ(failed.error()["status"], 502);
  EXPECT_EQ(error_of(failed), "Could not start /nonexistent/server: No such file or directory");
}
