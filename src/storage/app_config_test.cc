/*
 * Pins down how the settings document is read and written. The strict reader is checked by its
 * exact error messages, the lenient one by comparing its result with the defaults plus the few
 * fields that should differ. The writer tests then compare the sorted stored form with the form in
 * declaration order and read both back. All JSON input goes through one parse helper, so a typing
 * error in a test's JSON is reported as such.
 */
#include "storage/app_config.h"

#include <functional>

#include <gtest/gtest.h>

namespace {
// Text that does not parse is recorded as a failure, and the test goes on with a default Json
// value.
Json parse(std::string_view text) {
  auto value = json_parse(text);
  EXPECT_TRUE(value) << "test JSON does not parse: " << text;
  return value.value_or(Json());
}

// Reads with the given strict reader and answers the message, or "" when it read.
template <class F>
std::string strict_message(F reader, std::string_view text) {
  // An empty string stands for success, so a case with an empty message expects the input to be
  // read.
  auto result = reader(parse(text));
  return result ? "" : result.error();
}

struct MessageCase {
  std::string_view input;
  std::string_view message;
};

// The wording follows a pattern: "invalid type" when the kind of value is wrong, "invalid value"
// when the kind is right but the number does not fit, and "invalid length" when an array has too
// many elements.
TEST(AppConfigStrictRead, DocumentMessages) {
  // The last two inputs use the array form with one element too many: ToolsConfig has 10 fields
  // and gets 11 elements, AppConfig has 21 and gets 22. A field added to either struct changes
  // these counts, and the arrays and messages must grow with it.
  const MessageCase cases[] = {
      {"null", "invalid type: null, expected struct AppConfig"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppConfig"},
      {R"({"defaultEngine": null})", "invalid type: null, expected a string"},
      {R"({"tools": null})", "invalid type: null, expected struct ToolsConfig"},
      {R"({"mcpServers": null})", "invalid type: null, expected a sequence"},
      {R"({"providers": []})", "invalid type: sequence, expected a map"},
      {R"({"providers": {"groq": 1}})", "invalid type: integer `1`, expected struct ProviderConfig"},
      {R"({"closeToTray": "no"})", "invalid type: string \"no\", expected a boolean"},
      {R"({"openai": true})", "invalid type: boolean `true`, expected struct OpenAiConfig"},
      {R"({"telegram": {"enabled": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"slack": "on"})", "invalid type: string \"on\", expected struct BotConfig"},
      {R"({"emailServer": {"smtpPort": -1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"emailServer": 0})", "invalid type: integer `0`, expected struct EmailServerConfig"},
      {R"({"mcpServers": [null]})", "invalid type: null, expected struct McpServerConfig"},
      {R"({"tools": {"disabled": ["web", 2]}})", "invalid type: integer `2`, expected a string"},
      {R"({"tools": [[], "auto", "", true, null, "auto", "m", "auto", "m", "v", 1]})",
       "invalid length 11, expected fewer elements in array"},
      {R"(["claude-code", null, "ask", "a", "b", "high", {}, null, null, "s", true, {}, {}, {}, {}, {}, {},
          true, [], {}, {}, 0])",
       "invalid length 22, expected fewer elements in array"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strict_message(app_config_from_value, c.input), c.message) << c.input;
}

TEST(AppConfigStrictRead, RecordMessages) {
  // A port must be written as an integer from 0 to 65535. 993.0 and 1e2 are whole numbers in value
  // but floating point in JSON, so they fail by type, while 70000 and -1 fail by range.
  const MessageCase email[] = {
      {R"({"imapPort": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"imapPort": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"imapPort": 993.0})", "invalid type: floating point `993.0`, expected u16"},
      {R"({"imapPort": 1e2})", "invalid type: floating point `100.0`, expected u16"},
      {R"({"imapPort": "993"})", "invalid type: string \"993\", expected u16"},
      {R"({"imapPort": 993})", ""},
      {R"({"imapPort": 65535, "smtpPort": 0})", ""},
  };
  for (const auto& c : email)
    EXPECT_EQ(strict_message(email_server_config_from_value, c.input), c.message) << c.input;

  // The array case holds 7 elements for the 6 fields of McpServerConfig.
  const MessageCase mcp[] = {
      {R"({"args": ["a", 7]})", "invalid type: integer `7`, expected a string"},
      {R"({"url": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind": "HTTP"})", ""},  // read as sent; validation refuses it later
      {R"(["a", "stdio", null, "x", [], true, 1])", "invalid length 7, expected fewer elements in array"},
      {R"("srv")", "invalid type: string \"srv\", expected struct McpServerConfig"},
  };
  for (const auto& c : mcp)
    EXPECT_EQ(strict_message(mcp_server_config_from_value, c.input), c.message) << c.input;
}

