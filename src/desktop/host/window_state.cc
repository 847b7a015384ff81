#include "desktop/host/window_state.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "desktop/app_setup.h"

namespace {
constexpr GdkWindowState kNotNormal =
    GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);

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

ScreenRect work_area(GdkMonitor* monitor) {
  if (!monitor) return {};
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return ScreenRect{r.x, r.y, r.width, r.height};
}

// The work area of the screen a window placed at (x, y) shows on.
ScreenRect work_area_at(GtkWindow* window, int x, int y) {
  return work_area(gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window)), x, y));
}

// The work area of the screen a centred window opens on: the one under the pointer, as GTK centres it.
ScreenRect work_area_centred(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return work_area(gdk_display_get_primary_monitor(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return work_area_at(window, x, y);
}

WindowSize minimum_size(Host& host) {
  const WindowConfig& config = *app_context_window(host.context, kMainWindowLabel);
  return {static_cast<int>(config.min_width), static_cast<int>(config.min_height)};
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  window_state_capture(*static_cast<Host*>(data));
  return FALSE;
}

// A hidden window comes back where the user last saw it, not centred again.
void on_hide(GtkWidget*, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  const WindowState& s = host.window_state;
  if (!host.window || !host.window_state_known || s.maximized || s.fullscreen) return;
  gtk_window_set_position(host.window, GTK_WIN_POS_NONE);
  gtk_window_move(host.window, s.x, s.y);
}

gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // A window being hidden may lose its maximized or full-screen mark on the way: it is not the user's doing.
  if (event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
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
  GtkWidget* widget = GTK_WIDGET(host.window);
  // Only a window on screen tells how the user sees it: a hidden one answers its default size and no place,
  // and the state kept is the one from before it was hidden.
  if (!gtk_widget_get_mapped(widget)) return;
  WindowState& s = host.window_state;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  // The restore size is the one of the normal window, not of the maximized or full-screen one.
  if (!(state & kNotNormal) && !s.maximized && !s.fullscreen) {
    gtk_window_get_size(host.window, &s.width, &s.height);
    gtk_window_get_position(host.window, &s.x, &s.y);
  }
  s.visible = true;
  s.decorated = gtk_window_get_decorated(host.window);
  host.window_state_known = true;
}

void window_state_restore(Host& host, unsigned flags) {
  if (!host.window || host.window_state_file.empty()) return;
  auto saved = window_state_read(host.window_state_file);
  auto it = saved.find(std::string(kMainWindowLabel));
  if (it == saved.end()) return;
  const WindowState& s = it->second;
  std::optional<ScreenRect> place;
  if (flags & kStatePosition) place = window_state_placement(s, monitors_of(host.window));
  if (flags & kStateSize) {
    // A window saved on a larger screen than the one it comes back on is made to fit that one.
    const ScreenRect area = place ? work_area_at(host.window, place->x + std::min(s.width, 32) / 2, place->y)
                                  : work_area_centred(host.window);
    const WindowSize size = window_state_fit({s.width, s.height}, minimum_size(host), area);
    gtk_window_resize(host.window, size.width, size.height);
    // Kept as the restore size too: a window that stays maximized until the end has no other.
    host.window_state.width = size.width, host.window_state.height = size.height;
  }
  if (place) {
    gtk_window_set_position(host.window, GTK_WIN_POS_NONE);
    gtk_window_move(host.window, place->x, place->y);
    host.window_state.x = place->x, host.window_state.y = place->y;
  }
  if (flags & kStateDecorations) gtk_window_set_decorated(host.window, s.decorated);
  if ((flags & kStateMaximized) && s.maximized) gtk_window_maximize(host.window);
  if ((flags & kStateFullscreen) && s.fullscreen) gtk_window_fullscreen(host.window);
  // A window saved hidden (closed to the tray) still opens: hiding it at start would lose it.
  if ((flags & kStateVisible) && s.visible && gtk_widget_get_realized(GTK_WIDGET(host.window)))
    gtk_widget_show(GTK_WIDGET(host.window));
}

void window_state_attach(Host& host) {
  // A first window fits the screen it opens on, a small laptop's included; a saved size comes over it.
  gint width = 0, height = 0;
  gtk_window_get_default_size(host.window, &width, &height);
  const WindowSize first = window_state_fit({width, height}, minimum_size(host), work_area_centred(host.window));
  gtk_window_set_default_size(host.window, first.width, first.height);
  host.window_state_file = window_state_path();
  window_state_restore(host);
  g_signal_connect(host.window, "configure-event", G_CALLBACK(on_configure), &host);
  g_signal_connect(host.window, "window-state-event", G_CALLBACK(on_state_event), &host);
  g_signal_connect(host.window, "hide", G_CALLBACK(on_hide), &host);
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
