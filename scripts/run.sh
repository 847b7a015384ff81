#!/usr/bin/env bash
# Starts the desktop program. On a machine without a display there is no window to show: it says so and
# ends without an error. A second launch brings the running copy's window back; the program says so.
set -euo pipefail
build="${1:-build}"
if [[ ! -x "$build/corvane" ]]; then
  echo "The desktop program was not built: GTK 3, WebKitGTK 4.1, Ayatana AppIndicator or libnotify is missing."
  echo "'make test' builds the back end with its tests and the headless harness without them."
  exit 0
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Corvane is built ($build/corvane), but this machine has no display to show its window on."
  echo "Run 'make run' from a desktop session to open it."
  exit 0
fi
echo "Starting Corvane ($build/corvane)"
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  # One running copy at a time needs a session bus.
  exec dbus-run-session -- "$build/corvane"
fi
exec "$build/corvane"
