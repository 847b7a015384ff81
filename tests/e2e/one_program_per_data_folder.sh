#!/usr/bin/env bash
# One program per data folder: a second harness on the folder of a running one, by its path or through a
# symbolic link, says that the folder is in use, exits 1 and changes nothing in it, while the first goes
# on; after the first is killed with -9, its lock file left behind, the next start runs, and after a clean
# end, the one after that.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import os, subprocess, sys
harness, base, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report

data_dir = os.path.join(base, "data")
link = os.path.join(base, "link")
os.symlink(data_dir, link)

def tree(folder):
    """Every file and folder below `folder` with its size and change times."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            found[os.path.relpath(path, folder)] = (st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return found

def second_copy(path):
    return subprocess.run([harness, "--data-dir", path], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)

lines = []
first = Harness(harness, data_dir)
agent = first.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"], "permissionMode": "auto",
                                            "workdir": base}})["ok"]
made = first.call("session_create", {"input": {"agentId": agent["id"], "title": "kept"}})
check("ok" in made, "the first harness makes a session: %s" % made)
before = tree(data_dir)
check("agent.db" in before and "agent.lock" in before, "the folder holds the database and the lock: %s" % sorted(before))

for name, path in [("the same path", data_dir), ("a symbolic link to the folder", link)]:
    second = second_copy(path)
    check(second.returncode == 1, "%s: the second copy exits 1: %s" % (name, second.returncode))
    check("is in use by another copy of Corvane (process %d)" % first.proc.pid in second.stderr,
          "%s: the second copy says the folder is in use: %r" % (name, second.stderr))
    check(second.stdout == "", "%s: the second copy answers nothing: %r" % (name, second.stdout))
    check(tree(data_dir) == before, "%s: nothing in the folder changed" % name)

listed = first.call("sessions_list")
check([s["title"] for s in listed.get("ok", [])] == ["kept"], "the first harness goes on: %s" % listed)

# Killed with -9: the lock goes with the process, the file stays and does not block.
first.proc.kill()
first.proc.wait(timeout=30)
lines += first.lines
check(os.path.exists(os.path.join(data_dir, "agent.lock")), "the lock file is left behind")
after_kill = Harness(harness, link)
listed = after_kill.call("sessions_list")
check([s["title"] for s in listed.get("ok", [])] == ["kept"], "the start after the kill runs: %s" % listed)
check(after_kill.close(30) == 0, "it exits cleanly")
lines += after_kill.lines

again = Harness(harness, data_dir)
check("ok" in again.call("sessions_list"), "the start after a clean end runs")
check(again.close(30) == 0, "and exits cleanly")
lines += again.lines
report(lines)
PY
echo "e2e one_program_per_data_folder: ok"
