/*
 * Parses a page call, finds its command by name in one constant table and runs the body, at once
 * or on a task. ipc_handle passes the call to ipc_dispatch and answers "not found" itself when
 * that returns false. Main commands have responded by the time ipc_dispatch returns; Task commands
 * respond later, through host.post_main when the host has one. g_tasks_pending follows each Task
 * call from before its spawn until its respond callback has returned.
 */
#include "desktop/dispatcher.h"

#include <array>

#include <fmt/format.h>

#include "desktop/bot_commands.h"
#include "desktop/commands.h"
#include "desktop/signal_commands.h"
#include "desktop/tool_commands.h"
#include "platform/json_fields.h"
#include "platform/task.h"

namespace {
using enum RunsOn;
// With C, a missing application core refuses the call before the body runs; with N the body runs
// either way.
constexpr TakesCore C = TakesCore::Yes;
constexpr TakesCore N = TakesCore::No;

// Every application command. Bodies that are not built yet are null and answer as unknown names do.
constexpr CommandSpec kCommands[] = {
    {"app_info", Main, C, cmd_app_info},
    {"app_boot", Main, C, cmd_app_boot},
    {"config_get", Main, C, cmd_config_get},
    {"config_set", Main, C, cmd_config_set},
    {"secret_status", Main, N, cmd_secret_status},
    {"secret_set", Main, N, cmd_secret_set},
    {"secret_delete", Main, N, cmd_secret_delete},
    {"sessions_list", Main, C, cmd_sessions_list},
    {"session_create", Main, C, cmd_session_create},
    {"session_update", Main, C, cmd_session_update},
    {"session_delete", Main, C, cmd_session_delete},
    {"session_messages", Main, C, cmd_session_messages},
    {"session_search", Main, C, cmd_session_search},
    {"run_send", Main, C, cmd_run_send},
    {"run_cancel", Main, C, cmd_run_cancel},
    {"run_list", Main, C, cmd_run_list},
    {"approval_list", Main, C, cmd_approval_list},
    {"approval_answer", Main, C, cmd_approval_answer},
    {"agents_list", Main, C, cmd_agents_list},
    {"agent_save", Main, C, cmd_agent_save},
    {"agent_delete", Main, C, cmd_agent_delete},
    {"agent_reorder", Main, C, cmd_agent_reorder},
    {"agent_docs", Main, C, cmd_agent_docs},
    {"agent_docs_add", Main, C, cmd_agent_docs_add},
    {"agent_doc_remove", Main, C, cmd_agent_doc_remove},
    {"agent_open_folder", Main, C, cmd_agent_open_folder},
    {"memories_list", Main, C, cmd_memories_list},
    {"memory_save", Main, C, cmd_memory_save},
    {"memory_delete", Main, C, cmd_memory_delete},
    {"skills_list", Main, C, cmd_skills_list},
    {"skill_get", Main, C, cmd_skill_get},
    {"skill_save", Main, C, cmd_skill_save},
    {"skill_delete", Main, C, cmd_skill_delete},
    {"gallery_skills", Task, C, cmd_gallery_skills},
    {"gallery_skill", Task, C, cmd_gallery_skill},
    {"schedules_list", Main, C, cmd_schedules_list},
    {"schedule_save", Main, C, cmd_schedule_save},
    {"schedule_delete", Main, C, cmd_schedule_delete},
    {"schedule_run_now", Main, C, cmd_schedule_run_now},
    {"monitor_timeline", Main, C, cmd_monitor_timeline},
    {"monitor_task", Main, C, cmd_monitor_task},
    {"auth_restore", Task, C, cmd_auth_restore},
    {"auth_login", Task, C, cmd_auth_login},
    {"auth_provider_login", Task, C, cmd_auth_provider_login},
    {"auth_provider_cancel", Main, C, cmd_auth_provider_cancel},
    {"auth_logout", Task, C, cmd_auth_logout},
    {"account_summary", Task, C, cmd_account_summary},
    {"connector_status", Task, C, cmd_connector_status},
    {"connector_connect", Task, C, cmd_connector_connect},
    {"connector_cancel", Main, C, cmd_connector_cancel},
    {"connector_disconnect", Task, C, cmd_connector_disconnect},
    {"cloud_status", Task, C, cmd_cloud_status},
    {"cloud_checkout", Task, C, cmd_cloud_checkout},
    {"cloud_portal", Task, C, cmd_cloud_portal},
    {"cloud_move", Task, C, cmd_cloud_move},
    {"cloud_power", Task, C, cmd_cloud_power},
    {"cloud_logs", Task, C, cmd_cloud_logs},
    {"cloud_set_bot", Task, C, cmd_cloud_set_bot},
    {"cloud_request_export", Task, C, cmd_cloud_request_export},
    {"cloud_pull_back", Task, C, cmd_cloud_pull_back},
    {"cloud_save_export", Task, C, cmd_cloud_save_export},
    {"engines_status", Task, C, cmd_engines_status},
    {"provider_models", Task, C, cmd_provider_models},
    {"cli_setup", Task, C, cmd_cli_setup},
    {"cli_setup_input", Task, N, cmd_cli_setup_input},
    {"cli_setup_cancel", Task, N, cmd_cli_setup_cancel},
    {"mcp_server_save", Main, C, cmd_mcp_server_save},
    {"mcp_server_delete", Main, C, cmd_mcp_server_delete},
    {"mcp_server_has_token", Main, N, cmd_mcp_server_has_token},
    {"mcp_server_test", Task, C, cmd_mcp_server_test},
    {"mcp_split_args", Main, N, cmd_mcp_split_args},
    {"tools_status", Task, C, cmd_tools_status},
    {"tool_test", Task, C, cmd_tool_test},
    {"media_read", Main, C, cmd_media_read},
    {"bot_status", Main, C, cmd_bot_status},
    {"bot_set_token", Task, N, cmd_bot_set_token},
    {"bot_clear_token", Main, C, cmd_bot_clear_token},
    {"bot_start", Task, C, cmd_bot_start},
    {"bot_stop", Main, C, cmd_bot_stop},
    {"bot_pairing_code", Main, C, cmd_bot_pairing_code},
    {"bot_allowed", Main, C, cmd_bot_allowed},
    {"bot_remove_user", Main, C, cmd_bot_remove_user},
    {"bot_chats", Main, C, cmd_bot_chats},
    {"slack_set_tokens", Task, N, cmd_slack_set_tokens},
    {"email_set_account", Task, C, cmd_email_set_account},
    {"signal_status", Main, C, cmd_signal_status},
    {"signal_install", Task, C, cmd_signal_install},
    {"signal_link_start", Task, C, cmd_signal_link_start},
    {"signal_link_finish", Task, C, cmd_signal_link_finish},
    {"signal_unlink", Task, C, cmd_signal_unlink},
};
// Adding or removing a row breaks the build until this number is changed too. Only the count is
// checked: of two rows with the same name, command_find would answer the first.
static_assert(std::size(kCommands) == 90);

// Atomic because it is raised by the caller of ipc_dispatch and lowered wherever the answer runs,
// which can be another thread.
std::atomic<int> g_tasks_pending{0};

Outcome run_body(const CommandSpec& spec, const DispatchHost& host, const Call& call) {
  // Args keeps a reference to call.args and a view of the text, so `call` has to outlive the body.
  Args args(spec.name, call.args, host.core, call.text);
  if (spec.core == TakesCore::Yes) {
    // Tested ahead of the body, so a missing core is reported before any bad argument.
    if (auto core = args.core(); !core) return std::unexpected(std::move(core).error());
  }
  return spec.body(args);
}
}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// The result points into the constant table and stays valid for the whole run, which lets a task
// keep it.
const CommandSpec* command_find(std::string_view name) {
  for (const CommandSpec& spec : kCommands)
    if (spec.name == name) return &spec;
  return nullptr;
}

