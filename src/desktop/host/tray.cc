/*
 * Puts an indicator with a two-item menu on the desktop, and separately answers whether anything
 * is there to draw it. tray_build loads the indicator library at run time, builds the menu from
 * kItems and leaves the indicator in host.tray; if loading fails it logs the reason and leaves
 * host.tray untouched. A click goes from GTK's activate signal to on_item_activate, which reads
 * the id kept on the widget and passes it to on_tray_menu_event. tray_shown asks the session bus
 * first and the X server only when the bus gives no host.
 */
#include "desktop/host/tray.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <string>

#include "desktop/host/app_icon.h"
#include "desktop/host/single_instance.h"
#include "platform/shared_library.h"

namespace {
constexpr const char* kTrayId = "main";
constexpr const char* kTooltip = "Corvane";

struct MenuItem {
  const char* id;
  const char* label;
};
constexpr MenuItem kItems[] = {{"show", "Open Corvane"}, {"quit", "Quit"}};

// A status-notifier host has registered with the watcher on the session bus. No watcher, no answer within
// half a second, or a watcher without a host all mean no.
bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // The call consumes the floating parameters, so only the reply has to be freed. NO_AUTO_START
  // keeps the question itself from launching a watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  // Get wraps the property in a variant. Unpacking it yields a new reference, so value and reply
  // are each released.
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// An X11 system tray owns the screen's tray selection.
bool x11_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  // The X11 calls below are valid only on an X11 display; on Wayland the answer is no.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // The selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-item-id"));
  on_tray_menu_event(*static_cast<Host*>(data), id ? id : "");
}

// The indicator library and the ones it brings (dbusmenu, ido) are loaded with the tray, after the first
// view, not with the program.
struct IndicatorLibrary {
  // decltype only reads the header's declaration, so the pointer has the right signature without
  // the program linking to the symbol.
  decltype(&app_indicator_new) indicator_new;
  decltype(&app_indicator_set_title) set_title;
  decltype(&app_indicator_set_menu) set_menu;
  decltype(&app_indicator_set_status) set_status;
};

// Either all four pointers are resolved or an error comes back, so a caller never sees a
// half-filled table.
Result<IndicatorLibrary> indicator_library() {
  SharedLibrary library = TRY(SharedLibrary::open("libayatana-appindicator3.so.1"));
  IndicatorLibrary lib{};
  if (!library.resolve(lib.indicator_new, "app_indicator_new") ||
      !library.resolve(lib.set_title, "app_indicator_set_title") ||
      !library.resolve(lib.set_menu, "app_indicator_set_menu") ||
      !library.resolve(lib.set_status, "app_indicator_set_status"))
    return fail_internal(library.error_text());
  return lib;
}
}  // namespace

void tray_build(Host& host) {
  const Result<IndicatorLibrary> lib = indicator_library();
  if (!lib) {
    std::fprintf(stderr, "No tray icon: %s\n", lib.error().message.c_str());
    return;
  }
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : kItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
    // The widget stores the bare pointer, with no copy, so the ids must outlive the menu; the
    // literals in kItems do.
    g_object_set_data(G_OBJECT(widget), "tray-item-id", const_cast<char*>(item.id));
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &host);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // GTK 3 menu items start hidden and would be missing from the menu without this.
  gtk_widget_show_all(menu);

  const std::string icon = app_icon_file();
  AppIndicator* indicator =
      lib->indicator_new(kTrayId, icon.empty() ? "" : icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  lib->set_title(indicator, kTooltip);
  lib->set_menu(indicator, GTK_MENU(menu));
  // An indicator starts passive, which hides it, so it is activated last, once title and menu are
  // in place.
  lib->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  host.tray = G_OBJECT(indicator);
}

bool tray_shown() { return status_notifier_host_registered() || x11_system_tray_present(); }

void on_tray_menu_event(Host& host, std::string_view id) {
  if (id == "show") {
    show_main_window(host);
  } else if (id == "quit") {
    g_application_quit(G_APPLICATION(host.app));
  }
}
