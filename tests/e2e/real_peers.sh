#!/usr/bin/env bash
# Runs the real-peer tests (the MCP SDK client, Claude Code and Codex from the test-only npm package) with
# no network but loopback: the test binary inside a network namespace of its own, lo brought up.
set -euo pipefail
tests_binary="$(dirname "$1")/corvane_tests"
here="$(cd "$(dirname "$0")/.." && pwd)"
if [[ ! -d "$here/node_modules/@anthropic-ai/claude-code" ]]; then
  echo "real peers not installed (scripts/install-deps.sh installs them); skipped"
  exit 0
fi
if [[ $(id -u) == 0 ]]; then isolate=(unshare -n); else isolate=(unshare -rn); fi
if ! "${isolate[@]}" true 2>/dev/null; then
  echo "no network namespace available here; skipped"
  exit 0
fi
"${isolate[@]}" sh -c 'ip link set lo up && exec "$0" --gtest_filter="RealPeers.*"' "$tests_binary"
