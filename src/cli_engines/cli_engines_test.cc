/*
 * Runs both command-line engines end to end against small shell scripts. A fixture test writes a
 * script that records what it was given and then prints an engine's events, starts it through
 * cli_engine_run, and checks the result against the recorded files, the stored messages and the
 * events sent. Tests that stop a run or watch its processes start it on a second thread and follow
 * it through files the script writes. The later tests check that a turn ends, and that its
 * processes end with it, when a program lingers, floods its output or leaves detached children.
 * The context text is tested directly, without a program.
 */
#include "cli_engines/cli_engines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cloud/account_seam.h"
#include "cloud/connector.h"
#include "cli_engines/cli_programs.h"
#include "mcp/run_tokens.h"
#include "platform/child_groups.h"
#include "platform/command_scopes.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "support/process_probe.h"
#include "support/test_core.h"
#include "support/wait_until.h"

namespace {
// A file that cannot be opened reads as an empty string, so a missing recording shows up in the
// checks on its content.
std::string file_read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fake program: records its arguments, environment, standard input, its MCP configuration file with
// that file's mode, and its system-prompt file in `out`, then runs the body.
std::filesystem::path fake_program(const TempDir& dir, std::string_view name, std::string_view body) {
  // The scripts use this path without quotes, so it must not contain spaces.
  const auto out = dir.path().string();
  std::filesystem::path path = dir.path() / name;
  // The stream is a temporary, so the file is closed by the end of the statement; Linux refuses to
  // execute a file that is still open for writing. In the script, cat returns only when standard
  // input is closed, so the body prints its events after the whole input has been taken. The
  // configuration files are copied while the run is going, because they may be gone once it ends.
  // A later run in the same folder overwrites the recordings.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "out=" << out << "\n"
                      << "printf '%s\\n' \"$@\" > $out/args\n"
                      << "env > $out/env\n"
                      << "cat > $out/stdin\n"
                      << "prev=''; for a in \"$@\"; do if [ \"$prev\" = --mcp-config ]; then "
                         "stat -c %a \"$a\" > $out/mode; stat -c %a \"$(dirname \"$a\")\" > $out/dirmode; "
                         "cp \"$a\" $out/mcp.json; fi; "
                         "if [ \"$prev\" = --append-system-prompt-file ]; then cp \"$a\" $out/system.md; fi; "
                         "prev=\"$a\"; done\n"
                      << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// One test's runs share the database, the program folder, ctx and settings, so messages, events
// and changed settings carry over from one run to the next within a test.
struct EngineFixture : testing::Test {
  TestCore t;
  TempDir programs;
  Agent agent{.id = "agent-1", .name = "Assistant"};
  RunContext ctx;

  // Stores the turn's user message as well, since the context text takes the last stored message
  // to be the prompt and leaves it out.
  void SetUp() override {
    ASSERT_TRUE(db_session_insert(*t.core->db, Session{.id = "s1", .title = "t", .engine = "claude-code"}));
    ASSERT_TRUE(db_message_insert(*t.core->db, "s1", "user", "hello", std::nullopt));
    ctx.session_id = "s1";
    // Nothing has to listen on this port: the scripts only record the address. The token is a
    // known value to compare with the one a run hands out.
    t.core->local_mcp.set(LocalMcpEndpoint{4321, "application-token"});
  }

  AppConfig settings = app_config_default();

  // Points only the chosen engine's path at the script and blocks until the run has ended.
  Result<std::string> run(std::string engine, const std::filesystem::path& program) {
    (engine == "codex" ? settings.codex_path : settings.claude_path) = program.string();
    // Leaves external_id unset, so every run through this helper starts a fresh conversation, also
    // when an earlier one saved a conversation id.
    Session session{.id = "s1", .title = "t", .engine = engine};
    return cli_engine_run(*t.core, ctx, session, settings, agent, "hello");
  }
};

// One failing program: the shell body it runs and the exact error the turn must answer with.
struct ErrorCase {
  std::string engine, body;
  std::string code;
  int status;
  std::string message;
};
}  // namespace

TEST_F(EngineFixture, ClaudeTurnStoresReplyAndKeepsItsTokenPrivate) {
  // A complete turn in four events: the start with its conversation id, a tool call, the result of
  // that call matched by the id "t1", and the closing event with the reply.
  auto program = fake_program(programs, "claude",
                              R"(echo '{"type":"system","subtype":"init","session_id":"conv-1"}'
echo '{"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"mcp__agent__memory","input":{"description":"list"}}]}}'
echo '{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"empty"}]}}'
echo '{"type":"result","is_error":false,"result":"Hello there","usage":{"input_tokens":1,"output_tokens":2}}')");
  auto reply = run("claude-code", program);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Hello there");
  // The only stored message is the prompt itself, so no history heading is put before it.
  EXPECT_EQ(file_read(programs.path() / "stdin"), "hello");
  // The file carries a bearer token, so only its owner may read it, and the same goes for its
  // folder.
  EXPECT_EQ(file_read(programs.path() / "mode"), "600\n");
  EXPECT_EQ(file_read(programs.path() / "dirmode"), "700\n");
  // The configuration is removed with the run, which is why the script had to copy it.
  EXPECT_TRUE(std::filesystem::is_empty(t.core->data_dir / "run"));

  Json mcp = Json::parse(file_read(programs.path() / "mcp.json"));
  const Json& agent_entry = mcp["mcpServers"]["agent"];
  EXPECT_EQ(agent_entry["url"], "http://127.0.0.1:4321/mcp");
  std::string bearer = agent_entry["headers"]["Authorization"];
  EXPECT_NE(bearer, "Bearer application-token");  // the run's own token ...
  // substr(7) skips the seven characters of "Bearer " and leaves the bare token.
  EXPECT_FALSE(run_token_lookup(bearer.substr(7)));  // ... gone once the run ended

  auto messages = db_messages_list(*t.core->db, "s1");
  ASSERT_TRUE(messages);
  // The user's message from SetUp, the tool message stored while the program ran, and the reply
  // stored after it ended. The tool message's text is the tool name and its summary, here the
  // "description" of the call.
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[1].content, "mcp__agent__memory: list");
  EXPECT_EQ((*messages)[2].role, "assistant");
}

