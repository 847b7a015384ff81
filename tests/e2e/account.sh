#!/usr/bin/env bash
# The account through the headless harness against the fake of the maker's service: a password sign-in
# with credits, a provider sign-in whose browser is the stand-in opener on PATH, the connector connected
# in that "browser", a native run that calls a hosted tool, and the gallery; then a restart that restores
# the sign-in, a bot message refused once the credits are gone, and an expired sign-in that forgets the
# connector.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

# The script runs in a session keyring of its own, which both starts of the harness share.
keyctl session - python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os
import subprocess
import sys
harness, data_dir, here = sys.argv[1:4]
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from harness_driver import Harness, check, report
from fake_model import FakeModel, text_reply
from fake_telegram import FakeTelegram

service = subprocess.Popen([os.path.join(os.path.dirname(harness), "fake-kestrova")], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
base = service.stdout.readline().strip()
os.environ["KESTROVA_API_URL"] = base + "/"
os.environ["PATH"] = os.path.abspath(os.path.join(here, "..", "support", "bin")) + ":" + os.environ["PATH"]
page = {"successTitle": "", "successBody": "", "errorTitle": "", "errorBody": ""}
tg = FakeTelegram()
USER = 5


def knob(line):
    """Turns one knob of the fake service and waits for its "ok"."""
    service.stdin.write(line + "\n")
    service.stdin.flush()
    check(service.stdout.readline().strip() == "ok", "the fake service took " + line)


def start():
    return Harness(harness, data_dir, "--inherited-keyring", "--endpoint", "telegram=" + tg.base_url)

fake = FakeModel([
    text_reply("Drawing it.", [("call_1", "kestrova__tessal_generate_image", {"prompt": "a fox"})]),
    text_reply("Here is your fox."),
])
h = start()

wrong = h.call("auth_login", {"email": "ada@example.com", "password": "nope"})
check(wrong.get("error", {}).get("code") == "INVALID_CREDENTIALS", "a wrong password is refused")
user = h.call("auth_login", {"email": "ada@example.com", "password": "correct horse"})
check(user.get("ok", {}).get("email") == "ada@example.com", "password sign-in: %s" % user)
summary = h.call("account_summary")
check(summary.get("ok", {}).get("credits", {}).get("remaining") == 100000, "credits: %s" % summary)

google = h.call("auth_provider_login", {"provider": "google", "page": page})
check(google.get("ok", {}).get("email") == "ada@example.com", "provider sign-in: %s" % google)

connected = h.call("connector_connect", {"page": page})
check(connected.get("ok") == {"connected": True, "toolCount": 2}, "connector connected: %s" % connected)
status = h.call("tools_status")
check(status.get("ok", {}).get("kestrovaReady") is True, "the hosted services are ready: %s" % status)

# A native run offered the connector's tools calls one of them.
h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"}}})
h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
session = h.call("session_create", {"input": {}})["ok"]["id"]
h.send("run_send", {"sessionId": session, "prompt": "Draw a fox"})
h.read_until(lambda m: m.get("event") == "agent-event" and m["payload"]["event"]["type"] == "finished", 60)
ends = [m["payload"]["event"] for m in h.lines if m.get("event") == "agent-event" and m["payload"]["event"]["type"] == "toolEnd"]
check(len(ends) == 1 and "gen-1" in ends[0]["output"] and not ends[0]["isError"], "the hosted tool ran: %s" % ends)
first = fake.requests[0]["body"] if fake.requests else {}
names = [t.get("function", {}).get("name") for t in first.get("tools", [])]
check("kestrova__tessal_generate_image" in names, "the run offered the hosted tools")

gallery = h.call("gallery_skills", {"q": "  essay ", "category": "Research"})
check(len(gallery.get("ok", {}).get("items", [])) == 2, "gallery page: %s" % gallery)
bad = h.call("gallery_skill", {"slug": "a/b"})
check(bad.get("error", {}).get("code") == "PATH_NOT_ALLOWED", "a slug with a slash is refused")

check(h.close(30) == 0, "harness exits cleanly")
lines = h.lines

# A restart restores the sign-in from the keyring.
h = start()
restored = h.call("auth_restore")
check(restored.get("ok", {}).get("email") == "ada@example.com", "the sign-in is restored: %s" % restored)

# With no credits left, a paired user's bot message is refused with the top-up sentence.
knob("credits 0")
h.call("config_set", {"config": {"telegram": {"enabled": False, "engine": "openai"}}})
check(h.call("bot_set_token", {"platform": "telegram", "token": tg.token}).get("ok") == "corvane_bot", "the bot's token")
check(h.call("bot_start", {"platform": "telegram"}).get("ok", "x") is None, "the bot starts")
code = h.call("bot_pairing_code", {"platform": "telegram"})["ok"]["code"]
tg.push_text(USER, "/pair " + code)
tg.wait_sent(USER, 1)
tg.push_text(USER, "Draw another fox")
sent = tg.wait_sent(USER, 2)
check(sent[-1:] and sent[-1].startswith("Not enough Kestrova credits for this bot message."),
      "the message is refused for credits: %s" % sent[-1:])
check(len(fake.requests) == 2, "the refused message reached no model")
h.call("bot_stop", {"platform": "telegram"})

# A sign-in the service no longer refreshes ends: "auth-expired", and the connector is forgotten with it.
knob("expire")
knob("refuse-refresh")
summary = h.call("account_summary")
check("error" in summary, "the summary fails once the sign-in expired: %s" % summary)
check(any(m.get("event") == "auth-expired" for m in h.lines), "auth-expired is sent")
connector = h.call("connector_status")
check(connector.get("ok", {}).get("connected") is False, "the connector is forgotten: %s" % connector)
check(h.call("auth_restore").get("ok") is None, "nothing is left to restore")

check(h.close(30) == 0, "harness exits cleanly after the restart")
service.stdin.close()
service.wait(10)
fake.stop()
tg.stop()
report(lines + h.lines)
PY
