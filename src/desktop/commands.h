// The bodies of the application commands, one function per command name. The dispatcher reads "core"
// before calling a body that takes it; a body reads its own JSON arguments through Args.
#pragma once

#include "desktop/command_args.h"
#include "storage/app_config.h"

// The rows of a list command, each written as its JSON record; the database error instead.
template <class T, class Write>
Outcome list_outcome(Result<std::vector<T>> rows, Write write) {
  if (!rows) return error_outcome(std::move(rows).error());
  OrderedJson list = OrderedJson::array();
  for (const T& row : *rows) list.push_back(write(row));
  return list;
}

// A command that answers null on success, whatever its step gives back.
template <class T>
Outcome null_outcome(Result<T> result) {
  if (!result) return error_outcome(std::move(result).error());
  return OrderedJson(nullptr);
}

// Settings, secrets and application information.
// The settings document as config_get answers it, or the error of loading or saving it.
Outcome config_respond(Result<AppConfig> config);
Outcome cmd_app_info(const Args& args);
// The six answers the interface's first screen is drawn from, in one: {info, config, sessions, running,
// secrets, agents}.
Outcome cmd_app_boot(const Args& args);
Outcome cmd_config_get(const Args& args);
Outcome cmd_config_set(const Args& args);
Outcome cmd_secret_status(const Args& args);
Outcome cmd_secret_set(const Args& args);
Outcome cmd_secret_delete(const Args& args);

// Sessions.
Outcome cmd_sessions_list(const Args& args);
Outcome cmd_session_create(const Args& args);
Outcome cmd_session_update(const Args& args);
Outcome cmd_session_delete(const Args& args);
Outcome cmd_session_messages(const Args& args);
Outcome cmd_session_search(const Args& args);

// Runs and approvals.
Outcome cmd_run_send(const Args& args);
Outcome cmd_run_cancel(const Args& args);
Outcome cmd_run_list(const Args& args);
Outcome cmd_approval_list(const Args& args);
Outcome cmd_approval_answer(const Args& args);
// Run tasks that run_send started and that have not ended yet.
int run_tasks_pending();

// Agents and their document folders.
Outcome cmd_agents_list(const Args& args);
Outcome cmd_agent_save(const Args& args);
Outcome cmd_agent_delete(const Args& args);
Outcome cmd_agent_reorder(const Args& args);
Outcome cmd_agent_docs(const Args& args);
Outcome cmd_agent_docs_add(const Args& args);
Outcome cmd_agent_doc_remove(const Args& args);
Outcome cmd_agent_open_folder(const Args& args);

// Memories.
Outcome cmd_memories_list(const Args& args);
Outcome cmd_memory_save(const Args& args);
Outcome cmd_memory_delete(const Args& args);

// Schedules and the task monitor.
Outcome cmd_schedules_list(const Args& args);
Outcome cmd_schedule_save(const Args& args);
Outcome cmd_schedule_delete(const Args& args);
Outcome cmd_schedule_run_now(const Args& args);
Outcome cmd_monitor_timeline(const Args& args);
Outcome cmd_monitor_task(const Args& args);

// Skills.
Outcome cmd_skills_list(const Args& args);
Outcome cmd_skill_get(const Args& args);
Outcome cmd_skill_save(const Args& args);
Outcome cmd_skill_delete(const Args& args);

// The account, the connector and the skills gallery (account_commands.cc).
Outcome cmd_auth_restore(const Args& args);
Outcome cmd_auth_login(const Args& args);
Outcome cmd_auth_logout(const Args& args);
Outcome cmd_account_summary(const Args& args);
Outcome cmd_auth_provider_login(const Args& args);
Outcome cmd_auth_provider_cancel(const Args& args);
Outcome cmd_connector_status(const Args& args);
Outcome cmd_connector_connect(const Args& args);
Outcome cmd_connector_cancel(const Args& args);
Outcome cmd_connector_disconnect(const Args& args);

// The hosted cloud instance (cloud_commands.cc).
Outcome cmd_cloud_status(const Args& args);
Outcome cmd_cloud_checkout(const Args& args);
Outcome cmd_cloud_portal(const Args& args);
Outcome cmd_cloud_move(const Args& args);
Outcome cmd_cloud_power(const Args& args);
Outcome cmd_cloud_logs(const Args& args);
Outcome cmd_cloud_set_bot(const Args& args);
Outcome cmd_cloud_request_export(const Args& args);
Outcome cmd_cloud_pull_back(const Args& args);
Outcome cmd_cloud_save_export(const Args& args);
Outcome cmd_gallery_skills(const Args& args);
Outcome cmd_gallery_skill(const Args& args);

// engine_commands.cc
Outcome cmd_engines_status(const Args& args);
Outcome cmd_provider_models(const Args& args);
Outcome cmd_cli_setup(const Args& args);
Outcome cmd_cli_setup_input(const Args& args);
Outcome cmd_cli_setup_cancel(const Args& args);

// mcp_commands.cc: the user's MCP server list and its tokens.
Outcome cmd_mcp_server_save(const Args& args);
Outcome cmd_mcp_server_delete(const Args& args);
Outcome cmd_mcp_server_has_token(const Args& args);
Outcome cmd_mcp_server_test(const Args& args);
Outcome cmd_mcp_split_args(const Args& args);
// The arguments of a stdio server's command line: split at white space outside double quotes, quotes
// removed, no escape character; "" is one empty argument.
std::vector<std::string> mcp_split_args(std::string_view line);
