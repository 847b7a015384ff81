#!/usr/bin/env bash
# Commands never outlive the program, and stored keys never leave it through a run:
# - a kill -9 of the harness while a shell command runs kills the command's shell at once (parent-death
#   signal); what that shell left running, in its group or detached in any other way, is killed by the next
#   start on the same data folder;
# - a background shell, and whatever it left running however detached, is killed when the harness exits
#   normally (the window's exit cleanup), also what dropped or erased the program's mark (the program is
#   the subreaper of all it starts); where a control group per command can be made, such processes end
#   at the next start after a crash too;
# - a model server that echoes the key in its error text leaves "[redacted]" in the stored notice and the
#   event, not the key.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os, sys, time
harness, base, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report
from fake_model import FakeModel, text_reply

data_dir = os.path.join(base, "data")
work = os.path.join(base, "work")
os.makedirs(work)
key = "sk-e2e-echoed-0123456789"

def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (OSError, IndexError):
        return False

def wait_gone(pid, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False

def wait_file(path, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open(path) as f:
                text = f.read().split()
            if len(text) >= 2:
                return [int(x) for x in text]
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    return None

def setup(h, fake):
    check("ok" in h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"}}}), "config_set")
    check("ok" in h.call("secret_set", {"name": "openai-api-key", "value": key}), "secret_set")
    agent = h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"], "permissionMode": "auto",
                                            "workdir": work}})["ok"]
    return h.call("session_create", {"input": {"agentId": agent["id"]}})["ok"]["id"]

# 1. A foreground command runs when the harness is killed.
pids = os.path.join(work, "pids")
command = "sleep 300 & echo $$ $! > %s; wait" % pids
fake = FakeModel([text_reply("Running.", [("c1", "shell", {"command": command})]), text_reply("never")])
h = Harness(harness, data_dir)
session = setup(h, fake)
h.send("run_send", {"sessionId": session, "prompt": "run it"})
found = wait_file(pids)
check(found is not None, "the command started")
if found:
    shell, left = found
    check(alive(shell) and alive(left), "both run before the kill")
    h.proc.kill()
    h.proc.wait(timeout=30)
    check(wait_gone(shell), "the command's shell dies with the program")
    check(alive(left), "what the shell started in its group runs on until the next start")
    records = os.listdir(os.path.join(data_dir, "process-groups"))
    check(records == [str(shell)], "the group is recorded: %s" % records)

    # The next start kills the group that the killed program left behind, and forgets it.
    h2 = Harness(harness, data_dir)
    check("ok" in h2.call("sessions_list"), "the second start answers")
    check(wait_gone(left), "the next start kills the left-over group")
    check(os.listdir(os.path.join(data_dir, "process-groups")) == [], "the record is gone")
    check(h2.close(30) == 0, "the second harness exits cleanly")
fake.stop()

# The ways a command detaches what it starts, shared with the unit tests: each leaves a sleeper and writes
# its id to {0}.
with open(os.path.join(here, "..", "support", "detaching_commands.txt")) as f:
    DETACHING = [line for line in f.read().splitlines() if line]

def detaching(prefix):
    files = [os.path.join(work, "%s%d" % (prefix, i)) for i in range(len(DETACHING))]
    lines = [form.format(f) for form, f in zip(DETACHING, files)]
    return "\n".join(lines), files

# The ways a command leaves a process without the program's mark in its environment: {1} is the folder of
# the helper script.
support = os.path.abspath(os.path.join(here, "..", "support"))
with open(os.path.join(support, "mark_hiding_commands.txt")) as f:
    HIDING = [line for line in f.read().splitlines() if line]

def hiding(prefix):
    files = [os.path.join(work, "%s%d" % (prefix, i)) for i in range(len(HIDING))]
    lines = [form.format(f, support) for form, f in zip(HIDING, files)]
    return "\n".join(lines), files

