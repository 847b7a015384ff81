/*
 * A second launch leads only to showing the window; without one, no GTK call is made.
 */
#include "desktop/host/single_instance.h"

void single_instance_callback(Host& host, const std::vector<std::string>&, const std::string&) {
  show_main_window(host);
}

void show_main_window(Host& host) {
  if (!host.window) return;
  gtk_widget_show(GTK_WIDGET(host.window));
  gtk_window_deiconify(host.window);
  gtk_window_present(host.window);
}
