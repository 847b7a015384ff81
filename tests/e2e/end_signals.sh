#!/usr/bin/env bash
# A signal to end (SIGTERM from a logout, a task manager or a service manager, SIGHUP from a closed
# terminal, SIGINT from Ctrl-C) ends the harness as the end of its input does: the exit cleanup runs, so a
# background command, its process group and what it detached with setsid are gone when the harness has
# exited, and the harness then ends by that signal. A second signal during the cleanup changes nothing, and
# a signal that comes while the harness is still starting ends it too, without waiting for its input.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os, signal, sys, time
harness, base, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report
from fake_model import FakeModel, text_reply

def stat_of(pid):
    """(state, process group, session) of a live process; None when it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else (fields[0], int(fields[2]), int(fields[3]))

def members(group=None, session=None):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = stat_of(int(name))
            if s and ((group and s[1] == group) or (session and s[2] == session)):
                found.append(int(name))
    return found

def end_code(h):
    """How the harness ended: its return code, or "still running" (then it is killed) after 30 s."""
    try:
        return h.proc.wait(timeout=30)
    except Exception:
        h.proc.kill()
        h.proc.wait()
        return "still running"

def wait_pids(path, count, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open(path) as f:
                pids = [int(x) for x in f.read().split()]
            if len(pids) == count:
                return pids
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    return None

lines = []
rows = [("SIGTERM", [signal.SIGTERM]), ("SIGHUP", [signal.SIGHUP]), ("SIGINT", [signal.SIGINT]),
        ("SIGTERM twice, the second during the cleanup", [signal.SIGTERM, signal.SIGTERM])]
for i, (name, signals) in enumerate(rows):
    work = os.path.join(base, "work%d" % i)
    os.makedirs(work)
    pids = os.path.join(work, "pids")
    # The shell, the sleeper in its group, and the sleeper that left for a session of its own.
    command = "sleep 311 & a=$!; setsid sleep 312 & echo $$ $a $! > %s; wait" % pids
    fake = FakeModel([text_reply("Starting.", [("b1", "shell", {"command": command, "background": True})]),
                      text_reply("Started.")])
    h = Harness(harness, os.path.join(base, "data%d" % i))
    check("ok" in h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"}}}),
          "%s: config_set" % name)
    check("ok" in h.call("secret_set", {"name": "openai-api-key", "value": "sk-e2e"}), "%s: secret_set" % name)
    agent = h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"], "permissionMode": "auto",
                                            "workdir": work}})["ok"]
    session = h.call("session_create", {"input": {"agentId": agent["id"]}})["ok"]["id"]
    h.send("run_send", {"sessionId": session, "prompt": "start it"})
    check(h.read_until(lambda m: m.get("event") == "agent-event" and m["payload"]["event"]["type"] == "finished"),
          "%s: the run finishes" % name)
    found = wait_pids(pids, 3)
    check(found is not None, "%s: the background command started" % name)
    if found:
        shell, grouped, detached = found
        # The id is written as soon as the sleeper is forked, which may be before it has left the session.
        deadline = time.time() + 10
        while time.time() < deadline and (stat_of(detached) or (0, 0, detached))[2] != detached:
            time.sleep(0.02)
        group, session_id = stat_of(shell)[1], detached
        check(stat_of(grouped) and stat_of(detached), "%s: both sleepers run before the signal" % name)
        check(stat_of(detached)[2] == detached, "%s: the second sleeper leads a session of its own" % name)
        # The input stays open: only the signal ends the harness.
        for sig in signals:
            h.proc.send_signal(sig)
            time.sleep(0.02)
        code = end_code(h)
        check(code == -signals[0], "%s: the harness ends by the signal: %s" % (name, code))
        check(members(group=group) == [], "%s: the command's group is gone: %s" % (name, members(group=group)))
        check(members(session=session_id) == [],
              "%s: the setsid'd sleeper is gone: %s" % (name, members(session=session_id)))
        for pid in found:
            if stat_of(pid):
                os.kill(pid, signal.SIGKILL)
    else:
        h.proc.kill()
        h.proc.wait()
    h.read_until(lambda m: False, 1)
    lines += h.lines
    fake.stop()

# A signal while the harness is still starting: it ends by it, its input still open.
h = Harness(harness, os.path.join(base, "data-early"))
time.sleep(0.05)
h.proc.send_signal(signal.SIGTERM)
code = end_code(h)
check(code == -signal.SIGTERM, "a signal during start-up ends the harness: %s" % code)
report(lines)
PY
echo "e2e end_signals: ok"
