#!/usr/bin/env bash
# Runs the real-peer tests (the MCP SDK client, Claude Code and Codex from the test-only npm package) with
# no network but loopback.
set -euo pipefail
tests_binary="$(dirname "$1")/corvane_tests"
here="$(cd "$(dirname "$0")/.." && pwd)"
if [[ ! -d "$here/node_modules/@anthropic-ai/claude-code" ]]; then
  echo "real peers not installed (scripts/install-deps.sh installs them); skipped"
  exit 77
fi
exec bash "$here/support/loopback-gtest.sh" "$tests_binary" "RealPeers.*"
