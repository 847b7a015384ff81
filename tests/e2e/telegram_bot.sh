#!/usr/bin/env bash
# A whole Telegram conversation through the headless harness, against a fake Bot API and a scripted model
# on 127.0.0.1: the token is checked and the bot started; a stranger is answered by nothing and stored
# nowhere; a pairing code pairs the user; messages are answered with typing first; chat commands and an
# approval asked in the chat; a schedule and the send_message tool reach the chat; a failure text that
# holds the token shows it nowhere; a 409 stops the bot; the enabled bot starts again with the program; and
# a message whose handling a kill -9 cut short (before it was stored, and while the model answered it) is
# answered once by the next start.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

# The script runs in a session keyring of its own, which both starts of the harness share.
keyctl session - python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import json, os, sqlite3, sys, time
harness, data_dir, here = sys.argv[1:4]
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from harness_driver import Harness, check, report, wait_replies_recorded
from fake_model import FakeModel, delayed, text_reply
from fake_telegram import FakeTelegram

tg = FakeTelegram()
USER = 5
fake = FakeModel([
    text_reply("Hello from Ada"),
    text_reply("", [("c1", "shell", {"command": "echo from-chat"})]),
    text_reply("Ran it."),
    delayed(text_reply("too late"), 3),
    text_reply("", [("c2", "send_message", {"platform": "telegram", "text": "ping"})]),
    text_reply("Sent it."),
    text_reply("", [("c3", "send_message", {"platform": "telegram", "text": "second"})]),
    text_reply("Could not send."),
    text_reply("Daily digest ready."),
    text_reply("Digest two."),
    text_reply("After the crash."),
    delayed(text_reply("Never sent."), 20),
    text_reply("Answered after all."),
])

def statuses(h):
    return [m["payload"] for m in h.lines if m.get("event") == "gateway-status"]

def say(text, count):
    tg.push_text(USER, text)
    return tg.wait_sent(USER, count)

h = Harness(harness, data_dir, "--inherited-keyring", "--endpoint", "telegram=" + tg.base_url)
h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"},
                                 "telegram": {"enabled": False, "engine": "openai"}}})
h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
check(h.call("bot_set_token", {"platform": "telegram", "token": " bad "}).get("error", {}).get("code") == "INVALID_BOT_TOKEN",
      "a token Telegram refuses is not kept")
check(h.call("bot_set_token", {"platform": "telegram", "token": "  " + tg.token + "\n"}).get("ok") == "corvane_bot",
      "the token check answers the bot's username")
start = len(h.lines)
check(h.call("bot_start", {"platform": "telegram"}).get("ok", "x") is None, "the bot starts")
h.await_since(start, lambda m: m.get("event") == "gateway-status" and m["payload"]["running"])
check({"platform": "telegram", "running": True, "username": "corvane_bot", "error": None} in statuses(h),
      "gateway-status reports the running bot: %s" % statuses(h))

# A stranger: nothing answered, nothing stored.
tg.push_text(77, "hello")
time.sleep(1.5)
check(tg.sent(77) == [], "a stranger gets no answer")
check(h.call("bot_chats").get("ok") == [], "a stranger leaves no chat row")

code = h.call("bot_pairing_code", {"platform": "telegram"})["ok"]["code"]
tg.push_text(USER, "/pair " + code)
check(h.read_until(lambda m: m.get("event") == "gateway-paired"), "gateway-paired is sent")
check(any(m.get("payload") == {"platform": "telegram", "user": "@ada"} for m in h.lines if m.get("event") == "gateway-paired"),
      "the paired user is named")
check(tg.wait_sent(USER, 1)[-1] == "Paired. You can talk to Corvane here now. Send /help for commands.", "pairing is confirmed")

sent = say("Hi Ada", 2)
check(sent[-1] == "Hello from Ada", "a paired user's message is answered with the model's text: %s" % sent)
methods = tg.methods()
check("sendChatAction" in methods and methods.index("sendChatAction") < len(methods) - 1 - methods[::-1].index("sendMessage"),
      "typing is sent before the answer")
check(say("/status", 3)[-1] == "Engine: openai\nFolder: -\nRunning: no", "/status tells the chat's state")

# An approval asked in the chat and answered with /approve.
tg.push_text(USER, "run it")
sent = tg.wait_sent(USER, 4)
check(sent[-1] == "Approval needed (shell):\nRun: echo from-chat\n\nReply /approve or /deny", "the approval is asked in the chat: %s" % sent[-1:])
sent = say("/approve", 6)
check(sorted(sent[4:6]) == ["Approved.", "Ran it."], "/approve lets the tool run: %s" % sent[4:])
check(say("/deny", 7)[-1] == "Nothing is waiting for approval.", "/deny with nothing asked")

# /stop during a slow reply, /new afterwards.
tg.push_text(USER, "take your time")
deadline = time.time() + 10
while len(fake.requests) < 4 and time.time() < deadline:
    time.sleep(0.05)
sent = say("/stop", 9)
check(sorted(sent[7:9]) == ["Stopped.", "Stopping."], "/stop ends the slow reply: %s" % sent[7:])
check(say("/new", 10)[-1] == "Started a new conversation.", "/new starts a new conversation")

# send_message reaches the paired chat; a failure text holding the token shows no token.
sent = say("tell me ping", 12)
check(sent[10:12] == ["ping", "Sent it."], "send_message reaches the chat: %s" % sent[10:])
tg.script_error("sendMessage", 400, {"ok": False, "description": "Bad Request: chat not found (bot%s)" % tg.token})
say("send again", 13)
tool_result = json.dumps(fake.requests[7]["body"]["messages"][-1]) if len(fake.requests) > 7 else ""
check("[bot token]" in tool_result and tg.token not in tool_result, "the tool result hides the token: %s" % tool_result[-200:])

