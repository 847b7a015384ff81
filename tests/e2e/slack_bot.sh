#!/usr/bin/env bash
# A whole Slack conversation through the headless harness, against the fake Web API and Socket Mode over TLS
# on 127.0.0.1 (their test authority trusted through SSL_CERT_FILE, verification left on) and a scripted
# model: both tokens are checked and kept; the bot starts; "!pair CODE" in a direct message pairs the user;
# a direct message (delivered twice, answered once) and a mention in a channel are answered; an approval is
# asked in the chat and answered with "!approve"; a dropped connection is followed by a new one and the
# next message is answered; a message acknowledged just before a kill -9 is answered by the next start; a
# "link_disabled" disconnect stops the bot with its sentence.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

# The script runs in a session keyring of its own, which every start of the harness shares.
keyctl session - python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os, sqlite3, sys, time
harness, data_dir, here = sys.argv[1:4]
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from harness_driver import Harness, check, report, wait_replies_recorded
from fake_model import FakeModel, delayed, text_reply
from fake_chat import FakeChat

chat = FakeChat(os.path.join(os.path.dirname(harness), "fake-chat"))
chat.trust()
fake = FakeModel([
    text_reply("Hello from Ada"),
    text_reply("Hello, channel"),
    text_reply("", [("c1", "shell", {"command": "echo from-chat"})]),
    text_reply("Ran it."),
    text_reply("Still here"),
    delayed(text_reply("Never sent."), 20),
    text_reply("Answered after the crash"),
])
DM, CHANNEL = "D1", "C1"
SOCKET_MODE_OFF = "Socket Mode is turned off for this Slack app. Turn it on in the app settings"

def say(event_id, text, count):
    chat.slack_event(event_id, {"channel": DM, "channel_type": "im", "client_msg_id": "c-" + event_id, "text": text,
                                "ts": "1.1", "type": "message", "user": "U1"})
    return chat.slack_posts(DM, count)

def status_is(m, **fields):
    return m.get("event") == "gateway-status" and m["payload"]["platform"] == "slack" and \
        all(m["payload"][k] == v for k, v in fields.items())

chat.ask("slack", "user", "U1", "Ada Lovelace")
h = Harness(harness, data_dir, "--inherited-keyring", *chat.endpoint_args())
h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"},
                                 "slack": {"enabled": False, "engine": "openai"}}})
h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
swapped = h.call("slack_set_tokens", {"botToken": "xapp-1-fake", "appToken": "xoxb-1-fake"}).get("error", {})
check(swapped.get("code") == "INVALID_BOT_TOKEN" and swapped.get("message", "").startswith("The bot token starts with xoxb-"),
      "swapped tokens are refused before any request: %s" % swapped)
label = h.call("slack_set_tokens", {"botToken": " xoxb-1-fake\n", "appToken": "\txapp-1-fake "}).get("ok")
check(label == "corvane · Acme", "the checked tokens answer the bot and its team: %s" % label)
start = len(h.lines)
check(h.call("bot_start", {"platform": "slack"}).get("ok", "x") is None, "the bot starts")
check(h.await_since(start, lambda m: status_is(m, running=True, username="corvane", error=None)),
      "gateway-status reports the running bot")

code = h.call("bot_pairing_code", {"platform": "slack"})["ok"]["code"]
check(say("Ev-pair", "!pair " + code, 1) == ["Paired. You can talk to Corvane here now. Send !help for commands."],
      "\"!pair CODE\" in a direct message is confirmed")
check(h.read_until(lambda m: m.get("event") == "gateway-paired"), "gateway-paired is sent")
check({"platform": "slack", "user": "Ada Lovelace"} in [m["payload"] for m in h.lines if m.get("event") == "gateway-paired"],
      "the paired user is named by Slack's display name")

chat.slack_event("Ev-hi", {"channel": DM, "channel_type": "im", "client_msg_id": "c-hi", "text": "Hi Ada", "ts": "1.2",
                           "type": "message", "user": "U1"})