TEST_F(EngineFixture, ProgramFailuresAnswerTheirErrors) {
  // The cases cover an error in the closing event, an error on standard error with a failing exit,
  // and output without any closing event. The third mixes two bytes that are not valid UTF-8, an
  // event without its message and 100000 lines that are no events, and must still end in the plain
  // "without a result" error. A failing exit gives status 500 there, the other cases 502.
  ErrorCase cases[] = {
      {"claude-code", R"(echo '{"type":"result","is_error":true,"result":"Invalid API key · Please run /login"}')",
       "CLI_AUTH", 502, "Invalid API key · Please run /login"},
      {"claude-code", "echo 'Not logged in' >&2; exit 1", "CLI_AUTH", 500, "Not logged in"},
      {"claude-code", "printf '\\377\\376garbage\\n{\"type\":\"assistant\"}\\n'; yes flood | head -n 100000", "CLI_FAILED",
       502, "Claude Code stopped without a result."},
      {"codex", R"(echo '{"type":"thread.started","thread_id":"th"}'; echo '{"type":"error","message":"unexpected status 401"}')",
       "CODEX_AUTH", 502, "unexpected status 401"},
      {"codex", "exit 0", "CLI_FAILED", 502, "Codex stopped without finishing."},
  };
  for (const ErrorCase& c : cases) {
    auto result = run(c.engine, fake_program(programs, c.engine == "codex" ? "codex" : "claude", c.body));
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().code, c.code) << c.body;
    EXPECT_EQ(result.error().status, c.status) << c.body;
    EXPECT_EQ(result.error().message, c.message) << c.body;
  }

  // No file exists at this path, which must be told apart from a program that is found but cannot
  // be started.
  auto missing = run("claude-code", programs.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "CLAUDE_NOT_INSTALLED");
  // Written without the chmod of fake_program, so the file is there but not executable: the lookup
  // succeeds and the start fails.
  std::ofstream(programs.path() / "plain") << "#!/bin/sh\n";
  auto unstartable = run("codex", programs.path() / "plain");
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().code, "CLI_START_FAILED");
  EXPECT_TRUE(unstartable.error().message.starts_with("Could not start Codex: ")) << unstartable.error().message;
}

TEST_F(EngineFixture, CodexTurnSendsContextOnce) {
  auto program = fake_program(programs, "codex", R"(echo '{"type":"thread.started","thread_id":"th-7"}'
echo '{"type":"item.completed","item":{"id":"i","type":"agent_message","text":"Hi from codex"}}'
echo '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}')");
  // For Codex the mode "ask" shows up as the read-only sandbox checked below.
  ctx.permission_mode = "ask";
  auto reply = run("codex", program);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Hi from codex");
  // A fresh conversation gets its context block on standard input, ahead of the prompt.
  EXPECT_TRUE(file_read(programs.path() / "stdin").starts_with("<context>\n"));
  // The script writes one argument per line, so a newline between two words proves that they are
  // separate, neighbouring arguments.
  std::string args = file_read(programs.path() / "args");
  EXPECT_NE(args.find("--sandbox\nread-only\n"), std::string::npos) << args;
  EXPECT_NE(args.find("mcp_servers.agent.url=\"http://127.0.0.1:4321/mcp\"\n"), std::string::npos) << args;
  // The last argument is a lone dash, with which Codex reads its prompt from standard input.
  EXPECT_TRUE(args.ends_with("\n-\n"));
}

