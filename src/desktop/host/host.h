// The desktop host's one state record: the application context, the GTK application, the window "main"
// with its web view, the back end once the setup step has built it, and the page's event subscriptions.
//
// One Host exists per process and lives until it ends. Every field is used on the GTK main thread only;
// other threads reach it through `host_post_main`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets/app_identity.h"
#include "desktop/bridge_listeners.h"
#include "desktop/dispatcher.h"
#include "desktop/window_state_file.h"

// The scheme the embedded interface is served under, and the window's own origin.
inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAppOrigin = "corvane://localhost";

enum class HostMode { Normal, Automation };

// The last primary-button press on the web view: a window drag starts from it.
struct LastPress {
  guint button = 0;
  gint root_x = 0;
  gint root_y = 0;
  guint32 time = 0;
};

struct Host {
  AppContext context;
  HostMode mode = HostMode::Normal;
  bool report_first_view = false;  // print when the interface has drawn its first view (benchmarks)
  // Runs once when the interface has drawn its first view (first_view.h), then is cleared.
  std::function<void()> on_first_view;
  bool deferred_started = false;  // the start-up work that waits for the first view has been started
  bool database_damaged = false;  // the later damage check found the database damaged: the program ends

  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;  // "main"; null before it is created and after it is destroyed
  WebKitWebView* view = nullptr;
  GObject* tray = nullptr;

  AppCoreRef core;  // null until the setup step has registered it
  // Ready once the setup step's thread is done with the data folder (app_run.h); the exit waits for it.
  std::shared_future<void> setup_finished;
  DispatchHost dispatch;
  // Requests for the page that came before the back end was set up, answered once it is (asset_scheme.h).
  std::vector<WebKitURISchemeRequest*> pages_waiting;
  BridgeListeners listeners;
  LastPress last_press;
  // A close that would end the program waits for the page's answer (main_window.h): asked and not yet
  // answered; agreed, for the close that follows the answer.
  bool close_asked = false;
  bool close_agreed = false;

  std::filesystem::path window_state_file;
  WindowState window_state;  // the window's state as last seen, saved at exit
  bool window_state_known = false;
};

// Runs fn on the main thread: at once when called there, else queued on the main loop. Any thread.
void host_post_main(std::function<void()> fn);

// The window's page address: the development server when the build names one, else the embedded page.
std::string host_start_url(const Host& host);
// True when the web view shows the application's own content.
bool host_page_is_local(const Host& host);
