#include "desktop/host/window_state.h"

#include <vector>

#include "desktop/app_setup.h"

namespace {
std::vector<ScreenRect> monitors_of(GtkWindow* window) {
  std::vector<ScreenRect> out;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back(ScreenRect{r.x, r.y, r.width, r.height});
  }
  return out;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  window_state_capture(*static_cast<Host*>(data));
  return FALSE;
}

gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  host.window_state.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  host.window_state.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}
}  // namespace

std::filesystem::path window_state_path() {
  auto dir = app_data_dir_resolve();
  return dir ? *dir / kWindowStateFileName : std::filesystem::path();
}

void window_state_capture(Host& host) {
  if (!host.window) return;
  WindowState& s = host.window_state;
  // The restore size is the one of the normal window, not of the maximized or full-screen one.
  if (!s.maximized && !s.fullscreen) {
    gtk_window_get_size(host.window, &s.width, &s.height);
    gtk_window_get_position(host.window, &s.x, &s.y);
  }
  s.visible = gtk_widget_get_visible(GTK_WIDGET(host.window));
  s.decorated = gtk_window_get_decorated(host.window);
  host.window_state_known = true;
}

void window_state_restore(Host& host, unsigned flags) {
  if (!host.window || host.window_state_file.empty()) return;
  auto saved = window_state_read(host.window_state_file);
  auto it = saved.find(std::string(kMainWindowLabel));
  if (it == saved.end()) return;
  const WindowState& s = it->second;
  const WindowConfig& config = *app_context_window(host.context, kMainWindowLabel);
  if (flags & kStateSize)
    gtk_window_resize(host.window, std::max(s.width, static_cast<int>(config.min_width)),
                      std::max(s.height, static_cast<int>(config.min_height)));
  if (flags & kStatePosition) {
    const std::vector<ScreenRect> monitors = monitors_of(host.window);
    if (auto place = window_state_placement(s, monitors)) {
      gtk_window_set_position(host.window, GTK_WIN_POS_NONE);
      gtk_window_move(host.window, place->x, place->y);
    }
  }
  if (flags & kStateDecorations) gtk_window_set_decorated(host.window, s.decorated);
  if ((flags & kStateMaximized) && s.maximized) gtk_window_maximize(host.window);
  if ((flags & kStateFullscreen) && s.fullscreen) gtk_window_fullscreen(host.window);
  // A window saved hidden (closed to the tray) still opens: hiding it at start would lose it.
  if ((flags & kStateVisible) && s.visible && gtk_widget_get_realized(GTK_WIDGET(host.window)))
    gtk_widget_show(GTK_WIDGET(host.window));
}

void window_state_attach(Host& host) {
  host.window_state_file = window_state_path();
  window_state_restore(host);
  g_signal_connect(host.window, "configure-event", G_CALLBACK(on_configure), &host);
  g_signal_connect(host.window, "window-state-event", G_CALLBACK(on_state_event), &host);
}

void window_state_save(Host& host, unsigned flags) {
  window_state_capture(host);
  if (!host.window_state_known || host.window_state_file.empty()) return;
  auto states = window_state_read(host.window_state_file);
  WindowState& out = states[std::string(kMainWindowLabel)];
  const WindowState& now = host.window_state;
  if (flags & kStateSize) out.width = now.width, out.height = now.height;
  if (flags & kStatePosition) out.x = now.x, out.y = now.y;
  if (flags & kStateMaximized) out.maximized = now.maximized;
  if (flags & kStateVisible) out.visible = now.visible;
  if (flags & kStateDecorations) out.decorated = now.decorated;
  if (flags & kStateFullscreen) out.fullscreen = now.fullscreen;
  if (out.width <= 0 || out.height <= 0) return;
  (void)window_state_write(host.window_state_file, states);  // a failure to save is ignored
}
