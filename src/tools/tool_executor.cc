// Runs one tool call: category switch, path arguments, approval, then the tool itself.
#include "tools/tool_executor.h"

#include "tools/tool_list.h"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cloud/account_seam.h"
#include "platform/text.h"
#include "runs/approval.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "tools/agent_tools.h"
#include "tools/background_shell.h"
#include "tools/browser_tools.h"
#include "tools/data_place.h"
#include "tools/file_edit_tools.h"
#include "tools/file_move_tools.h"
#include "tools/file_search_tools.h"
#include "tools/image_tool.h"
#include "tools/path_hold.h"
#include "tools/shell_tool.h"
#include "tools/speech_tool.h"
#include "tools/tool_approval.h"
#include "tools/tool_args.h"
#include "tools/tool_paths.h"
#include "tools/tool_summary.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"

namespace {
constexpr std::string_view kConnectorPrefix = "kestrova__";

// The path arguments of a file tool, resolved, with whether any lies outside the working folder or reaches
// the program's own data. Every file tool gets them as judged here, before any approval: it acts on those
// entries or on none.
struct CallPaths {
  std::string path, to;
  bool outside = false;
  bool data_folder = false;
  // A search that was not asked about the data folder does not enter it.
  std::optional<EntryId> keep_out;
  JudgedPath judged, judged_to;
  // Where the path arguments lead through links, for the question: it names what is acted on.
  std::string leads;
};

// Arguments that name what a tool acts on: a command, a path, a pattern, a name or an address. The system
// calls that act on them stop at a NUL byte while the checks read the whole text, so the text that is
// checked would not be the one that is acted on.
constexpr std::string_view kNamingArgs[] = {"command", "path", "from", "to", "pattern", "glob", "name", "url", "id"};

std::optional<std::string> nul_argument(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  for (std::string_view key : kNamingArgs) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && it->get_ref<const std::string&>().find('\0') != std::string::npos)
      return fmt::format("{} must not contain a NUL byte", key);
  }
  return std::nullopt;
}

// The tools whose act is one request to a web service that the run's cancel does not wake.
bool request_not_wakeable(std::string_view name) {
  return name == "web_fetch" || name == "web_search" || name.starts_with(kConnectorPrefix);
}

bool is_file_tool(std::string_view name) { return tool_category(name) == std::optional<std::string_view>("files"); }

// " (leads to …)" when links on the way below the working folder make the path another one (the working
// folder's own way to its place is the user's and says nothing of this call).
std::string leads_to(const ResolvedPath& p, const std::optional<std::string>& workdir) {
  std::string plain = p.path;
  if (workdir && path_under(p.path, path_normalize(*workdir))) {
    const std::string folder = path_normalize(*workdir);
    const std::string rest = p.path.substr(std::min(p.path.size(), folder.size()));
    plain = path_normalize(path_resolve_existing(folder) + "/" + rest);
  }
  return p.resolved == plain ? std::string() : fmt::format(" (leads to {})", p.resolved);
}

bool is_read_tool(std::string_view name) {
  return name == "glob" || name == "grep" || name == "list_dir" || name == "read_file";
}