def wait_pid(path, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open(path) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            time.sleep(0.05)
    return None

# 1b. Every way of detaching, in a foreground command that runs when the harness is killed: all of it
# outlives the crash, and the next start on the same folder ends all of it.
# Where the harness can make a control group per command, also what hid its mark ends at the next start.
forms, files = detaching("fg")
hidden_forms, hidden_files = hiding("fg-hidden")
ready = os.path.join(work, "fg-ready")
fake = FakeModel([text_reply("Running.", [("c2", "shell", {"command": forms + "\n" + hidden_forms +
                                                                      "\necho $$ > %s; sleep 300" % ready})]),
                  text_reply("never")])
h = Harness(harness, data_dir)
session = setup(h, fake)
h.send("run_send", {"sessionId": session, "prompt": "run them"})
left = [wait_pid(f) for f in files]
hidden_left = [wait_pid(f) for f in hidden_files]
check(all(left) and all(hidden_left) and wait_pid(ready) is not None, "every form started: %s %s" % (left, hidden_left))
scopes_dir = os.path.join(data_dir, "command-scopes")
scoped = os.path.isdir(scopes_dir) and len(os.listdir(scopes_dir)) > 0
h.proc.kill()
h.proc.wait(timeout=30)
left = [p for p in left if p]
hidden_left = [p for p in hidden_left if p]
check(all(alive(p) for p in left + hidden_left), "the detached processes outlive the crash")
h2 = Harness(harness, data_dir)
check("ok" in h2.call("sessions_list"), "the start after the crash answers")
for form, p in zip(DETACHING, left):
    check(wait_gone(p), "the start after the crash ends what '%s' left" % form)
if scoped:
    for form, p in zip(HIDING, hidden_left):
        check(wait_gone(p), "the start after the crash ends what '%s' left without its mark" % form)
    check(os.listdir(scopes_dir) == [], "the command's group is forgotten: %s" % os.listdir(scopes_dir))
else:
    print("no control group per command here: what hid its mark is left to the clean exit below")
    for p in hidden_left:
        os.kill(p, 9)
check(h2.close(30) == 0, "the harness after the crash exits cleanly")
fake.stop()

# 2. A background shell when the harness exits normally; 3. a model error that echoes the key.
bg_pid = os.path.join(work, "bg")
bg_forms, bg_files = detaching("bg")
bg_hidden_forms, bg_hidden_files = hiding("bg-hidden")
fake = FakeModel([
    text_reply("Starting.", [("b1", "shell", {"command": "sleep 300 & echo $$ $! > %s; wait" % bg_pid, "background": True}),
                             ("b2", "shell", {"command": bg_forms, "background": True}),
                             ("b3", "shell", {"command": bg_hidden_forms, "background": True})]),
    text_reply("Started."),
    {"error": {"message": "invalid key: Bearer " + key}},
])
h = Harness(harness, data_dir)
session = setup(h, fake)
h.send("run_send", {"sessionId": session, "prompt": "start it"})
check(h.read_until(lambda m: m.get("event") == "agent-event" and m["payload"]["event"]["type"] == "finished"), "run 1 finishes")
found = wait_file(bg_pid)
check(found is not None, "the background command started")
check(h.run_send_after(session, "again").get("ok", "missing") is None, "run 2 starts")
check(h.read_until(lambda m: m.get("event") == "agent-event" and m["payload"]["event"]["type"] == "finished"), "run 2 finishes")
notices = [m["content"] for m in h.call("session_messages", {"id": session}).get("ok", []) if m["role"] == "notice"]
events = [m["payload"]["event"] for m in h.lines if m.get("event") == "agent-event"]
shown = [e["message"] for e in events if e["type"] == "notice"]
check(len(notices) == 1 and "Bearer [redacted]" in notices[0] and key not in notices[0], "stored notice: %s" % notices)
check(len(shown) == 1 and "Bearer [redacted]" in shown[0], "notice event: %s" % shown)
check(all(key not in str(m) for m in h.lines if "id" not in m or m.get("id") is None), "no event holds the key")
bg_left = [wait_pid(f) for f in bg_files]
check(all(bg_left), "every detached form started in the background: %s" % bg_left)
bg_hidden_left = [wait_pid(f) for f in bg_hidden_files]
check(all(bg_hidden_left), "every form without the mark started in the background: %s" % bg_hidden_left)
check(h.close(30) == 0, "the harness exits cleanly")
if found:
    for pid in found:
        check(wait_gone(pid), "the background shell's process %d ends with the harness" % pid)
for form, p in zip(DETACHING, bg_left):
    check(p is None or wait_gone(p), "the exit ends what '%s' left in the background" % form)
for form, p in zip(HIDING, bg_hidden_left):
    check(p is None or wait_gone(p), "the exit ends what '%s' left in the background without its mark" % form)
fake.stop()
report(h.lines)
PY
echo "e2e commands_end_with_the_program: ok"