TEST(AppConfigStrictRead, AcceptedShapes) {
  // Missing keys take the defaults; unknown keys at any depth are skipped whatever they hold.
  auto empty = app_config_from_value(parse("{}"));
  // ASSERT stops the test here, because the next line dereferences the result.
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, app_config_default());
  // An empty array is the array form with all fields missing, so it gives the same document as {}.
  EXPECT_EQ(*app_config_from_value(parse("[]")), app_config_default());

  // Unknown keys stand at the top level, inside telegram and inside tools, each next to a known
  // key, to show that skipping one does not disturb its neighbours.
  auto odd = app_config_from_value(parse(
      R"({"zzz": {"x": [null]}, "defaultWorkdir": null, "telegram": {"nope": 1, "enabled": true},
          "tools": {"disabled": ["web"], "other": null}, "providers": {"nonesuch": {"model": "m"}}})"));
  ASSERT_TRUE(odd) << odd.error();
  AppConfig expected = app_config_default();
  expected.telegram.enabled = true;
  expected.tools.disabled = {"web"};
  // Indexing the map creates the entry with absent endpoint and base_url, which is what the reader
  // must produce for keys that were not sent.
  expected.providers["nonesuch"].model = "m";  // ids are taken as sent
  EXPECT_EQ(*odd, expected);

  // The array form follows declaration order; missing trailing fields keep their defaults.
  auto short_server = mcp_server_config_from_value(parse(R"(["git", "stdio"])"));
  ASSERT_TRUE(short_server);
  // Only the first two of the six fields were sent; the rest must equal mcp_server_config_default.
  McpServerConfig server = mcp_server_config_default();
  server.name = "git";
  server.kind = "stdio";
  EXPECT_EQ(*short_server, server);

  auto full = mcp_server_config_from_value(parse(R"(["git", "stdio", null, "npx", ["-y"], false])"));
  // The same six values under their keys have to give the same record as the array form, which
  // ties the array positions to the field names.
  auto object = mcp_server_config_from_value(
      parse(R"({"name": "git", "kind": "stdio", "url": null, "command": "npx", "args": ["-y"], "enabled": false})"));
  ASSERT_TRUE(full && object);
  EXPECT_EQ(*full, *object);
  EXPECT_EQ(full->command, "npx");
}

struct LenientCase {
  std::string_view name;
  std::string_view stored;
  std::function<void(AppConfig&)> expect;  // applied to the defaults
};

// Each case lists just the fields that should differ from the defaults, so a damaged field is
// tested by its absence from the lambda.
TEST(AppConfigStoredRead, BadFieldKeepsEverythingElse) {
  const LenientCase cases[] = {
      {"not an object", "\"text\"", [](AppConfig&) {}},
      {"null", "null", [](AppConfig&) {}},
      {"bad closeToTray",
       R"({"closeToTray": "yes", "effort": "low", "soul": "s", "connectorEnabled": false})",
       [](AppConfig& c) {
         // closeToTray holds text and so keeps its default, while the three readable fields beside
         // it are taken.
         c.effort = "low";
         c.soul = "s";
         c.connector_enabled = false;
       }},
      {"null defaultEngine", R"({"defaultEngine": null, "defaultWorkdir": "/w"})",
       [](AppConfig& c) { c.default_workdir = "/w"; }},
      {"bad bot field",
       R"({"telegram": {"enabled": true, "engine": 5, "account": "me"}})",
       [](AppConfig& c) {
         // The number given for engine costs that one field: telegram keeps the default engine
         // together with the enabled and account that were sent.
         c.telegram.enabled = true;
         c.telegram.account = "me";
       }},
      {"bad record", R"({"openai": "x", "discord": {"enabled": true}})",
       [](AppConfig& c) { c.discord.enabled = true; }},
      {"bad port", R"({"emailServer": {"imapPort": 993.0, "smtpPort": 587, "imapHost": "h"}})",
       [](AppConfig& c) {
         // 993.0 is refused as a port by this reader too, so imap_port stays at its default while
         // its neighbours are read.
         c.email_server.smtp_port = 587;
         c.email_server.imap_host = "h";
       }},
      {"null server dropped",
       R"({"mcpServers": [null, {"name": "a", "url": "http://x"}, 3, {"name": "b", "enabled": "no"}]})",
       [](AppConfig& c) {
         // Of four elements, null and 3 are dropped and the two objects stay in order. The
         // unreadable "enabled" of the second falls back to its default without costing the
         // server.
         c.mcp_servers = {mcp_server_config_default(), mcp_server_config_default()};
         c.mcp_servers[0].name = "a";
         c.mcp_servers[0].url = "http://x";
         c.mcp_servers[1].name = "b";
       }},
      {"bad list elements", R"({"tools": {"disabled": ["web", 3, null, "shell"], "searxngUrl": 1}})",
       [](AppConfig& c) { c.tools.disabled = {"web", "shell"}; }},
      {"bad args element",
       R"({"mcpServers": [{"name": "a", "kind": "stdio", "command": "c", "args": ["-v", {}, "x"]}]})",
       [](AppConfig& c) {
         // Dropping works inside nested lists as well: {} goes, "-v" and "x" close up, and the
         // server stays.
         McpServerConfig s = mcp_server_config_default();
         s.name = "a";
         s.kind = "stdio";
         s.command = "c";
         s.args = {"-v", "x"};
         c.mcp_servers = {s};
       }},
      {"bad provider entry", R"({"providers": {"ollama": null, "groq": {"model": "m", "endpoint": 4}}})",
       [](AppConfig& c) { c.providers["groq"].model = "m"; }},
      {"list that is not a list", R"({"mcpServers": {}, "closeToTray": false})",
       [](AppConfig& c) { c.close_to_tray = false; }},
      {"array form, surplus ignored", R"(["codex", "/w", "ask", "a", "b", "high", {}, null, null, "s", true,
          {}, {}, {}, {}, {}, {}, true, [], {}, {}, "extra"])",
       [](AppConfig& c) {
         // The array has 22 elements for 21 fields. The strict reader refuses that length, but
         // this one ignores the last element. "high" is sent for effort and not set here, because
         // it is the default already.
         c.default_engine = "codex";
         c.default_workdir = "/w";
         c.permission_mode = "ask";
         c.kestrova_model = "a";
         c.anthropic_model = "b";
         c.soul = "s";
       }},
  };
  for (const auto& c : cases) {
    AppConfig expected = app_config_default();
    c.expect(expected);
    EXPECT_EQ(app_config_from_stored(parse(c.stored)), expected) << c.name;
  }
}

