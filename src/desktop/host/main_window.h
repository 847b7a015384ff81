// The window "main": a resizable native window of the configured size, minimum size, title and icon,
// holding the web view that shows the interface. The web view reaches only the application's own pages:
// any other navigation and every new-window request are refused.
#pragma once

#include "desktop/host/host.h"

// Creates the window and its web view, restores the saved window state over the configured values,
// starts loading the interface and shows the window.
void main_window_create(Host& host);

// The close request of the window: with the setting closeToTray on (the default) the window hides and
// the application goes on in the tray; otherwise, or when the desktop shows no tray, or when the settings
// cannot be read, or before the back end exists, the window closes. Answers true when the close was prevented.
bool on_window_event(Host& host, GdkEvent* event);
