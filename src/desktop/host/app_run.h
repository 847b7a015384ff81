// The program's entry: builds the application context with the embedded interface files, registers the
// single-instance name on the session bus (a second launch hands over and ends here), creates the window
// "main", runs the setup step, builds the tray, and hands the main thread to the GTK main loop until the
// application exits.
//
//   corvane [--automation] [--report-first-view]
#pragma once

#include "desktop/host/host.h"

// Runs the application; answers the process's exit status.
int run(int argc, char** argv);

// The first start of the running copy: the window, then the setup step, then the tray. A failing setup
// step writes "Failed to setup app: {}" to stderr, tells the reason in a dialog, and ends the process once
// the dialog is closed.
void app_first_start(Host& host);

// The final exit: saves the window state, then the back end's exit clean-up. Never waits.
void on_app_exit(Host& host);