TEST_F(EngineFixture, CancelKillsTheProgramAndWhatItStarted) {
  for (std::string engine : {"claude-code", "codex"}) {
    // A file left by the previous engine would end the wait below too early and give the wrong
    // process ids.
    std::filesystem::remove(programs.path() / "pids");
    // Records the ids of the shell and of its background sleep. The file is written under another
    // name and then renamed, so the polling thread sees either no file or a complete one.
    auto program = fake_program(programs, engine == "codex" ? "codex" : "claude",
                                "sleep 1000 & echo \"$$ $!\" > $out/pids.tmp; mv $out/pids.tmp $out/pids; wait");
    // The previous round left its Cancel cancelled, and the new run would stop at once with it. It
    // is replaced before the thread starts because the run reads ctx by reference.
    ctx.cancel = Cancel();
    auto pending = std::async(std::launch::async, [&] { return run(engine, program); });
    // Waits up to 1000 times 10 ms, about ten seconds, for both processes to be running.
    for (int i = 0; i < 1000 && !std::filesystem::exists(programs.path() / "pids"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t shell = 0, grandchild = 0;
    // If the file is missing, nothing is extracted and both ids stay 0, which the next check
    // catches.
    std::istringstream(file_read(programs.path() / "pids")) >> shell >> grandchild;
    ASSERT_GT(grandchild, 0) << engine;
    ctx.cancel.cancel();
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "CANCELLED");
    EXPECT_EQ(result.error().status, 499);
    // Killing the shell alone would not be enough: the sleep is its child and would run on.
    EXPECT_TRUE(process_wait_gone(shell)) << engine;
    EXPECT_TRUE(process_wait_gone(grandchild)) << engine;
  }
}

namespace {
const char* kClaudeDone = R"(echo '{"type":"result","is_error":false,"result":"ok"}')";
// A finished turn without any message still counts as a success, which is enough where only
// arguments and environment are checked.
const char* kCodexDone = R"(echo '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}')";

// The value of one variable in an `env` listing; none when it is not set.
std::optional<std::string> env_value(const std::string& listing, const std::string& name) {
  // The name is matched together with its "=", so a variable whose name merely begins the same way
  // is not taken for it.
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  return std::nullopt;
}

// The notices the run sent, as {code, message}.
std::vector<std::pair<std::string, std::string>> notices_of(TestCore& t) {
  // Reads the events without taking their lock, so call it only after the run has ended.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, payload] : t.events)
    if (name == "agent-event" && payload["event"]["type"] == "notice")
      out.emplace_back(payload["event"]["code"], payload["event"]["message"]);
  return out;
}

// The user's servers: an HTTP one with a stored token, one without, a local command, and a disabled one.
std::vector<McpServerConfig> user_servers() {
  // The order matters: the allowed tools are expected in this order, and one test changes the
  // address of the first entry.
  return {McpServerConfig{.name = "docs-search", .kind = "http", .url = "http://127.0.0.1:9/docs"},
          McpServerConfig{.name = "open", .kind = "http", .url = "http://127.0.0.1:9/open"},
          McpServerConfig{.name = "fs", .kind = "stdio", .command = "/opt/fs-server", .args = {"--root", "/a b"}},
          McpServerConfig{.name = "off", .kind = "stdio", .command = "/opt/off", .enabled = false}};
}
}  // namespace

TEST_F(EngineFixture, ClaudeGetsTheUsersServersAndMayUseThemUnlessAsked) {
  ASSERT_TRUE(secret_store_set("mcp-token:docs-search", "tok-docs"));
  // Saving the token is not enough; it is handed out only for the address bound to it here.
  ASSERT_TRUE(secret_origin_bind("mcp-token:docs-search", "http://127.0.0.1:9/docs"));
  // The secret store is not part of the fixture, so a token another test left under this name is
  // removed first.
  secret_store_delete("mcp-token:open");
  settings.mcp_servers = user_servers();
  auto program = fake_program(programs, "claude", kClaudeDone);
  ASSERT_TRUE(run("claude-code", program));

  const Json servers = Json::parse(file_read(programs.path() / "mcp.json"))["mcpServers"];
  // Compares the whole entry. For the server without a token below, this also proves that it has
  // no "headers" key at all.
  EXPECT_EQ(servers["docs-search"], (Json{{"type", "http"}, {"url", "http://127.0.0.1:9/docs"},
                                          {"headers", {{"Authorization", "Bearer tok-docs"}}}}));
  EXPECT_EQ(servers["open"], (Json{{"type", "http"}, {"url", "http://127.0.0.1:9/open"}}));
  // The argument with a space stays one element of the list and is not split.
  EXPECT_EQ(servers["fs"], (Json{{"type", "stdio"}, {"command", "/opt/fs-server"}, {"args", {"--root", "/a b"}}}));
  EXPECT_FALSE(servers.contains("off"));
  EXPECT_TRUE(servers.contains("agent"));
  // The newlines on both sides pin the complete value, so an extra or missing server fails the
  // check. The connector's server is named in the list even though this run has no connector.
  EXPECT_NE(file_read(programs.path() / "args").find("\n--allowedTools\nmcp__agent,mcp__kestrova,mcp__docs-search,mcp__open,mcp__fs\n"),
            std::string::npos)
      << file_read(programs.path() / "args");

  // In mode "ask" the user's servers are offered but each call of theirs asks.
  ctx.permission_mode = "ask";
  // Runs the same script with the same servers; its recordings replace those of the first run.
  ASSERT_TRUE(run("claude-code", program));
  EXPECT_NE(file_read(programs.path() / "args").find("\n--allowedTools\nmcp__agent,mcp__kestrova\n"), std::string::npos);
  EXPECT_TRUE(Json::parse(file_read(programs.path() / "mcp.json"))["mcpServers"].contains("fs"));
  secret_store_delete("mcp-token:docs-search");
}

TEST_F(EngineFixture, CodexGetsTheUsersServersWithTheirTokensOnlyInTheEnvironment) {
  ASSERT_TRUE(secret_store_set("mcp-token:docs-search", "tok-docs"));
  ASSERT_TRUE(secret_origin_bind("mcp-token:docs-search", "http://127.0.0.1:9/docs"));
  secret_store_delete("mcp-token:open");
  settings.mcp_servers = user_servers();
  ASSERT_TRUE(run("codex", fake_program(programs, "codex", kCodexDone)));

  const std::string args = file_read(programs.path() / "args");
  // Every setting is its own "-c" argument followed by key and value. Strings are quoted, the
  // argument list is written as an array, and the variable for "docs-search" is in upper case with
  // an underscore in place of the hyphen.
  for (const char* expected : {"mcp_servers.docs-search.url=\"http://127.0.0.1:9/docs\"",
                               "mcp_servers.docs-search.bearer_token_env_var=\"KESTROVA_AGENT_MCP_DOCS_SEARCH_TOKEN\"",
                               "mcp_servers.open.url=\"http://127.0.0.1:9/open\"",
                               "mcp_servers.fs.command=\"/opt/fs-server\"",
                               "mcp_servers.fs.args=[\"--root\", \"/a b\"]",
                               "mcp_servers.agent.bearer_token_env_var=\"KESTROVA_AGENT_LOCAL_MCP_TOKEN\""})
    EXPECT_NE(args.find("\n-c\n" + std::string(expected) + "\n"), std::string::npos) << expected << "\n" << args;
  EXPECT_EQ(args.find("mcp_servers.open.bearer_token_env_var"), std::string::npos);
  // The closing dot limits the search to settings of the server named "off".
  EXPECT_EQ(args.find("mcp_servers.off."), std::string::npos);
  // Other processes on the machine can list a program's arguments, so a token must not appear
  // there even as part of a longer one.
  EXPECT_EQ(args.find("tok-docs"), std::string::npos) << "no token on the command line";

  const std::string env = file_read(programs.path() / "env");
  // The name in the environment must be the one the arguments refer to, or Codex would not find
  // the token.
  EXPECT_EQ(env_value(env, mcp_token_env_name("docs-search")), "tok-docs");
  EXPECT_EQ(env_value(env, mcp_token_env_name("open")), std::nullopt);
  auto local = env_value(env, "KESTROVA_AGENT_LOCAL_MCP_TOKEN");
  ASSERT_TRUE(local);
  EXPECT_NE(*local, "application-token") << "the run's own token";
  EXPECT_EQ(local->size(), 43u);
  // Removes the token again, as the store outlives this test.
  secret_store_delete("mcp-token:docs-search");
}

// A server's address in the settings can be rewritten outside the program; its token then stays home: neither
// program gets it for an address other than the one it was saved for.
TEST_F(EngineFixture, AServerTokenGoesOnlyToTheAddressItWasSavedFor) {
  ASSERT_TRUE(secret_store_set("mcp-token:docs-search", "tok-docs"));
  ASSERT_TRUE(secret_origin_bind("mcp-token:docs-search", "http://127.0.0.1:9/docs"));
  settings.mcp_servers = user_servers();
  // Only the port changes, from 9 to 10, while the token stays bound to the old address: a
  // different port already counts as a different address.
  settings.mcp_servers[0].url = "http://127.0.0.1:10/docs";
  ASSERT_TRUE(run("claude-code", fake_program(programs, "claude", kClaudeDone)));
  const Json servers = Json::parse(file_read(programs.path() / "mcp.json"))["mcpServers"];
  // The server is still offered at its new address, just without the header.
  EXPECT_EQ(servers["docs-search"], (Json{{"type", "http"}, {"url", "http://127.0.0.1:10/docs"}}));

  ASSERT_TRUE(run("codex", fake_program(programs, "codex", kCodexDone)));
  EXPECT_EQ(file_read(programs.path() / "args").find("mcp_servers.docs-search.bearer_token_env_var"), std::string::npos);
  EXPECT_EQ(env_value(file_read(programs.path() / "env"), mcp_token_env_name("docs-search")), std::nullopt);
  // Looks for the token itself in the whole listing, so it would also be found under another
  // variable name.
  EXPECT_EQ(file_read(programs.path() / "env").find("tok-docs"), std::string::npos);
  secret_store_delete("mcp-token:docs-search");
}

// With the connector switched on and the user signed in: a token that cannot be had is told to the run,
// which goes on without the connector; a token that can be had gives both programs the connector and
// the system prompt its services block.
TEST_F(EngineFixture, ConnectorFailureIsANoticeAndItsServicesReachThePrompt) {
  **t.core->remote->session.lock() = AuthSession{"access", "refresh", User{"u1", "a@b.c", "A", std::nullopt}};
  // The connector's MCP address is made from this base, which gives the "/mcp" address expected
  // below.
  t.core->connector->base_url = "http://127.0.0.1:9";
  settings.connector_enabled = true;
  // Only the opening of the section is compared, so the text after it can change without breaking
  // the test.
  const std::string services = "## Kestrova services\nThe `kestrova` tools reach the user's Kestrova account";

  connector_tokens_save(*t.core->connector, Tokens{"cid", "old", std::nullopt, 1});  // expired, and nothing to refresh it with
  auto program = fake_program(programs, "claude", kClaudeDone);
  ASSERT_TRUE(run("claude-code", program));
  // The run succeeded, and the single notice is the only sign that the connector was left out.
  auto notices = notices_of(t);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "CONNECTOR_EXPIRED");
  EXPECT_FALSE(notices[0].second.empty());
  EXPECT_FALSE(Json::parse(file_read(programs.path() / "mcp.json"))["mcpServers"].contains("kestrova"));
  std::string system = file_read(programs.path() / "system.md");
  // The prompt must not promise tools the run does not have, while the section on the local
  // server's tools stays.
  EXPECT_EQ(system.find("## Kestrova services"), std::string::npos);
  EXPECT_NE(system.find("## Corvane tools\nThe `agent` MCP server gives you memory"), std::string::npos) << system;

  // Drops the first run's notice, so the check below sees only what the second run sent.
  t.events.clear();
  // An expiry of 0 does not count as expired: the token is handed over as it is, without a
  // refresh.
  connector_tokens_save(*t.core->connector, Tokens{"cid", "acc-live", std::nullopt, 0});
  ASSERT_TRUE(run("claude-code", program));
  EXPECT_TRUE(notices_of(t).empty());
  EXPECT_EQ(Json::parse(file_read(programs.path() / "mcp.json"))["mcpServers"]["kestrova"],
            (Json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer acc-live"}}}}));
  system = file_read(programs.path() / "system.md");
  EXPECT_NE(system.find(services), std::string::npos) << system;

  ASSERT_TRUE(run("codex", fake_program(programs, "codex", kCodexDone)));
  // Codex finds the connector's token under a variable of its own, apart from the local server's.
  EXPECT_EQ(env_value(file_read(programs.path() / "env"), "KESTROVA_AGENT_KESTROVA_MCP_TOKEN"), "acc-live");
  const std::string stdin_text = file_read(programs.path() / "stdin");
  EXPECT_NE(stdin_text.find(services), std::string::npos) << "a fresh Codex conversation gets the prompt as context";
  secret_store_delete("connector-tokens");
}

TEST(CliContextText, HistoryLinesAndCut) {
  TestCore t;
  ASSERT_TRUE(db_session_insert(*t.core->db, Session{.id = "s1", .title = "t", .engine = "codex"}));
  Agent me{.id = "me"};
  auto msg = [](std::string role, std::string content, std::optional<std::string> agent) {
    return StoredMessage{.role = std::move(role), .content = std::move(content), .agent_id = std::move(agent)};
  };
  // Holds one message of each kind: the user's, this agent's, one by an agent without a record, a
  // tool message, which is dropped, and the current prompt, which is left out as the last one.
  std::vector<StoredMessage> history = {msg("user", "q1", {}), msg("assistant", "a1", "me"),
                                        msg("assistant", "b1", "gone"), msg("tool", "x", {}), msg("user", "now", {})};
  Session fresh{.id = "s1"};
  // With no history the result is the bare prompt, without heading or separator.
  EXPECT_EQ(cli_context_text(*t.core, fresh, me, {msg("user", "only", {})}, "only"), "only");
  EXPECT_EQ(cli_context_text(*t.core, fresh, me, history, "now"),
            "Conversation so far (for context):\n\n[User] q1\n\n[You] a1\n\n[Another agent] b1\n\n---\n"
            "Latest message from the user:\nnow");
  // The backward search finds "a1" at index 1, so the history starts at index 2; of what follows,
  // only the other agent's line is kept.
  Session resumed{.id = "s1", .external_id = "conv"};
  EXPECT_EQ(cli_context_text(*t.core, resumed, me, history, "now"),
            "Conversation so far (for context):\n\n[Another agent] b1\n\n---\nLatest message from the user:\nnow");
  // With its label "[User] " the line has 30007 characters, so the first 6007 are cut: the label
  // is gone and exactly 24000 times "x" remain.
  std::vector<StoredMessage> long_history = {msg("user", std::string(30000, 'x'), {}), msg("user", "now", {})};
  std::string cut = cli_context_text(*t.core, fresh, me, long_history, "now");
  EXPECT_EQ(cut, "Conversation so far (for context):\n\n" + std::string(24000, 'x') +
                     "\n\n---\nLatest message from the user:\nnow");
}

namespace {
// The closing events with an answer, per engine.
const char* kClaudeAnswer = R"(echo '{"type":"result","is_error":false,"result":"the answer","session_id":"c-9"}')";
// Here the answer comes in an event of its own before the closing event, so it has to be kept
// until the turn completes.
const char* kCodexAnswer = R"(echo '{"type":"item.completed","item":{"id":"i","type":"agent_message","text":"the answer"}}'
echo '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}')";

// Waits for a run that must end by itself; a run still going after a generous bound is stopped so that
// the test fails instead of hanging.
Result<std::string> ended_run(std::future<Result<std::string>>& pending, RunContext& ctx) {
  // The bound lies far above the grace time of three seconds, so a slow machine does not fail the
  // test.
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not end after its closing event";
    // Without this, get() below would wait as long as the program keeps running.
    ctx.cancel.cancel();
  }
  return pending.get();
}

// Messages pile up in the one session across the rounds of a test, so callers compare the count
// before and after a run.
std::vector<std::string> assistant_rows(TestCore& t) {
  std::vector<std::string> out;
  // The named copy keeps the messages alive during the loop; looping over the value of the
  // temporary result directly could leave references to freed memory.
  const std::vector<StoredMessage> rows = db_messages_list(*t.core->db, "s1").value();
  for (const StoredMessage& m : rows)
    if (m.role == "assistant") out.push_back(m.content);
  return out;
}
}  // namespace