std::expected<CallPaths, std::string> resolve_paths(const AppCore& core, const RunContext& ctx, std::string_view name,
                                                   const Json& input) {
  // The program's own data counts whatever the working folder holds: a file tool that reaches the settings
  // or the conversations, or a folder that holds them, asks first, in every mode.
  const DataFolders folders{core.data_dir.string(), core.workspace_dir.string(), ctx.workdir};
  CallPaths paths;
  if (name == "move_path") {
    auto from = tool_path_arg(ctx.workdir, input, "from", PathArg::Required, LinkUse::Itself);
    if (!from) return std::unexpected(from.error());
    auto to = tool_path_arg(ctx.workdir, input, "to", PathArg::Required);
    if (!to) return std::unexpected(to.error());
    paths.path = from->path;
    paths.to = to->path;
    paths.outside = from->outside || to->outside;
    paths.judged = path_judge_resolved(from->path, from->resolved);
    // The rename replaces a final link itself, never its target; where that target leads counts for the
    // question all the same.
    paths.judged_to = path_judge(to->path, LinkUse::Itself);
    paths.data_folder = data_place(paths.judged, folders) != DataPlace::Apart ||
                        data_place(path_judge_resolved(to->path, to->resolved), folders) != DataPlace::Apart;
    paths.leads = leads_to(*from, ctx.workdir) + leads_to(*to, ctx.workdir);
    return paths;
  }
  bool may_be_empty = name == "glob" || name == "grep" || name == "list_dir";
  LinkUse link_use = name == "delete_path" ? LinkUse::Itself : LinkUse::Target;
  auto path = tool_path_arg(ctx.workdir, input, "path", may_be_empty ? PathArg::MayBeEmpty : PathArg::Required, link_use);
  if (!path) return std::unexpected(path.error());
  paths.path = path->path;
  paths.outside = path->outside;
  paths.judged = path_judge_resolved(path->path, path->resolved);
  paths.leads = leads_to(*path, ctx.workdir);
  const DataPlace place = data_place(paths.judged, folders);
  // A read that starts above the data folder only passes by it: list_dir names it, glob and grep keep out.
  paths.data_folder = place != DataPlace::Apart && !(is_read_tool(name) && place == DataPlace::Holds);
  if (!paths.data_folder) paths.keep_out = data_folder_id(folders.data_dir);
  return paths;
}

std::optional<ToolOutput> file_tool_run(std::string_view name, const Json& input, const CallPaths& p,
                                        const RunContext& ctx) {
  if (name == "read_file") return tool_output_from(read_file(p.judged, json_count_arg(input, "offset"), json_count_arg(input, "limit")));
  if (name == "write_file") return tool_output_from(write_file(p.judged, json_str_arg(input, "content")));
  if (name == "edit_file")
    return tool_output_from(edit_file(p.judged, json_str_arg(input, "old_string"), json_str_arg(input, "new_string"),
                                      json_flag_arg(input, "replace_all")));
  if (name == "multi_edit") {
    Json edits = input.is_object() && input.contains("edits") ? input["edits"] : Json();
    return tool_output_from(multi_edit(p.judged, multi_edit_parse(edits)));
  }
  if (name == "list_dir") return tool_output_from(list_dir(p.judged));
  if (name == "glob") return tool_output_from(glob_files(p.judged, json_str_arg(input, "pattern"), &ctx.cancel, p.keep_out));
  if (name == "grep")
    return tool_output_from(grep_files(p.judged, json_str_arg(input, "pattern"), json_raw_str_arg(input, "glob"),
                                       json_flag_arg(input, "case_insensitive"), &ctx.cancel, p.keep_out));
  if (name == "move_path")
    return tool_output_from(move_path(p.judged, p.judged_to, json_flag_arg(input, "overwrite"), ctx.workdir));
  if (name == "delete_path") return tool_output_from(delete_path(p.judged, json_flag_arg(input, "recursive"), ctx.workdir));
  return std::nullopt;
}

std::optional<ToolOutput> shell_tool_run(std::string_view name, const Json& input, const RunContext& ctx) {
  if (name == "shell") {
    std::string command = json_str_arg(input, "command");
    if (trim(command).empty()) return tool_error_output("command is required");
    if (json_flag_arg(input, "background"))
      return tool_output_from(shell_background_started(shell_background_start(command, ctx.workdir)));
    return shell_run(command, shell_timeout_ms(input), ctx.workdir, ctx.cancel);
  }
  if (name == "shell_output") {
    auto id = json_raw_str_arg(input, "id");
    if (id && !id->empty()) return tool_output_from(shell_output(*id, json_flag_arg(input, "all")));
    return ToolOutput{shell_output_list(), false};
  }
  if (name == "shell_kill") return tool_output_from(shell_kill(json_str_arg(input, "id")));
  return std::nullopt;
}

