#!/usr/bin/env bash
# Runs the tests that drive Debian's real chromium with no network but loopback (chromium would otherwise
# try to reach the internet): the browser tests of the test binary, then the harness's end-to-end run.
set -euo pipefail
tests_binary="$(dirname "$1")/corvane_tests"
if [[ ! -x /usr/bin/chromium ]]; then
  echo "chromium is not installed (scripts/install-deps.sh installs it); skipped"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
isolated=(bash "$here/../support/loopback-only.sh")
bash "$here/../support/loopback-gtest.sh" "$tests_binary" "RealBrowser.*"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"${isolated[@]}" python3 "$here/browser_media.py" "$1" "$dir" "$here"
