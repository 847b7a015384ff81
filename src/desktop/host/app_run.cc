#include "desktop/host/app_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/content_policy.h"
#include "assets/page_scripts.h"
#include "desktop/app_exit.h"
#include "desktop/app_setup.h"
#include "desktop/host/asset_scheme.h"
#include "desktop/host/bridge.h"
#include "desktop/host/caret_blink.h"
#include "desktop/host/desktop_notify.h"
#include "desktop/host/main_window.h"
#include "desktop/host/quit_signals.h"
#include "desktop/host/single_instance.h"
#include "desktop/host/startup_failure.h"
#include "desktop/host/tray.h"
#include "desktop/host/window_state.h"
#include "platform/broken_pipe.h"
#include "platform/end_signals.h"
#include "platform/task.h"
#include "storage/schema.h"
#include "storage/secret_store.h"

namespace {
// The longest the start-up work that can wait waits for the interface's first view.
constexpr guint kDeferredStartLimitS = 3;

EmbeddedUiAssets assemble_assets() {
  EmbeddedUiAssets assets = embedded_ui_assets();
  assets.global_script_hashes = {script_hash(page_bridge_script())};
  return assets;
}

// The plugins' own set-up, in their order, before anything else of the running copy.
void on_startup(GApplication*, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  desktop_notify_prepare(host.context.product_name);
}

gint on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  if (!host.core && !host.window) {
    app_first_start(host);
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  single_instance_callback(host, args, cwd ? cwd : "");
  return 0;
}

void on_shutdown(GApplication*, gpointer data) { on_app_exit(*static_cast<Host*>(data)); }
}  // namespace

