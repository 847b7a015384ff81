#!/usr/bin/env bash
# Runs a command with its own session bus and a virtual display, in fresh user folders, so that tests of
# the desktop host neither need nor touch the desktop of whoever runs them. Exits 77 (skipped) when the
# virtual display is not installed. CORVANE_SCREEN sets the display's size and depth (1600x1000x24 unless
# given).
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "xvfb-run or dbus-run-session is missing: skipped"
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
# An empty HOME: the program and the shells it starts read no login profile of the machine.
export HOME="$home"
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 ${CORVANE_SCREEN:-1600x1000x24}" "$@"
