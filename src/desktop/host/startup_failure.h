// The start that fails: the reason is told in a dialog over the window, not only on stderr, so that a
// person who started Corvane from the desktop learns why it did not come (a damaged database, say).
#pragma once

#include <string_view>

#include "desktop/host/host.h"

// The error dialog: "Corvane could not start." and the reason beneath it, with a Close button.
GtkWidget* startup_failure_dialog_new(GtkWindow* parent, std::string_view product_name, std::string_view reason);
// Writes the reason to stderr, shows the dialog over the host's window and waits until it is closed.
void startup_failure_show(Host& host, std::string_view reason);
