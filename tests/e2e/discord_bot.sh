#!/usr/bin/env bash
# A whole Discord conversation through the headless harness, against the fake REST API and gateway over TLS
# on 127.0.0.1 (their test authority trusted through SSL_CERT_FILE, verification left on) and a scripted
# model: the token is checked and the bot started; a pairing code in a direct message pairs the user; a
# direct message and a mention in a server channel are answered; an approval is asked and answered in the
# chat; a dropped connection is followed by a resume of the same session (no second Identify) and a message
# sent right after the drop is answered; a message delivered twice is answered once, also after a restart;
# close code 4004 stops the bot with its sentence.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

# The script runs in a session keyring of its own, which both starts of the harness share.
keyctl session - python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os, sys, time
harness, data_dir, here = sys.argv[1:4]
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from harness_driver import Harness, check, report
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
    delayed(text_reply("Once"), 2),
    text_reply("Fresh"),
])
DM, CHANNEL = "555", "777"
ADA = {"id": "42", "username": "ada"}
sent_ids = iter(range(1, 100))

def message(content, channel=DM, guild=None):
    d = {"author": ADA, "channel_id": channel, "content": content, "id": "m%d" % next(sent_ids)}
    if guild:
        d["guild_id"] = guild
    return d

def say(content, count, channel=DM, guild=None):
    chat.discord_message(message(content, channel, guild))
    return chat.discord_posts(channel, count)

def status_is(m, **fields):
    return m.get("event") == "gateway-status" and m["payload"]["platform"] == "discord" and \
        all(m["payload"][k] == v for k, v in fields.items())

h = Harness(harness, data_dir, "--inherited-keyring", *chat.endpoint_args())
h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"},
                                 "discord": {"enabled": False, "engine": "openai"}}})
h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
refused = h.call("bot_set_token", {"platform": "discord", "token": "not-the-token"}).get("error", {})
check(refused.get("code") == "INVALID_BOT_TOKEN" and refused.get("message") == "Discord rejected the bot token",
      "a token Discord refuses is not kept: %s" % refused)
check(h.call("bot_set_token", {"platform": "discord", "token": " discord-token\n"}).get("ok") == "corvane_discord",
      "the token check answers the bot's name")
start = len(h.lines)
check(h.call("bot_start", {"platform": "discord"}).get("ok", "x") is None, "the bot starts")
check(h.await_since(start, lambda m: status_is(m, running=True, username="corvane_discord", error=None)),
      "gateway-status reports the running bot")
check(chat.ask("discord", "identified", "1") is True, "the bot identifies on the gateway")

code = h.call("bot_pairing_code", {"platform": "discord"})["ok"]["code"]
check(say("/pair " + code, 1) == ["Paired. You can talk to Corvane here now. Send /help for commands."],
      "pairing in a direct message is confirmed")
check(h.read_until(lambda m: m.get("event") == "gateway-paired"), "gateway-paired is sent")
check({"platform": "discord", "user": "ada"} in [m["payload"] for m in h.lines if m.get("event") == "gateway-paired"],
      "the paired user is named")

sent = say("Hi Ada", 2)
check(sent[-1:] == ["Hello from Ada"], "a direct message is answered with the model's text: %s" % sent)
sent = say("<@900> hello there", 1, CHANNEL, "g1")
check(sent == ["Hello, channel"], "a mention in a server channel is answered there: %s" % sent)
asked = str(fake.requests[1]["body"]["messages"][-1]) if len(fake.requests) > 1 else ""
check("hello there" in asked and "<@900>" not in asked, "the model sees the mention without the bot's tag: %s" % asked)

sent = say("run it", 3)
check(sent[-1:] == ["Approval needed (shell):\nRun: echo from-chat\n\nReply /approve or /deny"],
      "the approval is asked in the chat: %s" % sent[-1:])
sent = say("/approve", 5)
check(sorted(sent[3:5]) == ["Approved.", "Ran it."], "/approve lets the tool run: %s" % sent[3:])

chat.ask("discord", "drop")
sent = say("after the drop", 6)
check(sent[-1:] == ["Still here"], "a message sent right after the drop is answered: %s" % sent[-1:])
check(chat.ask("discord", "resumed", "1") is True, "the bot resumes its session")
check(chat.ask("discord", "connections") == 2, "one reconnect")
check(chat.ask("discord", "identifies") == 1, "the session was identified once")

# The same message delivered twice (Discord delivers at least once: a resend, a replay on a resume), the
# copy while the first still runs: answered once, and the copy draws no "Still working". After a restart of
# the program its id is still remembered.
twice = message("once please")
chat.discord_message(twice)
deadline = time.time() + 30
while len(fake.requests) < 6 and time.time() < deadline:
    time.sleep(0.02)
chat.discord_message(twice)
sent = chat.discord_posts(DM, 7)
check(sent[6:] == ["Once"], "the message is answered: %s" % sent[6:])
check(h.close() == 0, "the harness exits cleanly")
h = Harness(harness, data_dir, "--inherited-keyring", *chat.endpoint_args())
check(chat.ask("discord", "identified", "2") is True, "the enabled bot starts again with the program")
chat.discord_message(twice)
sent = say("after the restart", 8)
check(sent[6:] == ["Once", "Fresh"], "a message delivered twice is answered once: %s" % sent[6:])
check(len(fake.requests) == 7, "the copies never reached the model: %d requests" % len(fake.requests))

chat.ask("discord", "close", "4004")
check(h.read_until(lambda m: status_is(m, error="Discord rejected the bot token")),
      "close code 4004 stops the bot with its sentence")
check(h.lines[-1]["payload"] == {"platform": "discord", "running": False, "username": "corvane_discord",
                                 "error": "Discord rejected the bot token"}, "the stopped bot keeps its name")
titles = sorted(s["title"] for s in h.call("sessions_list", {})["ok"] if s["origin"] == "discord")
check(titles == ["Discord · #777", "Discord · ada"], "a session for the direct chat and one for the channel: %s" % titles)
check(h.close() == 0, "the harness exits cleanly")
fake.stop()
chat.stop()
report(h.lines)
PY
echo "e2e discord bot: ok"
