// The window-state facility: restores the window's saved size, position, maximized, decorations and full
// screen state when it is created, follows its changes while it is on screen, and saves them to
// ".window-state.json" when it is closed to the tray and when the application exits: what is saved is the
// window as the user last saw it, never the hidden one. A first window, and one saved on a larger screen,
// fits the work area of the screen it opens on. A saved position that is off every screen is dropped (the
// window is centred), and a saved hidden state never hides the window at start.
#pragma once

#include "desktop/host/host.h"

// Where the file lives: the application data folder.
std::filesystem::path window_state_path();

// Restores the saved state over the configured one (before the window is shown) and follows the window.
void window_state_attach(Host& host);
// Takes the window's current state into host.window_state while it is on screen; a hidden window keeps the
// state it had when it was last seen.
void window_state_capture(Host& host);
// Writes the last known state of "main" (flags: which kinds to write). A failure is ignored.
void window_state_save(Host& host, unsigned flags = kStateAll);
// Applies the saved state of "main" to the live window (flags: which kinds to apply).
void window_state_restore(Host& host, unsigned flags = kStateAll);
