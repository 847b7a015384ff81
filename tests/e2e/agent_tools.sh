#!/usr/bin/env bash
# Runs the agent's own tools end to end through the headless harness: a scripted model on 127.0.0.1 calls
# write_file, edit_file, shell and grep once under each permission mode. Approvals that the harness sends
# as events are answered while the run waits; the files on disk and the stored tool rows are checked.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os, sys
harness, base, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report
from fake_model import FakeModel, text_reply

data_dir = os.path.join(base, "data")
outside = os.path.join(base, "outside")
os.makedirs(outside)

def tool_round(mode):
    calls = [
        ("w", "write_file", {"path": "notes.txt", "content": "alpha one\nalpha two\n"}),
        ("e", "edit_file", {"path": "notes.txt", "old_string": "alpha two", "new_string": "beta two"}),
        ("s", "shell", {"command": "printf 'ran in %s' \"$(basename \"$PWD\")\" > shell.txt; cat notes.txt"}),
        ("g", "grep", {"pattern": "two", "path": "."}),
    ]
    if mode == "auto":
        # A write outside the working folder asks even in this mode.
        calls.append(("o", "write_file", {"path": os.path.join(outside, "escape.txt"), "content": "x"}))
        # The skill tools keep their files in the application's workspace, whatever the working folder.
        calls.append(("k", "skill_save", {"name": "tidy-notes", "description": "when notes pile up", "body": "1. sort"}))
        calls.append(("v", "skill_view", {"name": "tidy-notes"}))
    return [text_reply("Working.", [(mode + "-" + cid, name, args) for cid, name, args in calls]),
            text_reply("Done in " + mode + ".")]

modes = ["ask", "acceptEdits", "auto"]
# The answers given to each mode's approvals, in the order they are asked.
answers_by_mode = {"ask": [True, False, True], "acceptEdits": [False], "auto": [False]}
fake = FakeModel([reply for mode in modes for reply in tool_round(mode)])

h = Harness(harness, data_dir)
lines, answers = h.lines, h.answers
send, read_until, call = h.send, h.read_until, h.call

