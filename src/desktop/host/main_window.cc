#include "desktop/host/main_window.h"

#include <utility>

#include "desktop/app_setup.h"
#include "desktop/host/app_icon.h"
#include "desktop/host/asset_scheme.h"
#include "desktop/host/automation.h"
#include "desktop/host/bridge.h"
#include "desktop/host/first_view.h"
#include "desktop/host/tray.h"
#include "desktop/host/window_state.h"
#include "storage/settings_store.h"

namespace {
gboolean on_delete(GtkWidget*, GdkEvent* event, gpointer data) {
  return on_window_event(*static_cast<Host*>(data), event) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  host.window = nullptr;
  host.view = nullptr;
}

bool uri_is_app_content(const Host& host, const char* uri) {
  if (!uri) return false;
  const std::string_view text(uri);
  if (host.context.dev_url) return text.starts_with(*host.context.dev_url);
  return text.starts_with(std::string(kAppOrigin) + "/");
}

// Only the application's own pages may load in the window; links elsewhere go through the opener.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const Host& host = *static_cast<Host*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri_is_app_content(host, uri) || (uri && std::string_view(uri) == "about:blank")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
    host.last_press = LastPress{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                event->time};
  return FALSE;  // the page handles the press as usual
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new page has none of the old page's callbacks.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Host*>(data)->listeners = BridgeListeners{};
}

// A web process that crashed or was killed leaves an empty window: load the interface again, which reads
// back what is still going on (live runs, approvals still waiting).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  webkit_web_view_load_uri(view, host_start_url(host).c_str());
}

WebKitWebContext* web_context_new(Host& host) {
  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = app_data_dir_resolve()) {
    const std::string base = (*dir / "webview").string();
    const std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  WebKitWebContext* context =
      data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  asset_scheme_register(host, context);
  if (host.mode == HostMode::Automation) automation_enable(host, context);
  return context;
}
}  // namespace

void main_window_view_start(Host& host) {
  if (host.view) return;
  WebKitWebContext* context = web_context_new(host);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bridge_attach(host, content);
  first_view_attach(host, content);

  host.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "is-controlled-by-automation",
                                           host.mode == HostMode::Automation, nullptr));
  g_object_ref_sink(host.view);  // held here until the window takes it
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(host.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The interface is text and a few small moving orbs: painting it on the CPU with damage tracking costs
  // less than a GL compositor, which adds tens of MiB, a slower first view and, without a GPU, whole-window
  // compositing on every animation frame.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(host.view, "decide-policy", G_CALLBACK(on_decide_policy), &host);
  g_signal_connect(host.view, "button-press-event", G_CALLBACK(on_button_press), &host);
  g_signal_connect(host.view, "load-changed", G_CALLBACK(on_load_changed), &host);
  g_signal_connect(host.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &host);
  webkit_web_view_load_uri(host.view, host_start_url(host).c_str());
}

void main_window_view_drop(Host& host) {
  if (!host.view || host.window) return;
  g_object_unref(host.view);
  host.view = nullptr;
}

void main_window_create(Host& host) {
  const WindowConfig& config = *app_context_window(host.context, kMainWindowLabel);
  main_window_view_start(host);

  GtkWidget* window = gtk_application_window_new(host.app);
  host.window = GTK_WINDOW(window);
  gtk_window_set_title(host.window, std::string(config.title).c_str());
  gtk_window_set_default_size(host.window, static_cast<gint>(config.width), static_cast<gint>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(config.min_width);
  hints.min_height = static_cast<gint>(config.min_height);
  gtk_window_set_geometry_hints(host.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(host.window, config.resizable);
  gtk_window_set_decorated(host.window, config.decorations);
  if (config.center) gtk_window_set_position(host.window, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = app_icon_pixbuf()) {
    gtk_window_set_icon(host.window, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host.view));
  g_object_unref(host.view);  // the window holds the view now
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &host);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &host);
  window_state_attach(host);

  gtk_widget_show_all(window);
  if (config.focus) gtk_window_present(host.window);
}

namespace {
// Whether closing the window hides it behind the tray instead of ending the program.
bool close_hides(Host& host) {
  if (!host.core) return false;
  auto config = config_load(*host.core->db);
  if (!config || !config->close_to_tray) return false;
  // A desktop with no tray (stock GNOME, say) would leave a hidden window no way back and no Quit.
  return tray_shown();
}

// The page's hook (ui/src/platform/leave_guard.ts), awaited: true when nothing unsaved is lost or, once the
// page's own question has been answered, when the user chose to discard. A page without the hook has
// nothing to keep.
constexpr const char* kMayCloseScript =
    "if (typeof window.__CORVANE_MAY_CLOSE__ !== 'function') return true;"
    "return (await window.__CORVANE_MAY_CLOSE__()) === true;";

void on_close_answer(GObject* view, GAsyncResult* result, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  // A question that failed (the page went away meanwhile) keeps nothing from closing.
  const bool close = !value || jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  host.close_asked = false;
  if (!close || !host.window) return;
  host.close_agreed = true;
  gtk_window_close(host.window);
}

// Closing ends the program: the page is asked first, as it asks before any move that drops typed text, and
// shows its own question when edits would be lost. The window closes at once when no page can answer (none
// yet, not the interface, its process hung), and a further close while the page stays hung closes it.
bool close_waits_for_page(Host& host) {
  if (std::exchange(host.close_agreed, false)) return false;
  const bool page_answers =
      host.view && host_page_is_local(host) && webkit_web_view_get_is_web_process_responsive(host.view);
  if (host.close_asked) return page_answers;  // the question is on screen, or the page stopped answering
  if (!page_answers) return false;
  host.close_asked = true;
  webkit_web_view_call_async_javascript_function(host.view, kMayCloseScript, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_close_answer, &host);
  return true;
}
}  // namespace

bool on_window_event(Host& host, GdkEvent* event) {
  if (!event || event->type != GDK_DELETE) return false;
  // The window as the user sees it now, before it is hidden or closed.
  window_state_capture(host);
  if (close_hides(host)) {
    if (host.window) gtk_widget_hide(GTK_WIDGET(host.window));
    window_state_save(host);  // kept even when the program is ended later without a word
    return true;
  }
  return close_waits_for_page(host);
}

std::string host_start_url(const Host& host) {
  if (host.context.dev_url) return std::string(*host.context.dev_url);
  const WindowConfig& config = *app_context_window(host.context, kMainWindowLabel);
  return std::string(kAppOrigin) + "/" + std::string(config.url);
}

bool host_page_is_local(const Host& host) {
  return host.view && uri_is_app_content(host, webkit_web_view_get_uri(host.view));
}
