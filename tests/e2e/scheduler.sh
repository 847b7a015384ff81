#!/usr/bin/env bash
# Schedules running unattended through the headless harness with a scripted model on 127.0.0.1: a
# schedule missed several times while the program was closed runs once at start-up, opens its own
# session, records its status and its monitor task with samples, and notifies; a schedule deleted while
# its run waits for the model stays deleted; a run cut by a kill -9 is recorded as interrupted at the next
# start, with its own start time, and the user is told as of a failed run.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os, sqlite3, sys, time
harness, data_dir, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report
from fake_model import FakeModel, delayed, text_reply

fake = FakeModel([delayed(text_reply("Digest ready."), 1.5)] * 2)

# First start: an agent and two schedules; neither is due yet.
h = Harness(harness, data_dir)
h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"}}})
h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
base = {"prompt": "Summarize my day", "kind": "interval", "intervalMin": 60, "engine": "openai",
        "deliver": {"kind": "notify"}, "enabled": True}
digest = h.call("schedule_save", {"input": dict(base, name="Digest")})["ok"]
doomed = h.call("schedule_save", {"input": dict(base, name="Doomed")})["ok"]
check(h.close() == 0, "first start exits cleanly")
check(h.notes() == [], "nothing runs before it is due")
check(len(fake.requests) == 0, "no model request before a schedule is due")

# While the program is closed both schedules miss several runs.
db = sqlite3.connect(os.path.join(data_dir, "agent.db"))
missed = int(time.time() * 1000) - 3 * 3600 * 1000
db.execute("UPDATE schedules SET next_run_at = ?", (missed,))
db.commit()
db.close()

# Second start: the first pass starts both runs at once; one is deleted while it waits for the model.
h = Harness(harness, data_dir)
deadline = time.time() + 30
while len(fake.requests) < 2 and time.time() < deadline:
    time.sleep(0.05)
check(len(fake.requests) == 2, "both due schedules start at the first pass")
h.call("schedule_delete", {"id": doomed["id"]})
h.read_until(lambda m: len(h.notes()) == 2)
# The run records its outcome on the schedule after delivering the text: wait for that record.
deadline = time.time() + 30
while True:
    schedules = h.call("schedules_list")["ok"]
    if not schedules or schedules[0]["lastStatus"] is not None or time.time() > deadline:
        break
    time.sleep(0.05)
sessions = h.call("sessions_list", {})["ok"] or []
timeline = h.call("monitor_timeline", {"windowMin": 30})["ok"]
cron_tasks = [t for t in timeline["tasks"] if t["origin"] == "cron"]
task = h.call("monitor_task", {"id": cron_tasks[0]["id"]})["ok"] if cron_tasks else None
code = h.close()

check(code == 0, "second start exits cleanly")
titles = sorted(n["title"] for n in h.notes())
check(titles == ["Digest", "Doomed"], "each run notifies once, missed runs are not made up: %s" % titles)
check({"title": "Digest", "body": "Digest ready."} in h.notes(), "the answer is the notification's body")
check([s["id"] for s in schedules] == [digest["id"]], "a schedule deleted during its run stays deleted")
if schedules:
    s = schedules[0]
    check(s["lastStatus"] == "ok" and s["lastRunAt"] >= missed, "the run is recorded on the schedule")
    check(s["nextRunAt"] > int(time.time() * 1000), "the next run moved past now")
cron = [s for s in sessions if s["origin"] == "cron"]
check(sorted(s["title"] for s in cron) == ["⏰ Digest", "⏰ Doomed"], "each run opens its own session")
check(all(s["permissionMode"] == "acceptEdits" for s in cron), "scheduled sessions accept edits")
check(len(cron_tasks) == 2 and all(t["status"] == "done" for t in cron_tasks), "each run has its monitor task")
check(task is not None and len(task["samples"]) >= 1, "the monitor task has samples")

# Third start: a due run is cut by a kill -9 while it waits for the model.
db = sqlite3.connect(os.path.join(data_dir, "agent.db"))
db.execute("UPDATE schedules SET next_run_at = ?", (int(time.time() * 1000) - 1000,))
db.commit()
db.close()
with fake.lock:
    fake.replies.append(delayed(text_reply("too late"), 20))
h = Harness(harness, data_dir)
deadline = time.time() + 60
while len(fake.requests) < 3 and time.time() < deadline:
    time.sleep(0.05)
check(len(fake.requests) == 3, "the due run waits for the model")
h.proc.kill()
h.proc.wait(timeout=30)

# Fourth start: the cut run is found, recorded and told; nothing is run again for it.
h = Harness(harness, data_dir)
h.read_until(lambda m: any(n["title"] == "Digest" for n in h.notes()), 30)
schedules = h.call("schedules_list")["ok"]
sessions = h.call("sessions_list", {})["ok"] or []
timeline = h.call("monitor_timeline", {"windowMin": 30})["ok"]
code = h.close()
fake.stop()
check(code == 0, "the start after the kill exits cleanly")
cut = max((s for s in sessions if s["origin"] == "cron"), key=lambda s: s["createdAt"])
check(schedules[0]["lastStatus"] == "interrupted", "the cut run is not shown as the earlier success: %s" % schedules[0])
check(schedules[0]["lastRunAt"] == cut["createdAt"], "the cut run is shown with its own start")
told = [n for n in h.notes() if n["title"] == "Digest"]
check(len(told) == 1 and "interrupted" in told[0]["body"], "the user is told once: %s" % told)
cut_tasks = [t for t in timeline["tasks"] if t["sessionId"] == cut["id"]]
check(len(cut_tasks) == 1 and cut_tasks[0]["status"] == "interrupted", "its monitor task is interrupted")
check(len(fake.requests) == 3, "the cut run is not made up")
report(h.lines)
PY
echo "e2e scheduler: ok"