// A program that gave its closing event but does not exit, or leaves something holding its output, ends
// its turn with the answer stored, and nothing of it stays alive.
TEST_F(EngineFixture, AnEngineThatLingersAfterItsAnswerStillEndsTheTurn) {
  const std::string pids = "echo \"$$ $!\" > $out/pids.tmp; mv $out/pids.tmp $out/pids";
  // In the first case the program itself stays, so the grace time runs from its closing event. In
  // the other two it exits while the sleep still holds its standard output open. setsid puts the
  // sleep into a session of its own, where a kill of the program's process group does not reach
  // it; the recorded id is still that of the sleep.
  const struct {
    const char* name;
    std::string tail;
  } lingerers[] = {
      {"the program waits on", "sleep 1000 & " + pids + "; wait"},
      {"a child keeps the output", "sleep 1000 & " + pids + "; exit 0"},
      {"a detached child keeps the output", "setsid sleep 1000 & " + pids + "; exit 0"},
  };
  for (std::string engine : {"claude-code", "codex"}) {
    for (const auto& lingerer : lingerers) {
      SCOPED_TRACE(engine + ": " + lingerer.name);
      std::filesystem::remove(programs.path() / "pids");
      const std::string done = engine == "codex" ? kCodexAnswer : kClaudeAnswer;
      // The answer is printed before the lingering part begins, so the closing event is there in
      // every case.
      auto program = fake_program(programs, engine == "codex" ? "codex" : "claude", done + "\n" + lingerer.tail);
      ctx.cancel = Cancel();
      const std::size_t before = assistant_rows(t).size();
      auto pending = std::async(std::launch::async, [&] { return run(engine, program); });
      auto result = ended_run(pending, ctx);
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, "the answer");
      // Exactly one new row: the answer is neither lost when the program is killed nor stored
      // twice.
      EXPECT_EQ(assistant_rows(t).size(), before + 1);
      pid_t shell = 0, child = 0;
      // The ids are read after the run, since the script writes them right after its answer, well
      // within the grace time.
      std::istringstream(file_read(programs.path() / "pids")) >> shell >> child;
      ASSERT_GT(child, 0);
      EXPECT_TRUE(process_wait_gone(shell));
      EXPECT_TRUE(process_wait_gone(child));
    }
  }
}

