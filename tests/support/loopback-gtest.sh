#!/usr/bin/env bash
# Runs the tests of a test binary that match a filter with no network but loopback (loopback-only.sh), and
# answers as ctest reads it: 77 (skipped) when no network namespace can be made or when every test that
# ran was skipped, the binary's own status otherwise.
#   loopback-gtest.sh BINARY FILTER
set -euo pipefail
binary="$1"
filter="$2"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# The output goes to a file, not a pipe: a server a test started may outlive the binary and keep it open.
bash "$(dirname "$0")/loopback-only.sh" "$binary" --gtest_filter="$filter" </dev/null >"$log" 2>&1 || status=$?
cat "$log"
if [[ $status == 0 ]] && grep -q '^\[  SKIPPED \]' "$log" && grep -q '^\[  PASSED  \] 0 tests' "$log"; then
  echo "every test was skipped"
  exit 77
fi
exit $status