check("ok" in call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"}}}), "config_set")
check("ok" in call("secret_set", {"name": "openai-api-key", "value": "sk-e2e-test"}), "secret_set")

results = {}
for mode in modes:
    workdir = os.path.join(base, "work-" + mode)
    os.makedirs(workdir)
    agent = call("agent_save", {"input": {"name": "Ada " + mode, "priority": ["openai"], "permissionMode": mode,
                                          "workdir": workdir}})["ok"]
    check(agent["permissionMode"] == mode, "agent mode " + mode)
    session = call("session_create", {"input": {"agentId": agent["id"]}})["ok"]["id"]
    planned = list(answers_by_mode[mode])
    asked = []

    def on_event(event, planned=planned, asked=asked):
        if event["type"] == "approval":
            approved = planned.pop(0) if planned else False
            asked.append((event["tool"], event["summary"], approved))
            send("approval_answer", {"approvalId": event["approvalId"], "approved": approved})

    run = send("run_send", {"sessionId": session, "prompt": "Use the tools, " + mode})
    finished = read_until(lambda m: m.get("event") == "agent-event" and m["payload"]["sessionId"] == session
                          and m["payload"]["event"]["type"] == "finished", on_event=on_event)
    check(finished, "the run under %s finishes" % mode)
    check(answers.get(run, {}).get("ok", "missing") is None, "run_send answers null under " + mode)
    events = [m["payload"]["event"] for m in lines if m.get("event") == "agent-event" and m["payload"]["sessionId"] == session]
    msgs = call("session_messages", {"id": session}).get("ok", [])
    tool_rows = [m for m in msgs if m["role"] == "tool"]
    blocks = tool_rows[0]["payload"]["blocks"] if len(tool_rows) == 1 else []
    results[mode] = {
        "workdir": workdir, "asked": asked, "events": events, "msgs": msgs, "tool_rows": tool_rows,
        "outputs": {b["id"].split("-", 1)[1]: b for b in blocks},  # by the call's letter
    }
    check(events and events[-1] == {"type": "finished", "status": "done", "text": "Done in %s." % mode},
          "finished text under " + mode)

code = h.close(30)
fake.stop()
check(code == 0, "harness exits cleanly")

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None

denied = "The user denied this action. Do not retry it; explain what you needed instead."

# ask: every write and the shell command ask; grep reads inside the folder and does not.
r = results["ask"]
check([(t, a) for t, _, a in r["asked"]] == [("write_file", True), ("edit_file", False), ("shell", True)],
      "ask approvals: %s" % r["asked"])
check(r["asked"] and r["asked"][0][1].startswith("write_file: "), "the question names the call: %s" % r["asked"][:1])
check(read(os.path.join(r["workdir"], "notes.txt")) == "alpha one\nalpha two\n", "the denied edit left the file")
check(read(os.path.join(r["workdir"], "shell.txt")) == "ran in work-ask", "the shell ran in the working folder")
out = r["outputs"]
check(out.get("e", {}).get("content") == denied and out["e"]["is_error"] is True, "denied edit row: %s" % out.get("e"))
check(out.get("w", {}).get("is_error") is False, "write row")
check("alpha two" in out.get("s", {}).get("content", "") and out["s"]["is_error"] is False, "shell row: %s" % out.get("s"))
check("notes.txt:2: alpha two" in out.get("g", {}).get("content", ""), "grep row: %s" % out.get("g"))

# acceptEdits: the edits run at once; the shell asks and is denied here.
r = results["acceptEdits"]
check([(t, a) for t, _, a in r["asked"]] == [("shell", False)], "acceptEdits approvals: %s" % r["asked"])
check(read(os.path.join(r["workdir"], "notes.txt")) == "alpha one\nbeta two\n", "acceptEdits edits the file")
check(read(os.path.join(r["workdir"], "shell.txt")) is None, "the denied command did not run")
out = r["outputs"]
check(out.get("s", {}).get("content") == denied, "denied shell row: %s" % out.get("s"))
check("notes.txt:2: beta two" in out.get("g", {}).get("content", ""), "grep sees the edit: %s" % out.get("g"))

# auto: nothing inside the folder asks; a write outside it still does and is denied.
r = results["auto"]
check([(t, a) for t, _, a in r["asked"]] == [("write_file", False)], "auto approvals: %s" % r["asked"])
check(r["asked"] and r["asked"][0][1].startswith("Write outside the working folder: "), "outside question")
check(read(os.path.join(r["workdir"], "notes.txt")) == "alpha one\nbeta two\n", "auto edits the file")
check(read(os.path.join(r["workdir"], "shell.txt")) == "ran in work-auto", "auto runs the command")
check(read(os.path.join(outside, "escape.txt")) is None, "nothing written outside the folder")
check("beta two" in r["outputs"].get("s", {}).get("content", ""), "auto shell row")
skill_file = os.path.join(data_dir, "workspace", ".claude", "skills", "tidy-notes", "SKILL.md")
check(r["outputs"].get("k", {}).get("content") == "Saved skill tidy-notes", "skill_save row: %s" % r["outputs"].get("k"))
check(read(skill_file) == r["outputs"].get("v", {}).get("content") and "1. sort" in (read(skill_file) or ""),
      "skill_view answers the stored file")

for mode in modes:
    r = results[mode]
    types = [e["type"] for e in r["events"]]
    check(types.count("toolStart") == types.count("toolEnd") == len(tool_round(mode)[0]["choices"][0]["message"]["tool_calls"]),
          "one start and end per call under %s" % mode)
    check(types.count("approval") == types.count("approvalResolved") == len(r["asked"]), "approvals resolved under " + mode)
    check([m["role"] for m in r["msgs"]] == ["user", "assistant", "tool", "assistant"], "stored roles under " + mode)
    rows = r["tool_rows"]
    check(len(rows) == 1 and rows[0]["content"].split("\n")[0] == "write_file: notes.txt", "tool row text under %s: %s" % (mode, rows[:1]))
check(len(fake.requests) == 6, "two model requests per run")
offered = [t["function"]["name"] for t in fake.requests[0]["body"].get("tools", [])] if fake.requests else []
check({"write_file", "edit_file", "shell", "grep", "skill_view"} <= set(offered), "the tools are offered")
check(all(q["headers"].get("Authorization") == "Bearer sk-e2e-test" for q in fake.requests), "the stored key is sent")

report(lines)
PY
echo "e2e agent_tools: ok"