// The answer of a tool on another server (the user's MCP servers, the connector) as the model gets it:
// "(no output)" for an empty text, and clipped as shell output is, since a server may send megabytes that
// would be stored and sent with every later request.
ToolOutput outside_tool_output(McpToolText result) {
  if (result.text.empty()) return ToolOutput{"(no output)", result.is_error};
  return ToolOutput{shell_output_clip(result.text), result.is_error};
}

// A call of one of the run's user MCP tools, sent to its server; none when the name is not one.
std::optional<ToolOutput> user_mcp_tool_run(const RunContext& ctx, const std::string& name, const Json& input) {
  if (!ctx.mcp_tools) return std::nullopt;
  auto route = ctx.mcp_tools->routes.find(name);
  if (route == ctx.mcp_tools->routes.end()) return std::nullopt;
  auto client = ctx.mcp_tools->clients.find(route->second.server);
  if (client == ctx.mcp_tools->clients.end() || !client->second) return tool_error_output("MCP server is not connected");
  auto result = mcp_client_tools_call(*client->second, route->second.tool, input, &ctx.cancel);
  if (!result) return tool_error_output(result.error().message);
  return outside_tool_output(std::move(*result));
}

}  // namespace

namespace {
// Runs a tool's act unless the run is cancelled, so that the look at the cancel and the start of the act
// are one step for the cancel: a cancel either comes first and the act does not run, or it returns only
// once the act has ended. The act gets a child of the run's cancel, which the run's cancel fires before it
// waits (the child's link on the run's cancel is made first, and callbacks run in the order they were
// made): whatever the act waits on is woken before the wait for its end.
bool act_unless_cancelled(const RunContext& ctx, const std::function<void(const RunContext&)>& act) {
  enum class Step { Waiting, Acting, Done, Refused };
  struct Gate {
    std::mutex mu;
    std::condition_variable done;
    Step step = Step::Waiting;
    std::thread::id actor = std::this_thread::get_id();
  } gate;
  RunContext act_ctx = ctx;
  act_ctx.cancel = ctx.cancel.child();
  // Runs on the cancelling thread (or here, at once, when the run is cancelled already).
  CancelRegistration wait_for_act = ctx.cancel.on_cancel([&gate] {
    std::unique_lock hold(gate.mu);
    if (gate.step == Step::Waiting) gate.step = Step::Refused;
    // The act itself stopping its run (deep down, through the run's registry) is not waited for: it is
    // the caller.
    if (std::this_thread::get_id() == gate.actor) return;
    gate.done.wait(hold, [&] { return gate.step == Step::Done || gate.step == Step::Refused; });
  });
  {
    std::lock_guard hold(gate.mu);
    if (gate.step == Step::Refused) return false;
    gate.step = Step::Acting;
  }
  struct Ended {
    Gate& gate;
    CancelRegistration& registration;
    ~Ended() {
      {
        std::lock_guard hold(gate.mu);
        gate.step = Step::Done;
      }
      gate.done.notify_all();
      registration.reset();  // waits for the cancel's callback, which now returns
    }
  } ended{gate, wait_for_act};
  act(act_ctx);
  return true;
}

ToolOutput tool_act(AppCore& core, const RunContext& ctx, const ToolCall& call, const CallPaths& paths,
                    const AppConfig& config, const ToolExecOptions& options);

ToolOutput tool_execute_unredacted(AppCore& core, const RunContext& ctx, const ToolCall& call,
                                   const ToolExecOptions& options) {
  const std::string& name = call.name;
  const Json& input = call.input;
  AppConfig config = app_config_default();
  if (auto category = tool_category(name)) {
    if (auto loaded = config_load(*core.db)) config = std::move(*loaded);
    if (!tool_category_enabled(config.tools.disabled, *category))
      return tool_error_output(fmt::format("The {} tools are turned off in Settings → Tools.", *category));
  }

  if (auto refused = nul_argument(input)) return tool_error_output(std::move(*refused));

  CallPaths paths;
  if (is_file_tool(name)) {
    auto resolved = resolve_paths(core, ctx, name, input);
    if (!resolved) return tool_error_output(resolved.error());
    paths = std::move(*resolved);
  }

  std::string summary = tool_call_approval_summary(name, input);
  // The question holds a summary cut to one line; what it cannot hold goes whole with it.
  std::string detail = tool_call_approval_detail(name, input);
  if (detail == summary) detail.clear();
  summary += paths.leads;
  if (auto asked = tool_approval_text(name, ctx.permission_mode, paths.outside, summary, input, paths.data_folder)) {
    const std::string question = escape_controls(*asked);
    const std::string shown_name = escape_controls(name);
    bool approved = options.ask ? options.ask(core, ctx, shown_name, question, detail)
                                : approval_wait(core, ctx, shown_name, question, detail);
    if (!approved) return tool_error_output(approval_refusal_text(ctx.interactive));
  }

  // Stop may have come while the question waited, or right after its answer. The last look at the run's
  // cancel and the start of the act are one step for the cancel: a Stop either comes first and nothing
  // acts, or it is answered only once the act it woke has ended, so nothing is written after Stop's answer.
  // A request to another service that a cancel cannot wake is only looked at: once sent it cannot be
  // called back, and waiting for its answer would hold Stop's answer (and the window) as long as the
  // service takes.
  if (request_not_wakeable(name)) {
    if (ctx.cancel.cancelled()) return tool_error_output("Cancelled");
    return tool_act(core, ctx, call, paths, config, options);
  }
  std::optional<ToolOutput> acted;
  if (!act_unless_cancelled(ctx, [&](const RunContext& act_ctx) {
        acted = tool_act(core, act_ctx, call, paths, config, options);
      }))
    return tool_error_output("Cancelled");
  return std::move(*acted);
}

// The tool itself, once it may act.
ToolOutput tool_act(AppCore& core, const RunContext& ctx, const ToolCall& call, const CallPaths& paths,
                    const AppConfig& config, const ToolExecOptions& options) {
  const std::string& name = call.name;
  const Json& input = call.input;
  if (auto out = is_file_tool(name) ? file_tool_run(name, input, paths, ctx) : std::nullopt) return std::move(*out);
  if (auto out = shell_tool_run(name, input, ctx)) return std::move(*out);
  if (name == "web_fetch") return web_fetch_run(input);
  if (name == "web_search") return tool_output_from(web_search(config.tools, json_str_arg(input, "query"), json_count_arg(input, "count")));
  if (tool_category(name) == std::optional<std::string_view>("browser"))
    return browser_tool_run(name, core, ctx, config.tools, input, options.ask);
  if (name == "image_generate") return tool_output_from(image_tool_run(core, config, input, ctx.workdir, ctx.cancel));
  if (name == "text_to_speech") return tool_output_from(speech_tool_run(core, config, input, ctx.workdir, ctx.cancel));
  if (agent_tool_name(name)) return agent_tool_execute(core, name, input, &ctx.cancel);
  if (name.starts_with(kConnectorPrefix)) {
    auto result = connector_tool_call(core, name.substr(kConnectorPrefix.size()), input);
    if (!result) return tool_error_output(result.error());
    return outside_tool_output(std::move(*result));
  }
  if (auto out = user_mcp_tool_run(ctx, name, input)) return std::move(*out);
  return tool_error_output(fmt::format("Unknown tool {}", name));
}
}  // namespace

ToolOutput tool_execute_with(AppCore& core, const RunContext& ctx, const ToolCall& call, const ToolExecOptions& options) {
  // A command may print a stored key (the program's keyring, a file it was written to): no output is
  // stored, shown or sent to a model with a stored secret in it, by one rule for every tool, so that what a
  // command showed as hidden is also what a file tool's write-back check knows to be hidden.
  ToolOutput out = tool_execute_unredacted(core, ctx, call, options);
  out.content = secret_values_redact(std::move(out.content));
  return out;
}

ToolOutput tool_execute(AppCore& core, const RunContext& ctx, const ToolCall& call) {
  return tool_execute_with(core, ctx, call, ToolExecOptions{});
}