// Mixes present and absent optionals, text that needs escaping, and providers added out of order,
// so that each rule of the writers has something to act on.
AppConfig sample_config() {
  AppConfig config = app_config_default();
  config.default_workdir = "/home/u/work";
  config.claude_path = "/usr/bin/claude";
  config.signal.account = "+15550100";
  config.signal.agent_id = "agent-1";
  // Positional, in declaration order: address, username, IMAP host and port, SMTP host and port.
  config.email_server = {"a@b.c", "a", "imap.b.c", 993, "smtp.b.c", 587};
  McpServerConfig server = mcp_server_config_default();
  server.name = "git";
  server.kind = "stdio";
  server.command = "npx";
  // The quote marks and the newline must come out escaped in the written JSON.
  server.args = {"-y", "git \"mcp\"\n"};
  server.enabled = false;
  config.mcp_servers = {server};
  // Added before groq on purpose: the map orders by id, so groq has to be written first.
  config.providers["zai"] = {"glm", "coding", std::nullopt};
  config.providers["groq"] = {"llama", std::nullopt, std::nullopt};
  config.tools.disabled = {"shell"};
  config.tools.browser_path = "/usr/bin/chromium";
  return config;
}

TEST(AppConfigWrite, TwoOrdersSameContent) {
  const AppConfig config = sample_config();
  const std::string stored = json_dump(app_config_to_value(config));
  const std::string shown = json_dump(app_config_json(config));

  // The sorted form begins with anthropicModel, while the interface's form begins with
  // defaultEngine, the first declared field.
  EXPECT_TRUE(stored.starts_with(R"({"anthropicModel":)")) << stored;
  EXPECT_TRUE(stored.ends_with(R"("speechVoice":"alloy"}})")) << "last key is tools: " << stored;
  EXPECT_NE(stored.find(R"("codexPath":null)"), std::string::npos);
  // Nested records are sorted too: account, agentId, enabled, although enabled is declared first.
  EXPECT_NE(stored.find(R"("account":"+15550100","agentId":"agent-1","enabled":false)"), std::string::npos);
  EXPECT_TRUE(shown.starts_with(R"({"defaultEngine":"claude-code","defaultWorkdir":"/home/u/work",)")) << shown;
  EXPECT_NE(shown.find(R"("providers":{"groq":{"model":"llama","endpoint":null,"baseUrl":null},"zai")"),
            std::string::npos)
      << shown;
  // This ending is the same in both forms, since tools and its speechVoice come last by name as
  // well as by declaration.
  EXPECT_TRUE(shown.ends_with(R"("speechVoice":"alloy"}})")) << shown;
  // Sorting the interface's form must give exactly the stored form, so a key missing from one
  // writer or spelled differently there fails here.
  EXPECT_EQ(json_sorted(app_config_json(config)), app_config_to_value(config));

  // Every key is written, so the strict reader reads both forms back to the same document.
  auto from_stored = app_config_from_value(app_config_to_value(config));
  ASSERT_TRUE(from_stored) << from_stored.error();
  EXPECT_EQ(*from_stored, config);
  // The interface's form goes through the lenient reader. A key that the writer and the reader
  // name differently would fall back to its default and break the equality, for the fields the
  // sample changes.
  EXPECT_EQ(app_config_from_stored(json_sorted(app_config_json(config))), config);

  EXPECT_EQ(json_dump(mcp_server_config_json(config.mcp_servers[0])),
            R"({"name":"git","kind":"stdio","url":null,"command":"npx","args":["-y","git \"mcp\"\n"],)"
            R"("enabled":false})");
}
}  // namespace
