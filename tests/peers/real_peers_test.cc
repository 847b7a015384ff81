// Real peers from the test-only npm package of tests/ (installed by `make test`): the MCP SDK's client
// against our local MCP server, and the Claude Code and Codex programs answering a turn through our engines
// against fake model servers. Skipped when the package is not installed; the program runs only where the
// process has no network but loopback (run the binary inside `unshare -n` with lo up).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "cli_engines/cli_engines.h"
#include "mcp/local_mcp_server.h"
#include "mcp/run_tokens.h"
#include "platform/process.h"
#include "support/fake_http_server.h"
#include "support/fake_model_server.h"
#include "support/network_isolation.h"
#include "support/peer_programs.h"
#include "support/test_core.h"

namespace {
// The peers are looked up below this directory: the SDK package and its client script, and the
// claude and codex launchers under node_modules/.bin. Each test checks for what it needs and skips
// if that is absent.
const std::filesystem::path& kPeers = peers_dir();

// Runs a program and answers its standard output.
std::string program_output(const std::filesystem::path& program, std::vector<std::string> args) {
  // A program that cannot be started gives an empty string, and the result of the pump is dropped,
  // so callers have to judge success from the text they get back.
  std::string out;
  // The child writes its errors to the test's own stderr, so its diagnostics show in the test log
  // and do not mix with the JSON expected on stdout.
  auto child = process_spawn(ProcessSpec{.program = program.string(), .args = std::move(args), .err = StdioMode::Inherit});
  if (child) (void)process_pump(*child, PumpOptions{.on_stdout = [&](std::string_view chunk) { out.append(chunk); }});
  return out;
}

// Sets environment variables the program reads for one test, putting the old values back afterwards.
class EnvFor {
 public:
  // Name each variable once. Old values are put back in the order they were saved, so a second
  // entry for the same name would restore the first entry's value instead of the original.
  explicit EnvFor(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv.
      // nullopt marks a variable that was not set at all, as opposed to one set to an empty
      // string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EnvFor() {
    // A variable that did not exist before is removed, not left empty, because programs may treat
    // the two differently.
    for (auto& [name, old] : saved_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
}  // namespace

TEST(RealPeers, SdkClientListsAndCallsToolsWithBothTokens) {
  if (node_program().empty() || !std::filesystem::exists(kPeers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  TestCore t;
  // The server gets a pointer to this, so it has to outlive the server's work. The cancel at the
  // end of the test tells it to stop.
  Cancel stop;
  auto endpoint = mcp_local_start(t.core, &stop);
  ASSERT_TRUE(endpoint);
  const std::string url = "http://127.0.0.1:" + std::to_string(endpoint->port) + "/mcp";
  // Each call starts a fresh node process, so the two tokens are tried by separate clients with no
  // shared session. The tool arguments travel as one JSON string on the command line.
  auto client = [&](const std::string& token, const std::string& tool, const Json& args) {
    std::string line =
        program_output(node_program(), {(kPeers / "peers/mcp_sdk_client.mjs").string(), url, token, tool, json_dump(args)});
    // Output that is not JSON, including none at all, is wrapped under an "error" key, so the
    // single contains("error") check after each call also catches a client that crashed or did not
    // start.
    auto parsed = json_parse(line);
    return parsed ? *parsed : Json{{"error", line}};
  };

  Json app = client(endpoint->token, "memory", {{"action", "list"}});
  ASSERT_FALSE(app.contains("error")) << app.dump();
  // The endpoint's own token shows exactly eight tools. The number has to follow when a tool is
  // added to or taken from that set, as does the comparison for the run token below.
  EXPECT_EQ(app["tools"].size(), 8u);
  EXPECT_EQ(app["result"]["isError"], false);

  TempDir work;
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the tool reads it.
  std::ofstream(work.path() / "note.txt") << "peer text";
  RunContext ctx;
  ctx.session_id = "s-peer";
  ctx.workdir = work.path().string();
  ctx.permission_mode = "auto";
  // The guard stays in scope during the client call, and its token, not the endpoint's, is what
  // the second client presents.
  auto guard = run_token_register(ctx);
  ASSERT_TRUE(guard);
  // The path is relative and the client names no directory, so finding the text shows that the
  // tool resolved it against the workdir of the run behind the token.
  Json run = client(guard->token(), "read_file", {{"path", "note.txt"}});
  ASSERT_FALSE(run.contains("error")) << run.dump();
  // A run token must offer more than the eight tools of the endpoint's token, among them
  // read_file.
  EXPECT_GT(run["tools"].size(), 8u);
  EXPECT_EQ(run["result"]["isError"], false) << run.dump();
  // A substring is searched for, so the tool may add its own text around the file's content.
  EXPECT_NE(run["result"]["content"][0]["text"].get<std::string>().find("peer text"), std::string::npos) << run.dump();
  stop.cancel();
}

TEST(RealPeers, ClaudeCodeAnswersATurnAndCallsOurTool) {
  const auto program = kPeers / "node_modules/.bin/claude";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  if (!network_isolated()) GTEST_SKIP() << "runs only without network: inside `unshare -n` with lo up";
  TestCore t;
  TempDir home;
  FakeModelServer model;
  // Claude Code names MCP tools mcp__server__tool, so this asks for the memory tool of a server
  // called agent. The program has to run it and send the result back before it gets the closing
  // text.
  model.push(FakeReply::call("toolu_1", "mcp__agent__memory", {{"action", "list"}}));
  model.push(FakeReply::say("All done."));
  // Answers requests beyond the two scripted replies, so an extra request from the program does
  // not go unanswered.
  model.set_fallback(FakeReply::say("ok"));
  // This has to be in place before the engine starts the program. It points the program at the
  // fake server, and the temporary HOME keeps the developer's own settings out of the test.
  EnvFor env({{"ANTHROPIC_BASE_URL", model.base_url()}, {"ANTHROPIC_API_KEY", "test-key"}, {"DISABLE_TELEMETRY", "1"},
              {"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"HOME", home.path().string()}});
  Cancel stop;
  auto endpoint = mcp_local_start(t.core, &stop);
  ASSERT_TRUE(endpoint);
  // cli_engine_run receives the core but not the endpoint, so the endpoint must be stored here
  // first for the program to reach our tools.
  t.core->local_mcp.set(*endpoint);

  // The session row comes before the message that refers to it, and its id must match the one in
  // the run context and in the Session passed to the engine.
  ASSERT_TRUE(db_session_insert(*t.core->db, Session{.id = "s1", .title = "t", .engine = "claude-code"}));
  ASSERT_TRUE(db_message_insert(*t.core->db, "s1", "user", "List my memories.", std::nullopt));
  AppConfig settings = app_config_default();
  settings.claude_path = program.string();
  RunContext ctx;
  ctx.session_id = "s1";
  ctx.permission_mode = "auto";
  ctx.workdir = home.path().string();
  Agent agent{.id = "a1", .name = "Assistant"};
  auto reply = cli_engine_run(*t.core, ctx, Session{.id = "s1", .title = "t", .engine = "claude-code"}, settings, agent,
                              "List my memories.");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "All done.");
  auto messages = db_messages_list(*t.core->db, "s1");
  ASSERT_TRUE(messages);
  // The program called our memory tool through the local MCP server, and it answered without error.
  bool tool_answered = false;
  // The results are or-ed together, so one successful call is enough. The payload is tested before
  // it is dereferenced because a message may have none.
  for (const auto& message : *messages)
    if (message.role == "tool" && message.content.starts_with("mcp__agent__memory") && message.payload)
      tool_answered |= (*message.payload)["cliTool"]["isError"] == false;
  EXPECT_TRUE(tool_answered);
  // The final text must be stored after the tool message. The list cannot be empty here, since the
  // user message was inserted above.
  EXPECT_EQ(messages->back().content, "All done.");
  stop.cancel();
}

namespace {
// One Responses-API turn as an event stream: a message item with the text, then the completion.
std::string responses_stream(const std::string& text) {
  // The same finished item is sent in both the added and the done event, and its id msg_1 ties the
  // text delta to it.
  Json item{{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"},
            {"content", Json::array({Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
  // The order matters to a client: the item is announced before its delta and closed before the
  // response completes. resp_1 is the same at both ends, and the usage adds up, 3 input and 2
  // output tokens making 5.
  Json events[] = {
      Json{{"type", "response.created"}, {"response", Json{{"id", "resp_1"}}}},
      Json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}},
      Json{{"type", "response.output_text.delta"}, {"output_index", 0}, {"item_id", "msg_1"}, {"content_index", 0}, {"delta", text}},
      Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
      Json{{"type", "response.completed"},
           {"response", Json{{"id", "resp_1"},
                             {"usage", Json{{"input_tokens", 3}, {"input_tokens_details", Json{{"cached_tokens", 0}}},
                                            {"output_tokens", 2}, {"output_tokens_details", Json{{"reasoning_tokens", 0}}},
                                            {"total_tokens", 5}}}}}},
  };
  std::string out;
  // Server-sent events need an event line, a data line and a blank line to end each one. The event
  // name repeats the type inside the JSON.
  for (const Json& event : events) out += "event: " + event["type"].get<std::string>() + "\ndata: " + json_dump(event) + "\n\n";
  return out;
}
}  // namespace

TEST(RealPeers, CodexAnswersATurn) {
  const auto program = kPeers / "node_modules/.bin/codex";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the test peers are not installed (make test installs them)";
  if (!network_isolated()) GTEST_SKIP() << "runs only without network: inside `unshare -n` with lo up";
  TestCore t;
  TempDir home;
  FakeHttpServer model;
  // Each POST gets the whole stream again, so a repeated request sees the same answer.
  model.route_stream("POST", "/v1/responses", "text/event-stream",
                     [](FakeStreamWriter& out) { out.write(responses_stream("Hello from Codex.")); });
  // An ofstream does not create missing directories, so without this the configuration would
  // silently not be written.
  std::filesystem::create_directories(home.path() / ".codex");
  // Codex adds /responses to base_url, which together with /v1 gives the route registered above.
  // env_key holds the name of the variable with the key, not the key itself.
  std::ofstream(home.path() / ".codex/config.toml")
      << "model_provider = \"fake\"\nmodel = \"fake-model\"\n[model_providers.fake]\nname = \"fake\"\n"
      << "base_url = \"" << model.base_url() << "/v1\"\nenv_key = \"FAKE_KEY\"\nwire_api = \"responses\"\n";
  // CODEX_HOME must name the directory that received config.toml, and FAKE_KEY must match env_key
  // there.
  EnvFor env({{"HOME", home.path().string()}, {"CODEX_HOME", (home.path() / ".codex").string()}, {"FAKE_KEY", "test-key"}});

  ASSERT_TRUE(db_session_insert(*t.core->db, Session{.id = "s1", .title = "t", .engine = "codex"}));
  ASSERT_TRUE(db_message_insert(*t.core->db, "s1", "user", "Say hello.", std::nullopt));
  AppConfig settings = app_config_default();
  settings.codex_path = program.string();
  RunContext ctx;
  ctx.session_id = "s1";
  ctx.workdir = home.path().string();
  Agent agent{.id = "a1", .name = "Assistant"};
  auto reply = cli_engine_run(*t.core, ctx, Session{.id = "s1", .title = "t", .engine = "codex"}, settings, agent, "Say hello.");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Hello from Codex.");
  auto messages = db_messages_list(*t.core->db, "s1");
  ASSERT_TRUE(messages);
  // The reply has to be both returned by the engine and stored as the session's last message.
  EXPECT_EQ(messages->back().content, "Hello from Codex.");
}
