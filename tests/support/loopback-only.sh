#!/usr/bin/env bash
# Runs a command with no network but loopback: in a network namespace of its own, lo brought up. Programs
# that could reach the internet (chromium, the real Claude Code and Codex) run only this way. Exits 77
# (skipped) where no network namespace can be made.
set -euo pipefail
if [[ $(id -u) == 0 ]]; then isolate=(unshare -n); else isolate=(unshare -rn); fi
if ! "${isolate[@]}" true 2>/dev/null; then
  echo "no network namespace available here; skipped"
  exit 77
fi
exec "${isolate[@]}" sh -c 'ip link set lo up && exec "$@"' sh "$@"
