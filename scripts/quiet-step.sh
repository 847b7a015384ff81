#!/usr/bin/env bash
# Runs one phase of `make run` as one line: says what it does, keeps the command's own output in a log, and
# shows that log only when the command fails (with its status).
#   quiet-step.sh LOG "what it does" COMMAND [ARG...]
set -uo pipefail
log="$1"
what="$2"
shift 2
mkdir -p "$(dirname "$log")"
echo "$what"
if "$@" >"$log" 2>&1; then
  exit 0
else
  status=$?
  cat "$log" >&2
  echo "failed (status $status): $what; the output above is kept in $log" >&2
  exit "$status"
fi