void host_post_main(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

// A damaged database found after the start: told as at a failed start, and the program ends without
// recording a clean end, so that the next start checks the file before it writes to it.
static void database_damaged(Host& host, const std::string& reason) {
  if (host.database_damaged) return;
  host.database_damaged = true;
  startup_failure_show(host, reason);
  g_application_quit(G_APPLICATION(host.app));
}

// The damage check that the database's open left for later (after a clean end): it reads the whole file
// on a thread of its own through a connection of its own, while the window is used.
static void damage_check_start(Host& host) {
  if (!db_damage_check_owed(*host.core->db)) return;
  Host* const target = &host;  // the host lives until the process ends
  auto check = [target, file = host.core->data_dir / "agent.db"] {
    auto checked = db_damage_check_file(file);
    if (!checked) host_post_main([target, reason = checked.error().message] { database_damaged(*target, reason); });
  };
  if (!task_spawn("damage-check", check)) check();
}

// The start-up work that can wait: the tray icon, the start-up task (local MCP server, sign-in restore,
// bots), the scheduler, the monitor and the damage check owed. Once.
static void start_deferred(Host& host) {
  if (host.deferred_started || !host.core) return;
  host.deferred_started = true;
  tray_build(host);
  setup_app_start_background(host.core);
  damage_check_start(host);
}

namespace {
// The back end set up (on its own thread) is taken over on the main thread: the page waiting for it is
// answered, and the work that waits for the first view is armed.
void core_ready(Host& host, Result<AppCoreRef> core) {
  if (!core) {
    startup_failure_show(host, core.error().message);
    std::exit(1);
  }
  host.core = *core;
  db_window_thread_set(*host.core->db);  // the window's commands run here
  host.dispatch = DispatchHost{host.core, host_post_main};
  asset_scheme_core_ready(host);
  // The rest waits until the interface is drawn, or at the latest a few seconds (a page that never draws,
  // a window that is not shown), so that the tray and the bots always come.
  host.on_first_view = [&host] {
    g_idle_add_full(G_PRIORITY_LOW, +[](gpointer data) -> gboolean {
      start_deferred(*static_cast<Host*>(data));
      return G_SOURCE_REMOVE;
    }, &host, nullptr);
  };
  g_timeout_add_seconds(kDeferredStartLimitS, +[](gpointer data) -> gboolean {
    start_deferred(*static_cast<Host*>(data));
    return G_SOURCE_REMOVE;
  }, &host);
}
}  // namespace

void app_first_start(Host& host) {
  // The window's page loads (in its own process) while the back end is set up; the page itself is
  // answered once the back end is there. The set-up (the data folder's lock, the database's open and
  // schema, the clients) runs on a thread of its own: the web view's processes start through the main
  // loop, which would otherwise wait for it.
  main_window_create(host);
  // Held for the rest of the process, as the window's settings are.
  static CaretBlinkTimeout* const caret_blink = new CaretBlinkTimeout(gtk_settings_get_default());
  (void)caret_blink;
  Host* const target = &host;  // the host lives until the process ends
  auto finished = std::make_shared<std::promise<void>>();
  host.setup_finished = finished->get_future().share();
  auto set_up = [target, finished, options = SetupOptions{bridge_app_host(host), std::nullopt}]() mutable {
    options.loops = BackgroundLoops::Later;
    auto data_dir = app_data_dir_resolve();
    Result<AppCoreRef> core = data_dir ? setup_app(*data_dir, std::move(options))
                                       : Result<AppCoreRef>(std::unexpected(data_dir.error()));
    host_post_main([target, core = std::move(core)]() mutable { core_ready(*target, std::move(core)); });
    finished->set_value();
  };
  if (!task_spawn("setup", set_up)) set_up();
}

void on_app_exit(Host& host) {
  // A window closed while the back end was still being set up: the setup's thread finishes with the
  // database before the process ends under it.
  if (host.setup_finished.valid()) host.setup_finished.wait();
  window_state_save(host);
  if (host.core) host.core->background.cancel();  // the scheduler and monitor loops stop at once
  app_exit_cleanup();
  // The next start may leave the database's full check until its window is drawn.
  if (host.core && !host.database_damaged) (void)db_clean_end_record(*host.core->db, host.core->data_dir);
}

int run(int argc, char** argv) {
  // Before any thread starts: a peer that drops a connection (a mail server closing an idle session, a
  // chat platform, a child that exits early) fails that write instead of ending the program.
  broken_pipe_signal_ignore();
  // The host lives until the process ends: GTK may call into it up to the last moment.
  static Host* const instance = new Host;
  Host& host = *instance;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") host.mode = HostMode::Automation;
    if (arg == "--report-first-view") host.report_first_view = true;
  }
  // A window driven by tests keeps its secrets in a keyring of its own, never the user's. Joined before
  // any thread starts, so that every thread of the program sees it.
  if (host.mode == HostMode::Automation && !secret_store_use_private_keyring()) {
    std::fprintf(stderr, "Corvane could not make a private keyring for automation.\n");
    return 1;
  }
  // A logout, a task manager's "End", a closed terminal: a Quit, from here on (GLib's watch starts a thread
  // of its own, so after the keyring).
  quit_signals_watch(host);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Corvane needs a graphical desktop session, and no display was found.\n");
    return 1;
  }
  host.context = app_context_generate(assemble_assets());

  // The web view's processes take the longest part of the start: they start now, while the application
  // registers and sets up. A launch that turns out to hand its command line to a running copy lets its
  // view go unused.
  main_window_view_start(host);

  const std::string identifier(host.context.identifier);
  host.app = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(host.app, "startup", G_CALLBACK(on_startup), &host);
  g_signal_connect(host.app, "command-line", G_CALLBACK(on_command_line), &host);
  g_signal_connect(host.app, "shutdown", G_CALLBACK(on_shutdown), &host);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(host.app), nullptr, &error)) {
    std::fprintf(stderr, "error while running Corvane: %s\n", error ? error->message : "registration failed");
    g_clear_error(&error);
    return 101;
  }
  // A copy already runs: this launch hands it the command line, which brings its window back, and ends.
  if (g_application_get_is_remote(G_APPLICATION(host.app))) {
    main_window_view_drop(host);
    std::printf("Corvane is already running: its window is shown again.\n");
    std::fflush(stdout);
  }
  const int status = g_application_run(G_APPLICATION(host.app), argc, argv);
  if (host.database_damaged) return 1;
  if (const int sig = end_signal_received()) end_by_signal(sig);
  return status;
}
