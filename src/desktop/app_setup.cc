// The setup step: everything the rest of the program shares, built once at start.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "agents/agents.h"
#include "app/app_core.h"
#include "desktop/app_setup.h"
#include "desktop/startup_task.h"
#include "gateway/arrival_journal.h"
#include "monitor/monitor_loop.h"
#include "platform/child_groups.h"
#include "platform/text.h"
#include "schedules/scheduler.h"
#include "storage/data_folder_lock.h"
#include "storage/schedules_store.h"
#include "storage/schema.h"
#include "storage/secret_origin.h"
#include "storage/sessions_store.h"
#include "storage/settings_store.h"

namespace {
constexpr const char* kDefaultServiceOrigin = "https://api.kestrova.com";
constexpr const char* kAppIdentifier = "io.kestrova.agent";
constexpr const char* kUserAgent = "KestrovaAgentDesktop/0.1.2";
constexpr long kConnectTimeoutMs = 15000;
// The records of the process groups of running commands (child_groups.h).
constexpr const char* kChildGroupsFolder = "process-groups";

// The shared clients of the service and the connector: pooled connections, only the connect phase
// bounded. Without one the program cannot talk to anything, so it stops.
HttpClient service_http_client() {
  auto client = http_client_new(HttpClientConfig{kUserAgent, kConnectTimeoutMs});
  if (!client) {
    std::fprintf(stderr, "http client: %s\n", client.error().message.c_str());
    std::exit(1);
  }
  return std::move(*client);
}

// Makes sure at least one agent exists once there is anything for it to own, and that every session and
// schedule points to an existing agent.
Result<void> agents_reconcile(AppCore& core, const AppConfig& config) {
  std::vector<Agent> agents = TRY(db_agents_list(*core.db));
  if (!agents.empty()) return db_agent_orphans_reassign(*core.db, agents.front().id);
  bool needed = TRY(sessions_count(*core.db)) > 0;
  if (!needed) needed = !TRY(db_schedules_list(*core.db)).empty();
  if (!needed) return {};
  AgentInput input{.name = "Assistant",
                   .color = "indigo",
                   .priority = {config.default_engine},
                   .permission_mode = config.permission_mode,
                   .workdir = config.default_workdir};
  TRY(agent_upsert(*core.db, core.workspace_dir, std::nullopt, input));
  return {};
}

void agent_migration(AppCore& core) {
  auto config = config_load(*core.db);
  if (!config) return;  // settings unreadable: no migration, nothing said
  secret_origins_adopt(*config);
  if (auto done = agents_reconcile(core, *config); !done)
    std::fprintf(stderr, "agent migration failed: %s\n", done.error().message.c_str());
}
}  // namespace

std::string service_base_url_from_env() {
  const char* value = std::getenv("KESTROVA_API_URL");
  std::string_view url = value && utf8_valid(value) ? std::string_view(value) : kDefaultServiceOrigin;
  return std::string(trim_trailing_slashes(url));
}

Result<std::filesystem::path> app_data_dir_resolve() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail_internal("No home directory found");
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

Result<AppCoreRef> setup_app(const std::filesystem::path& data_dir, SetupOptions options) {
  // Before anything in the folder is opened or written: a second program on it ends here, untouched.
  DataFolderLockRef folder_lock = TRY(data_folder_lock(data_dir));
  DbHandle db = TRY(db_open(data_dir));
  const std::string base_url = options.service_base_url ? *options.service_base_url : service_base_url_from_env();

  HttpClient client_a = service_http_client();
  auto core = std::make_shared<AppCore>();
  core->folder_lock = std::move(folder_lock);  // the folder stays this program's as long as its state lives
  core->app = std::move(options.host);
  core->data_dir = data_dir;
  core->workspace_dir = data_dir / "workspace";
  std::error_code ec;
  std::filesystem::create_directories(core->workspace_dir / ".claude" / "skills", ec);  // failure ignored
  core->db = std::move(db);
  core->remote = std::make_shared<RemoteClient>(base_url, std::move(client_a));
  core->connector = std::make_shared<ConnectorState>(base_url, service_http_client());
  core->arrivals = std::make_shared<ArrivalJournal>(data_dir / "chat-arrivals");

  agent_migration(*core);
  std::filesystem::remove_all(data_dir / "run", ec);  // scratch files of earlier runs; failure ignored
  // The start-up task and the scheduler loop start here, then the interrupted-tasks step, then the
  // monitor loop: tasks a previous process left running must be marked before the monitor writes rows.
  // Scheduled runs the previous process was killed in are found before the loop can start new ones.
  std::vector<Schedule> cut_runs = schedule_runs_cut_mark(*core);
  if (options.loops == BackgroundLoops::Start) {
    startup_task_start(core);
    (void)scheduler_loop_start(core);
  }
  db_tasks_mark_interrupted(*core->db);
  // Commands that a previous process left running (it was killed before it could stop them) end with
  // its runs; the commands of this process are recorded from here on.
  child_groups_kill_left(data_dir / kChildGroupsFolder);
  child_groups_folder_set(data_dir / kChildGroupsFolder);
  if (options.loops == BackgroundLoops::Start) (void)monitor_loop_start(core);
  schedule_runs_cut_notify(core, std::move(cut_runs));
  return core;
}

void setup_app_start_background(const AppCoreRef& core) {
  // The tasks a previous process left running were marked by the setup step already: the monitor may
  // write rows from the start.
  startup_task_start(core);
  (void)scheduler_loop_start(core);
  (void)monitor_loop_start(core);
}