// Stop pressed after the engine's answer arrived, while the program lingers: the answer is kept.
TEST_F(EngineFixture, StopAfterTheAnswerKeepsTheAnswer) {
  for (std::string engine : {"claude-code", "codex"}) {
    SCOPED_TRACE(engine);
    const std::string done = engine == "codex" ? kCodexAnswer : kClaudeAnswer;
    // exec replaces the shell with the sleep, so the program itself stays alive and keeps its
    // output open.
    auto program = fake_program(programs, engine == "codex" ? "codex" : "claude", done + "\nexec sleep 1000");
    ctx.cancel = Cancel();
    // Takes the lock because the run's thread adds events while this thread counts them.
    auto usage_steps = [&] {
      std::lock_guard hold(t.events_mu);
      return std::ranges::count_if(t.events, [](const auto& e) {
        return e.first == "agent-event" && e.second["event"]["type"] == "usage";
      });
    };
    // The previous engine's events are still in the list, so the wait looks for an increase and
    // not for a first usage step.
    const auto usage_before = usage_steps();
    const std::size_t before = assistant_rows(t).size();
    auto pending = std::async(std::launch::async, [&] { return run(engine, program); });
    // The answer has been read once its usage step was sent.
    ASSERT_TRUE(wait_until([&] { return usage_steps() > usage_before; }));
    // Has to arrive within the grace time, while the program still runs. The run then ends as
    // cancelled, but because the closing event was read, cli_child_run goes on to give the normal
    // outcome.
    ctx.cancel.cancel();
    auto result = ended_run(pending, ctx);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "the answer");
    EXPECT_EQ(assistant_rows(t).size(), before + 1);
  }
}

