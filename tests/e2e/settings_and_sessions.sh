#!/usr/bin/env bash
# Drives the headless harness through the settings, secret and session commands, starting from a
# database of an older version that has a conversation but no agents yet.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

python3 - "$dir/agent.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, engine TEXT NOT NULL, model TEXT,
  workdir TEXT, origin TEXT NOT NULL DEFAULT 'desktop', origin_key TEXT, external_id TEXT,
  permission_mode TEXT NOT NULL DEFAULT 'acceptEdits', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, role TEXT NOT NULL,
  content TEXT NOT NULL, payload TEXT, created_at INTEGER NOT NULL);
CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='id');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content); END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content); END;
INSERT INTO sessions VALUES ('s-old', 'Old talk', 'claude-code', NULL, NULL, 'desktop', NULL, NULL,
  'acceptEdits', 1000, 1000);
INSERT INTO messages(session_id, role, content, payload, created_at) VALUES
  ('s-old', 'user', 'please plan a trip to the northern lakes', NULL, 1001),
  ('s-old', 'assistant', 'the lakes are lovely in spring', '{"blocks":[{"t":"text","text":"x"}]}', 1002);
""")
db.commit()
PY

"$harness" --data-dir "$dir" > "$dir/out.jsonl" <<'IN'
{"id": 1, "cmd": "config_set", "args": {"config": {"closeToTray": false, "permissionMode": "bogus"}}}
{"id": 2, "cmd": "config_get"}
{"id": 3, "cmd": "config_set"}
{"id": 4, "cmd": "secret_set", "args": {"name": "anthropic-api-key", "value": "  sk-test-value \n"}}
{"id": 5, "cmd": "secret_set", "args": {"name": "refresh-token", "value": "x"}}
{"id": 6, "cmd": "secret_status"}
{"id": 7, "cmd": "secret_delete", "args": {"name": "anthropic-api-key"}}
{"id": 8, "cmd": "secret_status"}
{"id": 9, "cmd": "sessions_list"}
{"id": 10, "cmd": "session_create", "args": {"input": {"title": "  Trip plans  ", "workdir": "/no/such/folder", "model": "-x"}}}
{"id": 11, "cmd": "sessions_list"}
{"id": 12, "cmd": "session_update", "args": {"id": "s-old", "input": {"title": "  Lakes  ", "engine": "codex", "permissionMode": "Auto"}}}
{"id": 13, "cmd": "session_update", "args": {"id": "s-old", "input": {"engine": "nope"}}}
{"id": 14, "cmd": "session_update", "args": {"id": "missing", "input": {}}}
{"id": 15, "cmd": "session_search", "args": {"query": "lakes \"trip\""}}
{"id": 16, "cmd": "session_search", "args": {"query": "  \"\" "}}
{"id": 17, "cmd": "session_messages", "args": {"id": "s-old"}}
{"id": 18, "cmd": "session_delete"}
{"id": 19, "cmd": "session_delete", "args": {"id": "s-old"}}
{"id": 20, "cmd": "session_search", "args": {"query": "lakes"}}
{"id": 21, "cmd": "sessions_list"}
{"id": 22, "cmd": "session_list"}
{"id": 23, "cmd": "app_info"}
IN

python3 - "$dir/out.jsonl" "$dir" "$(dirname "$0")" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[3])
from harness_driver import check, report
lines = [json.loads(l) for l in open(sys.argv[1])]
by_id = {l["id"]: l for l in lines if "id" in l}
def ok(i): return by_id[i].get("ok")
def err(i): return by_id[i].get("error")

check(ok(1)["closeToTray"] is False and ok(1)["permissionMode"] == "acceptEdits", "config_set normalises and keeps the change")
check(list(ok(1))[0] == "defaultEngine", "settings answer in declaration order")
check(ok(2) == ok(1), "config_get answers the saved document")
check(err(3) == "invalid args `config` for command `config_set`: command config_set missing required key config", "missing config refused")
check(ok(4) is None and err(5)["message"] == "Unknown secret" and err(5)["code"] == "VALIDATION_ERROR", "secret_set rules")
check(ok(6)["anthropic-api-key"] is True and ok(6)["provider-key:groq"] is False and "provider-key:ollama" not in ok(6), "secret_status after set")
check(ok(8)["anthropic-api-key"] is False, "secret_delete removes the key")
check([s["id"] for s in ok(9)] == ["s-old"] and ok(9)[0]["agentId"], "old session kept and given the new agent")
created = ok(10)
check(created["title"] == "  Trip plans  " and created["workdir"] is None and created["model"] is None, "session_create input rules")
check(created["origin"] == "desktop" and created["agentId"] == ok(9)[0]["agentId"], "session_create uses the agent")
check([s["id"] for s in ok(11)] == [created["id"], "s-old"], "sessions_list newest first")
check(ok(12)["title"] == "Lakes" and ok(12)["engine"] == "codex" and ok(12)["permissionMode"] == "acceptEdits", "session_update rules")
check(err(13)["message"] == "Unknown engine" and err(14)["code"] == "NOT_FOUND", "session_update refusals")
check(len(ok(15)) == 1 and "[trip]" in ok(15)[0]["snippet"] and "[lakes]" in ok(15)[0]["snippet"] and ok(15)[0]["sessionTitle"] == "Lakes", "search needs every word and marks them")
check(ok(16) == [], "blank search is empty")
msgs = ok(17)
check([m["role"] for m in msgs] == ["user", "assistant"] and msgs[1]["payload"] == {"blocks": [{"t": "text", "text": "x"}]} and msgs[0]["payload"] is None, "session_messages")
check(err(18) == "invalid args `id` for command `session_delete`: command session_delete missing required key id", "session_delete needs id")
check(ok(19) is None and ok(20) == [] and [s["id"] for s in ok(21)] == [created["id"]], "session_delete removes the session and its messages")
check(err(22) == "Command session_list not found", "unknown command")
check(ok(23)["version"] == "0.1.2" and ok(23)["os"] == "Linux" and ok(23)["workspace"] == sys.argv[2] + "/workspace", "app_info")
check(len(by_id) == 23, "one answer per request")
report(lines)
PY
echo "e2e settings_and_sessions: ok"
