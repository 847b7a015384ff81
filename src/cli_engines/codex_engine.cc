// One turn through the Codex program in its "exec" mode: everything on the command line as "-c" overrides,
// tokens only in the environment, JSON lines read one by one.
#include <fmt/format.h>

#include "cli_engines/cli_child.h"
#include "cli_engines/cli_engine_run.h"
#include "cli_engines/cli_programs.h"
#include "mcp/run_tokens.h"
#include "platform/text.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"

namespace {
// The command line carries only this variable's name, and codex_run sets its value in the child's
// environment, so both sides must use the same constant.
constexpr const char* kLocalTokenVar = "KESTROVA_AGENT_LOCAL_MCP_TOKEN";
constexpr const char* kConnectorTokenVar = "KESTROVA_AGENT_KESTROVA_MCP_TOKEN";
}  // namespace

// Builds the arguments in the order exec, an optional resume with its id, the options, the
// overrides, and a closing "-". No token value is put in: for each token the list only names the
// environment variable that codex_run fills.
std::vector<std::string> codex_args_build(const Session& session, const RunContext& ctx,
                                          const std::optional<CliLocalEndpoint>& local,
                                          const std::vector<McpServerConfig>& servers,
                                          const std::optional<CliConnector>& connector) {
  std::vector<std::string> args{"exec"};
  if (session.external_id && !session.external_id->empty()) args.insert(args.end(), {"resume", *session.external_id});
  // "ask" is the one mode that gets the read-only sandbox; every other permission mode, an unknown
  // one included, may write in the workspace.
  args.insert(args.end(), {"--json", "--skip-git-repo-check", "--sandbox",
                           ctx.permission_mode == "ask" ? "read-only" : "workspace-write"});
  if (ctx.workdir) args.insert(args.end(), {"-C", *ctx.workdir});
  if (session.model && !session.model->empty()) args.insert(args.end(), {"-m", *session.model});
  // Each override takes two separate arguments, "-c" and the key=value text, so the text needs no
  // shell quoting. String values go through quote_string, while the timeout below stays a bare
  // number.
  auto override = [&](std::string text) { args.insert(args.end(), {"-c", std::move(text)}); };
  if (local) {
    override("mcp_servers.agent.url=" + quote_string(fmt::format("http://127.0.0.1:{}/mcp", local->port)));
    override("mcp_servers.agent.bearer_token_env_var=" + quote_string(kLocalTokenVar));
    override("mcp_servers.agent.tool_timeout_sec=900");
  }
  for (const McpServerConfig& server : servers) {
    if (!server.enabled) continue;
    if (server.kind == "http") {
      // The engine reads the address the way it was judged here.
      McpServerReach reach = mcp_server_reach(server);
      override(fmt::format("mcp_servers.{}.url={}", server.name, quote_string(reach.url)));
      // The variable is named only when the reach holds a token, the same test codex_run makes
      // before setting it. The two conditions must change together, or Codex is told to read a
      // variable that was not set.
      if (reach.token)
        override(fmt::format("mcp_servers.{}.bearer_token_env_var={}", server.name,
                             quote_string(mcp_token_env_name(server.name))));
    } else {
      // Every kind other than "http" is started as a command, and a missing command becomes an
      // empty string.
      override(fmt::format("mcp_servers.{}.command={}", server.name, quote_string(server.command.value_or(""))));
      std::string list;
      // The separator is chosen before the append, while the list is still empty for the first
      // argument: a and b give [a, b], each in quoted form.
      for (const std::string& arg : server.args) list += (list.empty() ? "" : ", ") + quote_string(arg);
      override(fmt::format("mcp_servers.{}.args=[{}]", server.name, list));
    }
  }
  if (connector) {
    override("mcp_servers.kestrova.url=" + quote_string(connector->url));
    override("mcp_servers.kestrova.bearer_token_env_var=" + quote_string(kConnectorTokenVar));
  }
  // "-" makes Codex read the prompt from standard input, where codex_run sends it, so the prompt's
  // length never meets the command line's limit.
  args.push_back("-");
  return args;
}

Result<CliRunOutput> codex_run(const CliRunInput& input) {
  auto program = cli_binary_find("codex", input.settings.codex_path);
  if (!program)
    return fail("CODEX_NOT_INSTALLED", "Codex CLI is not installed. Install it, run `codex login`, then try again.", 424);
  // The child may be given this guard's token, so the guard has to stay in scope until
  // cli_child_run has returned. Without a guard the endpoint's own token is used.
  std::optional<RunTokenGuard> guard = run_token_register(input.ctx);
  std::optional<CliLocalEndpoint> local;
  if (const LocalMcpEndpoint* endpoint = input.core.local_mcp.get())
    local = CliLocalEndpoint{endpoint->port, guard ? guard->token() : endpoint->token};

  ProcessSpec command = child_env_clean(*program);
  command.args = codex_args_build(input.session, input.ctx, local, input.settings.mcp_servers, input.connector);
  for (const McpServerConfig& server : input.settings.mcp_servers)
    if (server.enabled && server.kind == "http")
      // A token goes only to the address it was saved for; elsewhere the server is reached without it.
      if (McpServerReach reach = mcp_server_reach(server); reach.token)
        cli_command_env_set(command, mcp_token_env_name(server.name), *reach.token);
  if (local) cli_command_env_set(command, kLocalTokenVar, local->token);
  if (input.connector) cli_command_env_set(command, kConnectorTokenVar, input.connector->token);
  if (input.ctx.workdir) command.cwd = *input.ctx.workdir;

  // The system prompt goes in a context block ahead of the message only when there is no external
  // id and the prompt is not blank; otherwise context_text is sent alone.
  const bool fresh = !input.session.external_id && !trim(input.system_prompt).empty();
  std::string stdin_text = fresh ? fmt::format("<context>\n{}\n</context>\n\n{}", input.system_prompt, input.context_text)
                                 : input.context_text;
  // The stream starts with the session's own id, so a resumed turn still returns an id if no line
  // brings another.
  CodexStream stream;
  stream.thread_id = input.session.external_id;
  CliSink sink = cli_sink(input.core, input.ctx, input.session);
  // Both callbacks hold the stream and the sink by reference, so these must outlive the call. TRY
  // leaves the function here if the run itself fails.
  CliChildEnd end = TRY(cli_child_run(command, stdin_text, input.ctx.cancel, {"Could not start Codex: {}"},
                                      [&](std::string_view line) { codex_line_read(stream, line, sink); },
                                      [&] { return stream.ended; }));
  // Cancelling is tested before completion, so a stopped turn is reported as stopped even if its
  // stream had already completed.
  if (end.cancelled) return fail("CANCELLED", "Stopped", 499);
  if (stream.completed) return CliRunOutput{stream.reply, stream.thread_id};
  // A failure told in the stream comes before the error output, and the fixed sentence serves when
  // the chosen text is empty.
  std::string message = stream.failure ? *stream.failure : std::string(trim(end.stderr_text));
  if (message.empty()) message = "Codex stopped without finishing.";
  std::string code = cli_error_classify(message);
  return fail(code == "CLI_AUTH" ? "CODEX_AUTH" : code, message, 502);
}