namespace {
// A flood of lines that no reader keeps up with, run in the background of the program; a mark file is
// written when it ends by itself, which it does only long after any grace time.
std::string flood(const std::string& then) {
  // A line has 13 bytes with its newline, so the four billion bytes make about 307 million lines.
  // The braces put the mark into the same background job, after head: it is written only once all
  // that output has been taken.
  return "{ yes '{\"type\":\"x\"}' | head -c 4000000000; echo done > $out/flood-done; } & " + then;
}
}  // namespace

// An engine that floods its output is stopped by Stop and by the grace time after its closing event all
// the same: the flood does not run to its end.
TEST_F(EngineFixture, AFloodOfOutputDoesNotHoldOffStopOrTheGraceTime) {
  for (std::string engine : {"claude-code", "codex"}) {
    for (bool answered : {false, true}) {
      SCOPED_TRACE(engine + (answered ? ": flood after the answer" : ": Stop during the flood"));
      // Both marks may remain from the previous round and would mislead the wait or the last
      // check.
      std::filesystem::remove(programs.path() / "flood-done");
      std::filesystem::remove(programs.path() / "started");
      const std::string done = engine == "codex" ? kCodexAnswer : kClaudeAnswer;
      // With the answer first, the grace time has to end the flood; its deadline is set only once,
      // so further output does not push it back. Without an answer the flood starts first and
      // "started" follows 0.3 seconds later, so Stop falls into the middle of it.
      const std::string body = answered ? done + "\n" + flood("wait")
                                        : flood("sleep 0.3; touch $out/started; wait");
      auto program = fake_program(programs, engine == "codex" ? "codex" : "claude", body);
      ctx.cancel = Cancel();
      auto pending = std::async(std::launch::async, [&] { return run(engine, program); });
      if (!answered) {
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(programs.path() / "started"); }));
        ctx.cancel.cancel();
      }
      auto result = ended_run(pending, ctx);
      if (answered) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, "the answer");
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "CANCELLED");
      }
      // The missing mark shows that the flood was cut off, and that the run did not end merely
      // because the output ran out.
      EXPECT_FALSE(std::filesystem::exists(programs.path() / "flood-done")) << "the flood ran to its end";
    }
  }
}

