#include "desktop/host/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "desktop/host/app_icon.h"
#include "desktop/host/single_instance.h"

namespace {
constexpr const char* kTrayId = "main";
constexpr const char* kTooltip = "Corvane";

struct MenuItem {
  const char* id;
  const char* label;
};
constexpr MenuItem kItems[] = {{"show", "Open Corvane"}, {"quit", "Quit"}};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-item-id"));
  on_tray_menu_event(*static_cast<Host*>(data), id ? id : "");
}
}  // namespace

void tray_build(Host& host) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : kItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
    g_object_set_data(G_OBJECT(widget), "tray-item-id", const_cast<char*>(item.id));
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &host);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  const std::string icon = app_icon_file();
  AppIndicator* indicator =
      app_indicator_new(kTrayId, icon.empty() ? "" : icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, kTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  host.tray = G_OBJECT(indicator);
}

void on_tray_menu_event(Host& host, std::string_view id) {
  if (id == "show") {
    show_main_window(host);
  } else if (id == "quit") {
    g_application_quit(G_APPLICATION(host.app));
  }
}