// False means that nothing was answered or counted, because the name is unknown or has no body.
// True means the call was taken on, and the caller must not answer it as well.
bool ipc_dispatch(const DispatchHost& host, Call call) {
  const CommandSpec* spec = command_find(call.name);
  if (!spec || !spec->body) return false;
  if (spec->runs == RunsOn::Main) {
    call.respond(run_body(*spec, host, call));
    return true;
  }
  // Counted before the spawn: a quick task could otherwise lower the counter first, taking it from
  // 0 to -1, and a running task could go unseen.
  ++g_tasks_pending;
  // The lambda takes `call` with it, so a copy of the callback is kept for the case that no task
  // starts.
  auto respond_failed = call.respond;
  // The task can outlive this function, so it holds its own copy of the host and owns the call.
  // `mutable` lets it move the callback out.
  auto spawned = task_spawn(std::string(spec->name), [spec, host, call = std::move(call)]() mutable {
    Outcome outcome = run_body(*spec, host, call);
    auto answer = [respond = std::move(call.respond), outcome = std::move(outcome)]() mutable {
      respond(std::move(outcome));
      // Lowered only after respond has returned, so an answer still waiting in post_main counts as
      // pending.
      --g_tasks_pending;
    };
    if (host.post_main) {
      host.post_main(std::move(answer));
    } else {
      // Without post_main the callback runs inside the task itself.
      answer();
    }
  });
  // No task exists to answer or to lower the counter, so both happen here. The result is still
  // true, as false would make ipc_handle answer a second time.
  if (!spawned) {
    respond_failed(error_outcome(std::move(spawned).error()));
    --g_tasks_pending;
  }
  return true;
}

void ipc_handle(const DispatchHost& host, Call call) {
  // Both copies are taken before the move, since `call` is given away even when ipc_dispatch
  // returns false.
  auto respond = call.respond;
  std::string name = call.name;
  if (!ipc_dispatch(host, std::move(call)))
    respond(std::unexpected(OrderedJson(fmt::format("Command {} not found", name))));
}

// Covers Task commands only; the tasks that run_send starts are counted by run_tasks_pending.
int dispatch_tasks_pending() { return g_tasks_pending.load(); }

std::optional<CallRequest> call_request_parse(std::string_view text) {
  std::optional<Json> request = json_parse(text);
  if (!request || !request->is_object()) return std::nullopt;
  auto cmd = json_raw_str_arg(*request, "cmd");
  // A request without a usable "cmd" is dropped whole, whereas a missing "id" becomes null and
  // missing "args" an empty object.
  if (!cmd) return std::nullopt;
  auto id = request->find("id");
  auto args = request->find("args");
  // "args" of another type is passed on as it is, and Args then finds no key in it. The full text
  // goes along so that an argument can later be read as it was written.
  return CallRequest{id == request->end() ? Json(nullptr) : std::move(*id), std::move(*cmd),
                     args == request->end() ? Json::object() : std::move(*args), std::string(text)};
}
