// The end signals (platform/end_signals.h) in the desktop program: each is watched on the GTK main loop
// and ends the program by the tray's Quit, so that the window's state is saved and the exit clean-up runs
// exactly as on a Quit; `run` then ends the process by the signal.
#pragma once

#include "desktop/host/host.h"

// Watches SIGTERM, SIGHUP and SIGINT from now on. A signal that comes before the loop runs is acted on
// as soon as it does; one that comes while the program ends changes nothing.
void quit_signals_watch(Host& host);
