// The window "main": a resizable native window of the configured size, minimum size, title and icon,
// holding the web view that shows the interface. The web view reaches only the application's own pages:
// any other navigation and every new-window request are refused.
#pragma once

#include "desktop/host/host.h"

// Makes the window's web view and starts loading the interface into it, before the window exists: the web
// view's processes start while the application registers and sets up its back end. Once.
void main_window_view_start(Host& host);
// Lets go of a view started for a launch that hands its command line to a copy already running.
void main_window_view_drop(Host& host);

// Creates the window around the web view (main_window_view_start, if it has not run), restores the saved
// window state over the configured values and shows the window.
void main_window_create(Host& host);

// The close request of the window: with the setting closeToTray on (the default) the window hides and
// the application goes on in the tray; otherwise, or when the desktop shows no tray, or when the settings
// cannot be read, or before the back end exists, closing ends the program, and the page is asked first:
// with unsaved edits it shows its own question ("Discard unsaved changes?"), and the window closes once the
// user chose to discard (a page that cannot answer lets it close at once). Answers true when the close was
// prevented or waits.
bool on_window_event(Host& host, GdkEvent* event);