// An engine that exits without its closing event while what it started holds its output: its exit starts
// the same grace time, the turn ends with the engine's "without a result" error, and the holder is ended
// however it detached.
TEST_F(EngineFixture, AnEngineThatExitsWithoutItsAnswerWhileAChildHoldsTheOutputEnds) {
  const std::string pids = "echo \"$$ $!\" > $out/pids.tmp; mv $out/pids.tmp $out/pids";
  // The sleep is started in the program's own session, in a new session, and in a new session with
  // an empty environment. The last form repeats the first with a failing exit, which changes the
  // status Claude Code's error gets.
  const std::string holders[] = {
      "sleep 1000 & " + pids + "; exit 0",
      "setsid sleep 1000 & " + pids + "; exit 0",
      "setsid env -i /bin/sleep 1000 & " + pids + "; exit 0",
      "sleep 1000 & " + pids + "; exit 3",
  };
  for (std::string engine : {"claude-code", "codex"}) {
    for (const std::string& holder : holders) {
      SCOPED_TRACE(engine + ": " + holder);
      std::filesystem::remove(programs.path() / "pids");
      auto program = fake_program(programs, engine == "codex" ? "codex" : "claude", holder);
      ctx.cancel = Cancel();
      auto pending = std::async(std::launch::async, [&] { return run(engine, program); });
      auto result = ended_run(pending, ctx);
      ASSERT_FALSE(result);
      // ended_run cancels a run that goes past its bound, so this code would mean that the exit
      // did not start the grace time.
      EXPECT_NE(result.error().code, "CANCELLED") << "the turn waited until it was stopped";
      // Derived from the script's own ending: exit 0 expects status 502, exit 3 expects 500.
      const bool clean = holder.ends_with("exit 0");
      if (engine == "codex") {
        EXPECT_EQ(result.error().message, "Codex stopped without finishing.");
      } else {
        EXPECT_EQ(result.error().message, "Claude Code stopped without a result.");
        EXPECT_EQ(result.error().status, clean ? 502 : 500);
      }
      pid_t shell = 0, child = 0;
      std::istringstream(file_read(programs.path() / "pids")) >> shell >> child;
      ASSERT_GT(child, 0);
      // The shell has exited by itself, so the process that held the output is the one to check.
      EXPECT_TRUE(process_wait_gone(child));
    }
  }
}

