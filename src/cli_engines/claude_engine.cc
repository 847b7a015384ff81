// One turn through the Claude Code program: system prompt and MCP configuration in two private temporary
// files, stream-json output read line by line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "cli_engines/cli_child.h"
#include "cli_engines/cli_engine_run.h"
#include "cli_engines/cli_engines.h"
#include "cli_engines/cli_programs.h"
#include "mcp/run_tokens.h"
#include "platform/random.h"
#include "platform/text.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"

namespace {
// Kept as text because it is passed on as an environment value; 900000 ms is 15 minutes.
constexpr const char* kMcpToolTimeoutMs = "900000";

// Writes a file only its owner can read, whatever the umask.
Result<void> private_file_write(const std::filesystem::path& path, std::string_view text) {
  // The mode given to open counts only for a newly created file and is narrowed by the umask, so
  // fchmod sets it again on the open descriptor. O_CLOEXEC keeps the descriptor from passing to a
  // program started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("INTERNAL", std::strerror(errno), 500);
  ::fchmod(fd, 0600);
  std::string_view rest = text;
  // One write may take only part of the text, so the loop goes on with what is left; a signal that
  // interrupts it just means another try. Empty text leaves an empty file.
  while (!rest.empty()) {
    ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // The message is taken before close, which may change errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      return fail("INTERNAL", error, 500);
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  ::close(fd);
  return {};
}

// Removes the run's files whatever way the run ends.
struct RunFiles {
  std::vector<std::filesystem::path> paths;
  // The error code overload keeps the destructor from throwing, and a path whose file was never
  // created is no problem.
  ~RunFiles() {
    std::error_code ec;
    for (const auto& path : paths) std::filesystem::remove(path, ec);
  }
};
}  // namespace

// Entries are keyed by server name, and the two built-in ones are set last, so a configured server
// named "agent" or "kestrova" is replaced when the built-in one is present.
Json claude_mcp_config_build(const std::optional<CliLocalEndpoint>& local, const std::vector<McpServerConfig>& servers,
                             const std::optional<CliConnector>& connector) {
  Json entries = Json::object();
  for (const McpServerConfig& server : servers) {
    if (!server.enabled) continue;
    if (server.kind == "http") {
      // A token goes only to the address it was saved for; elsewhere the server is reached without it. The
      // engine reads the address the way it was judged here.
      McpServerReach reach = mcp_server_reach(server);
      // Only the address is moved out of reach; its token is still read on the next line.
      Json entry{{"type", "http"}, {"url", std::move(reach.url)}};
      if (reach.token) entry["headers"] = Json{{"Authorization", fmt::format("Bearer {}", *reach.token)}};
      entries[server.name] = std::move(entry);
    } else {
      entries[server.name] = Json{{"type", "stdio"}, {"command", server.command.value_or("")}, {"args", server.args}};
    }
  }
  if (local)
    entries["agent"] = Json{{"type", "http"},
                            {"url", fmt::format("http://127.0.0.1:{}/mcp", local->port)},
                            {"headers", Json{{"Authorization", fmt::format("Bearer {}", local->token)}}}};
  if (connector)
    entries["kestrova"] = Json{{"type", "http"},
                               {"url", connector->url},
                               {"headers", Json{{"Authorization", fmt::format("Bearer {}", connector->token)}}}};
  return Json{{"mcpServers", std::move(entries)}};
}

// Lists the servers whose tools are approved in advance. In "ask" mode these are just the two
// built-in ones; otherwise an enabled server "files" gives "mcp__agent,mcp__kestrova,mcp__files".
// Disabled servers are left out, as they are in the configuration.
std::string claude_allowed_tools(std::string_view permission_mode, const std::vector<McpServerConfig>& servers) {
  std::string allowed = "mcp__agent,mcp__kestrova";
  if (permission_mode == "ask") return allowed;
  for (const McpServerConfig& server : servers)
    if (server.enabled) allowed += ",mcp__" + server.name;
  return allowed;
}

std::vector<std::string> claude_args_build(const Session& session, std::string_view permission_mode, bool interactive,
                                           const std::string& system_file, const std::string& workspace,
                                           const std::string& mcp_file, const std::string& allowed) {
  // Any mode other than "ask" and "auto" becomes "acceptEdits".
  std::string mode = permission_mode == "ask" ? "default" : permission_mode == "auto" ? "auto" : "acceptEdits";
  std::vector<std::string> args{"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", mode,
                                "--append-system-prompt-file", system_file, "--add-dir", workspace,
                                "--mcp-config", mcp_file, "--allowedTools", allowed};
  // An absent or empty id starts a new conversation instead of resuming one.
  if (session.external_id && !session.external_id->empty()) args.insert(args.end(), {"--resume", *session.external_id});
  if (session.model && !session.model->empty()) args.insert(args.end(), {"--model", *session.model});
  if (!interactive) args.insert(args.end(), {"--permission-prompts", "none"});
  return args;
}

// Writes both files, starts the program with a cleaned environment, feeds its output lines to the
// stream state, and turns the way it ended into a reply or an error. The files must exist before
// the start, because the arguments name them, and they are deleted when this function returns, by
// whichever path.
Result<CliRunOutput> claude_run(const CliRunInput& input) {
  auto program = cli_binary_find("claude", input.settings.claude_path);
  if (!program)
    return fail("CLAUDE_NOT_INSTALLED",
                "Claude Code is not installed. Install it, run `claude` once to sign in, then try again.", 424);
  // The folder and files hold bearer tokens: owner only.
  const std::filesystem::path run_dir = input.core.data_dir / "run";
  std::error_code ec;
  std::filesystem::create_directories(run_dir, ec);
  // A folder that already exists is not an error here.
  if (ec) return fail("INTERNAL", ec.message(), 500);
  ::chmod(run_dir.c_str(), 0700);
  // A fresh name for each run keeps runs at the same time from overwriting each other's files.
  const std::string name = uuid_v4();
  RunFiles files;
  const auto system_file = run_dir / (name + "-system.md");
  const auto mcp_file = run_dir / (name + "-mcp.json");
  // The path is listed before the write, so a file left half written by a failure is removed as
  // well.
  files.paths.push_back(system_file);
  TRY(private_file_write(system_file, input.system_prompt));

  // If registration gives a token, the configuration carries that one; otherwise it carries the
  // endpoint's own. Without a local endpoint there is no "agent" entry at all.
  std::optional<RunTokenGuard> guard = run_token_register(input.ctx);
  std::optional<CliLocalEndpoint> local;
  if (const LocalMcpEndpoint* endpoint = input.core.local_mcp.get())
    local = CliLocalEndpoint{endpoint->port, guard ? guard->token() : endpoint->token};
  files.paths.push_back(mcp_file);
  TRY(private_file_write(mcp_file, json_dump(claude_mcp_config_build(local, input.settings.mcp_servers, input.connector))));

  ProcessSpec command = child_env_clean(*program);
  cli_command_env_set(command, "MCP_TOOL_TIMEOUT", kMcpToolTimeoutMs);
  cli_command_env_set(command, "CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT", kMcpToolTimeoutMs);
  command.args = claude_args_build(input.session, input.ctx.permission_mode, input.ctx.interactive, system_file.string(),
                                   input.core.workspace_dir.string(), mcp_file.string(),
                                   claude_allowed_tools(input.ctx.permission_mode, input.settings.mcp_servers));
  if (input.ctx.workdir) command.cwd = *input.ctx.workdir;

  ClaudeStream stream;
  // Starts from the id already known, because the id held in the stream state is what a finished
  // run returns.
  stream.session_id = input.session.external_id;
  CliSink sink = cli_sink(input.core, input.ctx, input.session);
  // Both callbacks share the stream state: the first passes it each output line, the second
  // reports whether the result has been seen.
  CliChildEnd end = TRY(cli_child_run(command, input.context_text, input.ctx.cancel, {"Could not start Claude Code: {}"},
                                      [&](std::string_view line) { claude_line_read(stream, line, sink); },
                                      [&] { return stream.result_seen; }));
  // The order of these tests decides the answer: a cancelled run reports that even if a result had
  // arrived, and an error in the stream outranks a result.
  if (end.cancelled) return fail("CANCELLED", "Stopped", 499);
  if (!end.wait_error.empty()) return fail("INTERNAL", end.wait_error, 500);
  if (stream.error) return fail(cli_error_classify(*stream.error), *stream.error, 502);
  if (stream.result_seen) return CliRunOutput{stream.reply, stream.session_id};
  // With neither a result nor a stream error, the program's stderr text is the only explanation
  // left.
  std::string text(trim(end.stderr_text));
  bool clean = end.exit && end.exit->success();
  // Status 502 marks a program that exited successfully but gave no result, 500 any other end. The
  // fixed sentence stands in when stderr held only white space.
  return fail(cli_error_classify(text), text.empty() ? "Claude Code stopped without a result." : text, clean ? 502 : 500);
}
