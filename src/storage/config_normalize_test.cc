/*
 * Tables of cases for cleaning the settings document and for checking a single MCP server. A
 * document case edits one copy of the defaults as input and another as the expected result, so
 * whatever the second edit leaves alone must come out as the default. A server case expects either
 * a cleaned copy or the exact message for the user. The small builders at the top make servers
 * that are complete for their kind.
 */
#include "storage/config_normalize.h"

#include <functional>

#include <gtest/gtest.h>

namespace {
using Edit = std::function<void(AppConfig&)>;

struct DocumentCase {
  std::string_view name;
  Edit input;   // applied to the defaults before normalising
  Edit expect;  // applied to the defaults to give the expected result
};

// Kind is left at the default, which has to be "http" for these cases to mean what they say.
McpServerConfig http_server(std::string name, std::string url) {
  McpServerConfig server = mcp_server_config_default();
  server.name = std::move(name);
  server.url = std::move(url);
  return server;
}

// No url is set, so the result also serves as the expected copy after cleaning has cleared one.
McpServerConfig stdio_server(std::string name, std::string command, std::vector<std::string> args = {}) {
  McpServerConfig server = mcp_server_config_default();
  server.name = std::move(name);
  server.kind = "stdio";
  server.command = std::move(command);
  server.args = std::move(args);
  return server;
}

// Names run from s0 upwards and differ from each other, so a list is shortened by the limit alone
// and not by the rule against duplicates.
std::vector<McpServerConfig> numbered_servers(int from, int count) {
  std::vector<McpServerConfig> out;
  for (int i = from; i < from + count; ++i) out.push_back(http_server("s" + std::to_string(i), "http://h"));
  return out;
}

// If normalising changed the defaults, the cases below could not use them as the expected result.
TEST(ConfigNormalize, DefaultsAreAlreadyNormal) {
  EXPECT_EQ(config_normalize(app_config_default()), app_config_default());
}

TEST(ConfigNormalize, Document) {
  // 4001 characters but 4003 bytes, since each é takes two bytes in UTF-8. The expected text keeps
  // 4000 characters in 4001 bytes, so a cut by bytes would split or lose the last é.
  const std::string multibyte_soul = std::string(3999, 'a') + "\u00e9\u00e9";
  const DocumentCase cases[] = {
      {"engine case matters", [](AppConfig& c) { c.default_engine = "Codex"; }, [](AppConfig&) {}},
      {"preset id is an engine",
       [](AppConfig& c) {
         // A provider preset id is accepted as an engine both for the document and for a bot.
         // "gpt" is not, so the email bot returns to its default engine.
         c.default_engine = "ollama";
         c.slack.engine = "ollama";
         c.email.engine = "gpt";
       },
       [](AppConfig& c) {
         c.default_engine = "ollama";
         c.slack.engine = "ollama";
       }},
      {"choices replaced, not trimmed",
       [](AppConfig& c) {
         // The leading space makes this an unknown choice. It is replaced by the default and not
         // trimmed, which the Anthropic model below shows from another side: there any text that
         // is not blank is kept with its spaces.
         c.effort = " high";
         c.permission_mode = "";
         c.kestrova_model = "claude-sonnet-5-5";
       },
       [](AppConfig& c) { c.kestrova_model = "claude-sonnet-5-5"; }},
      {"blank anthropic model", [](AppConfig& c) { c.anthropic_model = "   "; }, [](AppConfig&) {}},
      {"anthropic model kept untrimmed", [](AppConfig& c) { c.anthropic_model = " m "; },
       [](AppConfig& c) { c.anthropic_model = " m "; }},
      {"soul cut by characters", [&](AppConfig& c) { c.soul = multibyte_soul; },
       [&](AppConfig& c) { c.soul = std::string(3999, 'a') + "\u00e9"; }},
      {"blank soul", [](AppConfig& c) { c.soul = " \n\t\n "; }, [](AppConfig&) {}},
      {"disabled tools",
       [](AppConfig& c) { c.tools.disabled = {"shell", "Shell", "shell", "memory", "web"}; },
       [](AppConfig& c) { c.tools.disabled = {"shell", "web"}; }},
      {"tool providers",
       [](AppConfig& c) {
         // "searxng" is a known choice and stays. "Openai" fails by its capital letter and "bing"
         // is unknown for speech, so both return to the default.
         c.tools.search_provider = "searxng";
         c.tools.image_provider = "Openai";
         c.tools.speech_provider = "bing";
       },
       [](AppConfig& c) { c.tools.search_provider = "searxng"; }},
      {"searxng without scheme", [](AppConfig& c) { c.tools.searxng_url = "search.local:8080"; },
       [](AppConfig&) {}},
      {"searxng trailing slashes", [](AppConfig& c) { c.tools.searxng_url = " https://s.local/x/// "; },
       [](AppConfig& c) { c.tools.searxng_url = "https://s.local/x"; }},
      {"blank browser path", [](AppConfig& c) { c.tools.browser_path = "   "; }, [](AppConfig&) {}},
      {"browser path trimmed", [](AppConfig& c) { c.tools.browser_path = " /bin/chromium "; },
       [](AppConfig& c) { c.tools.browser_path = "/bin/chromium"; }},
      {"model names sanitised",
       [](AppConfig& c) {
         // Spaces and exclamation marks are removed, which joins the rest to "gptimage2". "!?!"
         // has nothing left after that and gives the default, and 70 characters are cut to 64.
         c.tools.image_model = "gpt image 2!";
         c.tools.speech_model = "!?!";
         c.tools.speech_voice = std::string(70, 'v');
       },
       [](AppConfig& c) {
         c.tools.image_model = "gptimage2";
         c.tools.speech_voice = std::string(64, 'v');
       }},
      {"openai base cleaned", [](AppConfig& c) { c.openai.base_url = " http://localhost:8000/v1/ "; },
       [](AppConfig& c) { c.openai.base_url = "http://localhost:8000/v1"; }},
      {"openai base without scheme", [](AppConfig& c) { c.openai.base_url = "localhost:8000"; },
       [](AppConfig&) {}},
      {"untouched fields",
       [](AppConfig& c) {
         // Blank text in these fields is kept as it is, unlike the blank soul or browser path
         // above, which return to their defaults.
         c.default_workdir = " ";
         c.claude_path = "";
         c.openai.model = " m ";
         c.email_server.imap_port = 0;
         c.signal.account = " ";
         c.close_to_tray = false;
       },
       [](AppConfig& c) {
         c.default_workdir = " ";
         c.claude_path = "";
         c.openai.model = " m ";
         c.signal.account = " ";
         c.close_to_tray = false;
       }},
      {"providers",
       [](AppConfig& c) {
         // Ids are matched with case, so "OpenRouter" names no preset and its entry is removed.
         c.providers["OpenRouter"] = {"m", std::nullopt, std::nullopt};
         // groq keeps only its trimmed model: both the endpoint and the address are cleared,
         // although zai keeps its endpoint and ollama its address.
         c.providers["groq"] = {" llama ", "coding", "http://x/v1"};
         // One character over the limit of 200, so exactly one is cut.
         c.providers["zai"] = {std::string(201, 'm'), "coding", std::nullopt};
         c.providers["ollama"] = {"", "default", " http://box:11434/v1/ "};
         c.providers["lmstudio"] = {"", std::nullopt, "http://"};
       },
       [](AppConfig& c) {
         c.providers["groq"] = {"llama", std::nullopt, std::nullopt};
         c.providers["zai"] = {std::string(200, 'm'), "coding", std::nullopt};
         c.providers["ollama"] = {"", "default", "http://box:11434/v1"};
         // "http://" loses its slashes in cleaning and no longer starts with a web scheme.
         c.providers["lmstudio"] = {"", std::nullopt, std::nullopt};
       }},
      {"mcp: first 20 kept", [](AppConfig& c) { c.mcp_servers = numbered_servers(0, 25); },
       [](AppConfig& c) { c.mcp_servers = numbered_servers(0, 20); }},
      {"mcp: invalid ones take no place",
       [](AppConfig& c) {
         // A reserved name, a name with a space and an ftp address come before 20 good servers. If
         // the limit were applied before the check, three of the good ones would be lost.
         c.mcp_servers = {http_server("agent", "http://h"), http_server("bad name", "http://h"),
                          http_server("x", "ftp://h")};
         for (auto& s : numbered_servers(0, 20)) c.mcp_servers.push_back(s);
       },
       [](AppConfig& c) { c.mcp_servers = numbered_servers(0, 20); }},
      {"mcp: first of a name wins, cleaned",
       [](AppConfig& c) {
         // The first name becomes "git" by trimming and lower-casing, so the third server is a
         // duplicate only after cleaning. Comparing the names as typed would keep both.
         c.mcp_servers = {http_server(" Git ", " http://a/mcp "), http_server("x", "ftp://a"),
                          http_server("git", "http://b")};
       },
       [](AppConfig& c) { c.mcp_servers = {http_server("git", "http://a/mcp")}; }},
  };
  for (const auto& c : cases) {
    AppConfig input = app_config_default();
    c.input(input);
    AppConfig expected = app_config_default();
    c.expect(expected);
    // The case's name goes into the failure message, since all cases share this line.
    EXPECT_EQ(config_normalize(input), expected) << c.name;
  }
}

struct ServerCase {
  std::string_view name;
  McpServerConfig server;
  std::string_view message;              // "" when valid
  std::optional<McpServerConfig> clean;  // expected cleaned copy when valid
};

TEST(McpServerValidate, Cases) {
  // The same message covers every fault of a name, whether reserved, badly formed or too long.
  const std::string kNameMessage =
      "Server names use lowercase letters, digits and hyphens (max 32), and cannot be \"agent\" or \"kestrova\"";
  // The outer spaces go, while the query "?x=1" belongs to the address and has to stay.
  McpServerConfig http_with_command = http_server("h", "  http://localhost:8080/mcp?x=1  ");
  http_with_command.command = "npx";
  http_with_command.args = {"a"};
  // The command is trimmed at its ends, but the argument " a " must keep its spaces.
  McpServerConfig stdio_with_url = stdio_server("s", "  node srv.js ", {" a "});
  stdio_with_url.url = "http://x";
  McpServerConfig no_command = stdio_server("s", "");
  // The builder always sets a command, so the absent one has to be made by hand. It is a separate
  // case from a blank command and gives the same message.
  no_command.command.reset();
  McpServerConfig no_url = http_server("h", "");
  no_url.url.reset();
  McpServerConfig upper_kind = http_server("h", "http://h");
  // The strict reader accepts this spelling, so it is this check that has to refuse it.
  upper_kind.kind = "HTTP";

  // Limits are tested on both sides: names of 32 and 33 characters, 50 and 51 arguments, arguments
  // of 4096 and 4097 bytes. The Kelvin sign is outside ASCII but lower-cases to a plain k, so the
  // letters of a name are judged after lower-casing.
  const ServerCase cases[] = {
      {"reserved after lower-casing", http_server("Agent", "http://h"), kNameMessage, {}},
      {"reserved kestrova", http_server("kestrova", "http://h"), kNameMessage, {}},
      {"leading hyphen", http_server("-x", "http://h"), kNameMessage, {}},
      {"33 characters", http_server(std::string(33, 'a'), "http://h"), kNameMessage, {}},
      {"32 characters", http_server(std::string(32, 'a'), "http://h"), "", http_server(std::string(32, 'a'), "http://h")},
      {"Kelvin sign lower-cases to k", http_server("\u212Aube", "https://h"), "", http_server("kube", "https://h")},
      {"http drops command and args", http_with_command, "", http_server("h", "http://localhost:8080/mcp?x=1")},
      {"ftp scheme", http_server("h", "ftp://h"), "Enter the server's http(s) URL", {}},
      {"host and port only", http_server("h", "localhost:8080"), "Enter the server's http(s) URL", {}},
      {"no host", http_server("h", "http://"), "Enter the server's http(s) URL", {}},
      {"absent url", no_url, "Enter the server's http(s) URL", {}},
      // Addresses a browser opens are kept as written; a port out of range is refused.
      {"international name", http_server("h", "https://b\xC3\xBC" "cher.de/mcp"), "",
       http_server("h", "https://b\xC3\xBC" "cher.de/mcp")},
      {"fragment and space", http_server("h", "http://127.0.0.1:9/m cp#x"), "", http_server("h", "http://127.0.0.1:9/m cp#x")},
      {"port out of range", http_server("h", "http://127.0.0.1:65536/mcp"), "Enter the server's http(s) URL", {}},
      {"space in the host", http_server("h", "http://exa mple.com/"), "Enter the server's http(s) URL", {}},
      {"stdio drops url, trims command only", stdio_with_url, "", stdio_server("s", "node srv.js", {" a "})},
      {"50 arguments of 4096 bytes", stdio_server("s", "c", std::vector<std::string>(50, std::string(4096, 'a'))),
       "", stdio_server("s", "c", std::vector<std::string>(50, std::string(4096, 'a')))},
      {"51 arguments", stdio_server("s", "c", std::vector<std::string>(51, "a")), "Too many or too long arguments",
       {}},
      {"argument of 4097 bytes", stdio_server("s", "c", {std::string(4097, 'a')}),
       "Too many or too long arguments", {}},
      {"command of 1025 bytes", stdio_server("s", std::string(1025, 'c')),
       "Enter the command that starts the server", {}},
      {"blank command", stdio_server("s", " \t "), "Enter the command that starts the server", {}},
      {"absent command", no_command, "Enter the command that starts the server", {}},
      {"kind is case-sensitive", upper_kind, "Type must be http or stdio", {}},
  };
  for (const auto& c : cases) {
    auto result = mcp_server_validate(c.server);
    if (c.message.empty()) {
      // Stops the whole test, because the next line dereferences the result; the cases after it do
      // not run then.
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // clean must be set in every case with an empty message, since it is dereferenced without a
      // check.
      EXPECT_EQ(*result, *c.clean) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.message) << c.name;
    }
  }
}
}  // namespace
