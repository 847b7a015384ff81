// The tray icon "main": tooltip "Corvane", the application's icon, and a menu of two items, "show"
// ("Open Corvane") and "quit" ("Quit").
#pragma once

#include <string_view>

#include "desktop/host/host.h"

// Builds the tray icon and its menu; kept in host.tray for the life of the process.
void tray_build(Host& host);

// Whether the desktop shows the tray icon: a status-notifier host is registered on the session bus, or an
// X11 system tray (which the icon falls back to) is there. Without either, the icon is invisible and
// hiding the window would leave no way back to it. Main thread only.
bool tray_shown();

// The tray menu handler: "show" brings the window back, "quit" ends the application with status 0, any
// other id does nothing.
void on_tray_menu_event(Host& host, std::string_view id);
