#!/usr/bin/env bash
# The MCP server commands through the headless harness: a local-command server that runs server-everything
# (from the test-only npm package) is saved and tried, a remote server keeps its token across a rename,
# and bad records are refused without changing what is stored.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
everything="$here/../node_modules/@modelcontextprotocol/server-everything/dist/index.js"
if [[ ! -f "$everything" ]]; then
  echo "server-everything not installed (scripts/install-deps.sh installs it); skipped"
  exit 77
fi
source "$here/../support/e2e-preamble.sh"

python3 - "$harness" "$dir" "$here" "$everything" <<'PY'
import sys
harness, data_dir, here, everything = sys.argv[1:5]
sys.path.insert(0, here)
from harness_driver import Harness, check, report

h = Harness(harness, data_dir)
args = h.call("mcp_split_args", {"line": f'"{everything}" stdio'})["ok"]
check(args == [everything, "stdio"], "arguments split: %s" % args)
local = {"name": "everything", "kind": "stdio", "url": None, "command": "node", "args": args, "enabled": True}
saved = h.call("mcp_server_save", {"server": local, "original": None, "token": None})
check(saved.get("ok", {}).get("mcpServers", [{}])[0].get("command") == "node", "local server saved: %s" % saved)
tested = h.call("mcp_server_test", {"name": "everything"})
check("echo" in tested.get("ok", []), "test lists the echo tool: %s" % tested)

remote = {"name": "docs", "kind": "http", "url": "http://127.0.0.1:9/mcp", "command": None, "args": [], "enabled": False}
check("ok" in h.call("mcp_server_save", {"server": remote, "original": None, "token": " tok "}), "remote saved")
renamed = dict(remote, name="notes")
check("ok" in h.call("mcp_server_save", {"server": renamed, "original": "docs", "token": None}), "remote renamed")
check(h.call("mcp_server_has_token", {"name": "notes"}).get("ok") is True, "the token moved with the rename")
check(h.call("mcp_server_has_token", {"name": "docs"}).get("ok") is False, "the old name has no token left")
failed = h.call("mcp_server_test", {"name": "notes"})
check(failed.get("error", {}).get("code") == "MCP_SERVER_FAILED" and failed["error"]["status"] == 502, "unreachable: %s" % failed)

dup = h.call("mcp_server_save", {"server": dict(local, name="notes"), "original": None, "token": None})
check(dup.get("error", {}).get("message") == "A server with that name already exists", "duplicate refused: %s" % dup)
bad = h.call("mcp_server_save", {"server": dict(remote, name="Bad Name!")})
check(bad.get("error", {}).get("code") == "VALIDATION_ERROR", "bad name refused")
names = [s["name"] for s in h.call("config_get")["ok"]["mcpServers"]]
check(names == ["everything", "notes"], "stored list unchanged by refusals: %s" % names)
check(h.close(30) == 0, "harness exits cleanly")
report(h.lines)
PY
echo "e2e mcp_servers: ok"
