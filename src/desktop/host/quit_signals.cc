#include "desktop/host/quit_signals.h"

#include <glib-unix.h>

#include "desktop/host/tray.h"
#include "platform/end_signals.h"

namespace {
struct SignalWatch {
  Host* host;
  int sig;
};

gboolean on_quit_signal(gpointer data) {
  const SignalWatch& watch = *static_cast<const SignalWatch*>(data);
  end_signal_note(watch.sig);
  // No back end was set up (a launch handing over to the running copy, or a start whose failure is on
  // screen): nothing of ours runs that needs ending, and no window state of this launch is kept.
  if (!watch.host->core) end_by_signal(end_signal_received());
  on_tray_menu_event(*watch.host, "quit");
  return G_SOURCE_CONTINUE;
}
}  // namespace

void quit_signals_watch(Host& host) {
  for (int sig : kEndSignals)
    g_unix_signal_add_full(G_PRIORITY_HIGH, sig, on_quit_signal, new SignalWatch{&host, sig},
                           [](gpointer data) { delete static_cast<SignalWatch*>(data); });
}
