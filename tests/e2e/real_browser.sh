#!/usr/bin/env bash
# Runs the tests that drive Debian's real chromium with no network but loopback: the test binary inside a
# network namespace of its own, lo brought up (chromium would otherwise try to reach the internet).
set -euo pipefail
tests_binary="$(dirname "$1")/corvane_tests"
if [[ ! -x /usr/bin/chromium ]]; then
  echo "chromium is not installed (scripts/install-deps.sh installs it); skipped"
  exit 0
fi
if [[ $(id -u) == 0 ]]; then isolate=(unshare -n); else isolate=(unshare -rn); fi
if ! "${isolate[@]}" true 2>/dev/null; then
  echo "no network namespace available here; skipped"
  exit 0
fi
"${isolate[@]}" sh -c 'ip link set lo up && exec "$0" --gtest_filter="RealBrowser.*"' "$tests_binary"
here="$(cd "$(dirname "$0")" && pwd)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"${isolate[@]}" sh -c 'ip link set lo up && exec python3 "$0" "$1" "$2" "$3"' "$here/browser_media.py" "$1" "$dir" "$here"