sent = say("Ev-hi", "Hi Ada", 2)  # the same event delivered again
check(sent[-1:] == ["Hello from Ada"], "a direct message is answered with the model's text: %s" % sent)
chat.slack_event("Ev-mention", {"channel": CHANNEL, "text": "<@UBOT> hello there", "ts": "2.2", "type": "app_mention",
                                "user": "U1"})
sent = chat.slack_posts(CHANNEL, 1)
check(sent == ["Hello, channel"], "a mention in a channel is answered there: %s" % sent)
asked = str(fake.requests[1]["body"]["messages"][-1]) if len(fake.requests) > 1 else ""
check("hello there" in asked and "<@UBOT>" not in asked, "the model sees the mention without the bot's tag: %s" % asked)

sent = say("Ev-run", "run it", 3)
check(sent[-1:] == ["Approval needed (shell):\nRun: echo from-chat\n\nReply !approve or !deny"],
      "the approval is asked in the chat with Slack's command words: %s" % sent[-1:])
sent = say("Ev-approve", "!approve", 5)
check(sorted(sent[3:5]) == ["Approved.", "Ran it."], "!approve lets the tool run: %s" % sent[3:])
check(chat.ask("slack", "acks") == 6, "every envelope is acknowledged, the repeated one too")

chat.ask("slack", "drop")
sent = say("Ev-after", "after the drop", 6)
check(sent[-1:] == ["Still here"], "the next message after the drop is answered: %s" % sent[-1:])
check(chat.ask("slack", "connections") == 2, "one reconnect")
check(len(fake.requests) == 5, "the repeated event reached the model once: %d requests" % len(fake.requests))

# The kill below interrupts one message only: the replies so far are recorded as sent first.
check(wait_replies_recorded(data_dir), "the replies so far are recorded as sent")

# Killed the moment Slack has the acknowledgement (Slack never sends an acknowledged envelope again): the
# message was written (to the arrivals journal, or already the inbox) before it was acknowledged, and the
# next start answers it, once.
acks = chat.ask("slack", "acks")
asked = len(fake.requests)
chat.slack_event("Ev-crash", {"channel": DM, "channel_type": "im", "client_msg_id": "c-crash", "text": "before the crash",
                              "ts": "1.9", "type": "message", "user": "U1"})
deadline = time.time() + 30
while chat.ask("slack", "acks") == acks and time.time() < deadline:
    time.sleep(0.01)
h.proc.kill()
h.proc.wait()
with fake.lock:
    if len(fake.requests) == asked:
        fake.replies.pop(0)  # the killed run never reached the model: its slow answer is not wanted
db = sqlite3.connect(os.path.join(data_dir, "agent.db"))
kept = db.execute("SELECT COUNT(*) FROM gateway_inbox WHERE event_id = 'slack:D1:c-crash'").fetchone()[0]
db.close()
with open(os.path.join(data_dir, "chat-arrivals"), "rb") as journal:
    journaled = b"slack:D1:c-crash" in journal.read().split(b"\0")[0]
check(kept == 1 or journaled, "the acknowledged message was written before it was acknowledged")
h = Harness(harness, data_dir, "--inherited-keyring", *chat.endpoint_args())
sent = chat.slack_posts(DM, 7)
check(sent[6:] == ["Answered after the crash"], "the next start answers the acknowledged message: %s" % sent[6:])

chat.ask("slack", "disconnect", "link_disabled")
check(h.read_until(lambda m: status_is(m, error=SOCKET_MODE_OFF)), "\"link_disabled\" stops the bot with its sentence")
check(h.lines[-1]["payload"] == {"platform": "slack", "running": False, "username": "corvane", "error": SOCKET_MODE_OFF},
      "the stopped bot keeps its name")
titles = sorted(s["title"] for s in h.call("sessions_list", {})["ok"] if s["origin"] == "slack")
check(titles == ["Slack · #C1", "Slack · Ada Lovelace"], "a session for the direct chat and one for the channel: %s" % titles)
check(h.close() == 0, "the harness exits cleanly")
check(chat.slack_posts(DM, 7)[6:] == ["Answered after the crash"], "the acknowledged message is answered once")
fake.stop()
chat.stop()
report(h.lines)
PY
echo "e2e slack bot: ok"