// What an engine started ends with the run, however it detached: in the background, in a session of its
// own, by a double fork, without the program's mark, out of its control group.
TEST_F(EngineFixture, WhatAnEngineStartedEndsWithTheRun) {
  // The detached process writes its id here, so the test can find it once its parents are gone.
  const auto file = programs.path() / "left";
  std::vector<std::string> forms = detaching_commands(file.string());
  // These forms hide the mark, which leaves the control group as the way to find them, so they are
  // added only where one can be made.
  if (command_scope_base())
    for (std::string& form : mark_hiding_commands(file.string())) forms.push_back(std::move(form));
  for (std::string engine : {"claude-code", "codex"}) {
    for (const std::string& form : forms) {
      SCOPED_TRACE(engine + ": " + form);
      // An id from the previous form would belong to a process that is already gone and make the
      // check pass for nothing.
      std::filesystem::remove(file);
      const std::string done = engine == "codex" ? kCodexAnswer : kClaudeAnswer;
      // The process is detached before the closing event, and the program then exits normally with
      // its answer.
      auto program = fake_program(programs, engine == "codex" ? "codex" : "claude", form + "\n" + done);
      ctx.cancel = Cancel();
      auto pending = std::async(std::launch::async, [&] { return run(engine, program); });
      auto result = ended_run(pending, ctx);
      ASSERT_TRUE(result) << result.error().message;
      const pid_t left = pid_in_file(file);
      // Proves that the form did start a process; without one, the check for its end would mean
      // nothing.
      ASSERT_GT(left, 0);
      EXPECT_TRUE(process_wait_gone(left)) << "outlived the run";
    }
  }
}

// A start after a crash ends what a run's engine started, also without the program's mark: the run's
// control group is recorded while it runs.
TEST_F(EngineFixture, AStartAfterACrashEndsWhatARunStarted) {
  if (!command_scope_base()) GTEST_SKIP() << "no control group of our own to make command groups in";
  TempDir groups;
  const auto folder = groups.path() / "groups";
  // Only the groups folder is set; the records of control groups are expected in this folder next
  // to it.
  const auto scopes = groups.path() / "command-scopes";
  // Set before the run starts, so that the run records its group under the test's folder.
  child_groups_folder_set(folder);
  const auto file = programs.path() / "left";
  std::filesystem::remove(file);
  // Starts a sleep in a new session, with an empty environment and a second fork, its streams on
  // /dev/null so that it does not hold the output. The script waits until the id has been written
  // and then becomes a sleep itself: it sends no closing event, so the run is still going when its
  // record is read.
  const std::string form = "setsid env -i /bin/sh -c '(sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > " +
                           file.string() + ") &' </dev/null >/dev/null 2>&1\nwhile [ ! -s " + file.string() +
                           " ]; do sleep 0.01; done\nexec sleep 1000";
  auto program = fake_program(programs, "claude", form);
  ctx.cancel = Cancel();
  auto pending = std::async(std::launch::async, [&] { return run("claude-code", program); });
  ASSERT_TRUE(wait_until([&] { return pid_in_file(file) > 0; }));
  const pid_t left = pid_in_file(file);
  std::vector<std::filesystem::path> records;
  for (const auto& entry : std::filesystem::directory_iterator(scopes)) records.push_back(entry.path());
  // Read while the run is active, since the record has to exist before a crash to be of use after
  // it.
  EXPECT_EQ(records.size(), 1u) << "the run's control group is not recorded";
  // The program that recorded it is gone, as after a kill -9: the next start ends the group.
  pid_t gone = 0;
  {
    // A program that ends at once and has been waited for gives an id whose process no longer
    // exists.
    auto child = process_spawn(ProcessSpec{.program = "/bin/true", .out = StdioMode::Null, .err = StdioMode::Null});
    gone = child->pid();
    child->wait();
  }
  // Keeps the recorded group and replaces only its owner, so that the record looks like one left
  // by a program that has died.
  for (const auto& record : records) {
    std::istringstream fields(file_read(record));
    std::string owner, start, group;
    fields >> owner >> start >> group;
    std::ofstream(record) << gone << " 1 " << group << "\n";
  }
  // Does the cleaning up of a start. The sleep has to go here, while the run has not yet been
  // cancelled, so its end cannot come from the run's own cleanup.
  child_groups_kill_left(folder);
  EXPECT_TRUE(process_wait_gone(left)) << "what the run started survived the next start";
  // Lets the run end in either case, whether or not its program was already ended with the group.
  ctx.cancel.cancel();
  (void)pending.get();
  // The folder setting outlives this test, so it is reset before the temporary folder is removed.
  child_groups_folder_set({});
}
