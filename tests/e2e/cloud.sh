#!/usr/bin/env bash
# The hosted instance through the headless harness: the fake maker's service with its storage over HTTPS
# (a test authority made here, trusted through SSL_CERT_FILE), the Telegram bot on its fake. A failed
# upload starts the running bot again; a move places it in the cloud, after which it is refused here; a
# saved copy is the owner's alone and holds no secret; a pull back into an empty data folder counts what
# came, gives orphans to the first agent, and a second pull back skips what came already; the bot comes
# back to this computer.
set -euo pipefail
harness="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home"
mkdir -p "$HOME"

pki="$dir/pki"
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Storage Test CA" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=storage" 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1" > ext.cnf
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null
)
export SSL_CERT_FILE="$pki/ca.pem"

python3 - "$harness" "$dir" "$(dirname "$0")" "$pki" <<'PY'
import json
import os
import stat
import subprocess
import sys
import time
harness, data_dir, here, pki = sys.argv[1:5]
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from harness_driver import Harness, check, report
from fake_model import FakeModel, text_reply
from fake_telegram import FakeTelegram

service = subprocess.Popen([os.path.join(os.path.dirname(harness), "fake-kestrova"), "--storage",
                            os.path.join(pki, "srv.pem"), os.path.join(pki, "srv.key")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
base = service.stdout.readline().strip()
storage = service.stdout.readline().strip()
os.environ["KESTROVA_API_URL"] = base
os.environ["PATH"] = os.path.abspath(os.path.join(here, "..", "support", "bin")) + ":" + os.environ["PATH"]

def tell(line):
    service.stdin.write(line + "\n")
    service.stdin.flush()
    service.stdout.readline()

tg = FakeTelegram()
fake = FakeModel([text_reply("hello")])
first = os.path.join(data_dir, "first")
h = Harness(harness, first, "--endpoint", "telegram=" + tg.base_url,
            "--endpoint", "cloud-storage=" + storage)
user = h.call("auth_login", {"email": "ada@example.com", "password": "correct horse"})
check(user.get("ok", {}).get("email") == "ada@example.com", "signed in: %s" % user)
h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "m"},
                                 "telegram": {"enabled": False, "engine": "openai"}}})
agent = h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})["ok"]
session = h.call("session_create", {"input": {}})["ok"]["id"]
h.call("memory_save", {"target": "user", "content": "Likes tea"})
check(h.call("bot_set_token", {"platform": "telegram", "token": tg.token}).get("ok") == "corvane_bot", "token stored")
# A bot's "running" may be reported before the command's answer, or after it.
running = lambda m: m.get("event") == "gateway-status" and m["payload"]["running"]
h.lines.clear()
h.call("bot_start", {"platform": "telegram"})
check(any(running(m) for m in h.lines) or h.read_until(running), "the bot runs")

offer = h.call("cloud_status").get("ok", {})
check(offer.get("server", {}).get("instance") is None and "telegram" in offer.get("localBots", {}), "the offer: %s" % offer)
check(h.call("cloud_checkout").get("ok", "x") is None, "checkout opens through the opener")
status = h.call("cloud_status").get("ok", {})
check(status.get("server", {}).get("instance", {}).get("state") == "running", "the instance runs: %s" % status)

move = {"selection": {"config": True, "memories": True, "skills": True, "schedules": True, "bots": True,
                      "secrets": True, "sessions": True}, "bots": ["telegram"], "timezone": "UTC"}
# A refused upload stops the bot, fails, and starts it again.
tell("storage-status 403")
h.lines.clear()
failed = h.call("cloud_move", {"input": move})
check(failed.get("error", {}).get("code") == "UPLOAD_FAILED" and failed["error"]["message"] == "Upload failed (403 Forbidden)",
      "the refused upload: %s" % failed)
check(any(running(m) for m in h.lines) or h.read_until(running, 20), "the bot runs again after the failed move")
tell("storage-status 0")

moved = h.call("cloud_move", {"input": move})
check("opId" in moved.get("ok", {}), "the move is handed over: %s" % moved)
refused = h.call("bot_start", {"platform": "telegram"})
check(refused.get("error", {}).get("code") == "BOT_RUNS_IN_CLOUD", "the moved bot is refused here: %s" % refused)

copy = os.path.join(data_dir, "copy.json")
check(h.call("cloud_request_export").get("ok", {}).get("opId"), "an export is asked for")
saved = h.call("cloud_save_export", {"path": copy})
check(saved.get("ok", "x") is None, "the copy is saved: %s" % saved)
mode = stat.S_IMODE(os.stat(copy).st_mode) if os.path.exists(copy) else None
check(mode == 0o600, "the copy is the owner's alone: %s" % oct(mode or 0))
text = open(copy).read() if os.path.exists(copy) else ""
check(tg.token not in text and json.loads(text or "{}").get("secrets", "x") is None, "the copy holds no secret")
check(json.loads(text or "{}").get("version") == 1, "the copy is the bundle")

# Pull back into an empty data folder.
h2 = Harness(harness, os.path.join(data_dir, "second"), "--endpoint", "cloud-storage=" + storage)
h2.call("auth_login", {"email": "ada@example.com", "password": "correct horse"})
pulled = h2.call("cloud_pull_back").get("ok", {})
check(pulled.get("memoriesAdded") == 1 and pulled.get("sessions") == 1 and pulled.get("agents") == 1
      and pulled.get("config") is False and pulled.get("secrets") == 0, "the pull back counts: %s" % pulled)
sessions = h2.call("sessions_list").get("ok", [])
check([s.get("agentId") for s in sessions] == [agent["id"]], "the session belongs to the first agent: %s" % sessions)
again = h2.call("cloud_pull_back").get("ok", {})
check(again.get("memoriesAdded") == 0 and again.get("sessions") == 0 and again.get("agents") == 0,
      "a second pull back skips what came: %s" % again)
h2.close()

back = h.call("cloud_set_bot", {"platform": "telegram", "location": "desktop"})
check("ok" in back, "the bot is placed here again: %s" % back)
started = h.call("bot_start", {"platform": "telegram"})
check(started.get("ok", "x") is None, "the bot starts here again: %s" % started)
h.call("bot_stop", {"platform": "telegram"})
h.close()
service.stdin.write("quit\n")
service.stdin.flush()
service.wait(10)
report(h.lines)
PY