# A schedule that delivers to the paired chat, then one whose delivery fails with the token in the text.
schedule = h.call("schedule_save", {"input": {"name": "Digest", "prompt": "digest", "kind": "interval", "intervalMin": 60,
                                              "engine": "openai", "deliver": {"kind": "telegram"}, "enabled": True}})["ok"]
h.call("schedule_run_now", {"id": schedule["id"]})
sent = tg.wait_sent(USER, 14)
check(sent[-1] == "⏰ Digest\n\nDaily digest ready.", "the schedule delivers to the chat: %s" % sent[-1:])
tg.script_error("sendMessage", 400, {"ok": False, "description": "Forbidden for bot%s" % tg.token})
h.call("schedule_run_now", {"id": schedule["id"]})
check(h.read_until(lambda m: "notify" in m), "a failed delivery notifies the desktop")
notes = json.dumps(h.notes())
check("[bot token]" in notes and tg.token not in notes, "the schedule's failure hides the token: %s" % notes)

# 409 stops the bot with its sentence.
tg.script_error("getUpdates", 409, {"ok": False, "description": "Conflict"})
conflict = "This bot is connected somewhere else (a webhook or another program). Stop it there first."
check(h.read_until(lambda m: m.get("event") == "gateway-status" and m["payload"]["error"] == conflict),
      "a 409 stops the bot with its sentence")
sessions = h.call("sessions_list", {})["ok"]
check(h.close() == 0, "the harness exits cleanly")

check(any(s["origin"] == "telegram" and s["title"] == "Telegram · @ada" for s in sessions), "the chat's session: %s" % sessions)
db = sqlite3.connect(os.path.join(data_dir, "agent.db"))
status = db.execute("SELECT last_status FROM schedules").fetchone()[0]
db.close()
check(tg.token not in (status or ""), "the schedule row holds no token")

# The enabled bot starts again with the program.
h = Harness(harness, data_dir, "--inherited-keyring", "--endpoint", "telegram=" + tg.base_url)
check(h.read_until(lambda m: m.get("event") == "gateway-status" and m["payload"]["running"]), "the enabled bot starts at start-up")

# Killed between receiving a message and storing it (the database's writes are held, so the handler
# waits at its first write, after the typing request): the message is not acknowledged to Telegram, and
# the next start answers it, once.
def acknowledged(update_id):
    with tg.cond:
        return any(m == "getUpdates" and isinstance(b, dict) and b.get("offset", 0) > update_id for m, b, _ in tg.requests)

def typing_count():
    return tg.methods().count("sendChatAction")

writes = sqlite3.connect(os.path.join(data_dir, "agent.db"), isolation_level=None, timeout=30)
writes.execute("BEGIN IMMEDIATE")
answered = len(tg.sent(USER))
polls = tg.methods().count("getUpdates")
tg.push_text(USER, "after the crash")
crash_update = tg.next_update - 1
# The poll that fetches it answers at once; the handler then waits for the lock (and holds the message in
# memory) without acknowledging it, so the bot's next poll, if any comes, still asks for it.
deadline = time.time() + 5
while tg.methods().count("getUpdates") <= polls + 1 and time.time() < deadline:
    time.sleep(0.02)
time.sleep(2.5)
check(not acknowledged(crash_update), "a message not yet stored is not acknowledged")
h.proc.kill()
h.proc.wait()
writes.execute("ROLLBACK")
writes.close()
h = Harness(harness, data_dir, "--inherited-keyring", "--endpoint", "telegram=" + tg.base_url)
sent = tg.wait_sent(USER, answered + 1, seconds=30)
check(sent[answered:] == ["After the crash."], "the next start answers the message: %s" % sent[answered:])
check(tg.sent(USER)[answered:] == ["After the crash."], "the message is answered once: %s" % tg.sent(USER)[answered:])

# Killed while the model answers: the message is stored and acknowledged to Telegram, its answer never
# sent. The next start answers it, once, without the user writing again.
check(wait_replies_recorded(data_dir), "the replies so far are recorded as sent")
answered = len(tg.sent(USER))
asked = len(fake.requests)
tg.push_text(USER, "during the answer")
deadline = time.time() + 30
while len(fake.requests) == asked and time.time() < deadline:
    time.sleep(0.02)
check(len(fake.requests) > asked, "the message reached the model")
h.proc.kill()
h.proc.wait()
h = Harness(harness, data_dir, "--inherited-keyring", "--endpoint", "telegram=" + tg.base_url)
sent = tg.wait_sent(USER, answered + 1, seconds=30)
check(sent[answered:] == ["Answered after all."], "the next start answers the interrupted message: %s" % sent[answered:])
check(h.call("bot_stop", {"platform": "telegram"}).get("ok", "x") is None, "the bot stops")
check(h.close() == 0, "the fourth start exits cleanly")
check(tg.sent(USER)[answered:] == ["Answered after all."], "it is answered once: %s" % tg.sent(USER)[answered:])
db = sqlite3.connect(os.path.join(data_dir, "agent.db"))
rows = db.execute("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'during the answer'").fetchone()[0]
db.close()
check(rows == 1, "the interrupted message is stored once: %d" % rows)
db = sqlite3.connect(os.path.join(data_dir, "agent.db"))
rows = db.execute("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'after the crash'").fetchone()[0]
db.close()
check(rows == 1, "the message is stored once: %d" % rows)
fake.stop()
tg.stop()
report(h.lines)
PY
echo "e2e telegram bot: ok"
