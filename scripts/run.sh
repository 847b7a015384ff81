#!/usr/bin/env bash
# Starts the desktop program when it is built; until the window exists, says so plainly.
set -euo pipefail
build="${1:-build}"
if [[ -x "$build/corvane" ]]; then
  exec "$build/corvane"
fi
echo "Corvane's back end, its tests and the headless harness ($build/corvane-harness) are built."
echo "The desktop window is not built yet, so there is no window to start."
