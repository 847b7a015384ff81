#!/usr/bin/env python3
"""Start-up and idle cost of the desktop program beside a bare GTK + WebKitGTK window.

    window_startup.py PROGRAM BARE_WINDOW [RUNS]

For each program, RUNS times (alternating): the time from launch to its "first-view" line (the program
runs with --report-first-view; the bare window prints the same line once its one-line page is painted).
Then, on one more launch of each: the memory of all its processes (the program, its web and network
processes: the sum of their PSS) after 10 s idle, and the CPU time they use over the next 5 s. Prints
both programs' figures and the ratios. Needs a display (run it under tests/window/with-display.sh).
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM, BARE = sys.argv[1], sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
TICK = os.sysconf("SC_CLK_TCK")
# Every launch's data folder lives under this one, which goes away when the script ends.
DATA_ROOT = tempfile.TemporaryDirectory(prefix="corvane-bench-")


def launch(argv):
    env = dict(os.environ)
    data = tempfile.mkdtemp(dir=DATA_ROOT.name)
    env["XDG_DATA_HOME"] = data  # a first start every time
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    deadline = start + 60
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if ready:
            line = proc.stdout.readline()
            if line.strip() == b"first-view" or not line:
                break
    elapsed = time.monotonic() - start
    if line.strip() != b"first-view":
        proc.kill()
        raise SystemExit(f"{argv[0]} never reported its first view")
    return proc, elapsed


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: the state, the parent, ..."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def summed(pids, figure):
    """The sum of figure(pid) over the processes that are still there to read."""
    total = 0
    for p in pids:
        try:
            total += figure(p)
        except (OSError, IndexError, ValueError):
            pass
    return total


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(int(stat_fields(entry)[1]), []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    def pss(p):
        with open(f"/proc/{p}/smaps_rollup") as f:
            return sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
    return summed(pids, pss)


def cpu_ticks(pids):
    return summed(pids, lambda p: sum(map(int, stat_fields(p)[11:13])))  # utime and stime, in clock ticks


def stop(proc):
    for p in reversed(tree(proc.pid)):
        try:
            os.kill(p, 15)
        except OSError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def idle_figures(argv):
    proc, _ = launch(argv)
    try:
        time.sleep(10)
        pids = tree(proc.pid)
        memory = pss_kib(pids)
        before = cpu_ticks(pids)
        time.sleep(5)
        used = (cpu_ticks(tree(proc.pid)) - before) / TICK
        return memory, used, len(pids)
    finally:
        stop(proc)


def main():
    program = [PROGRAM, "--report-first-view"]
    bare = [BARE]
    times = {"program": [], "bare": []}
    for _ in range(RUNS):
        for name, argv in (("bare", bare), ("program", program)):
            proc, elapsed = launch(argv)
            stop(proc)
            times[name].append(elapsed)
    start_p, start_b = statistics.median(times["program"]), statistics.median(times["bare"])
    mem_p, cpu_p, n_p = idle_figures(program)
    mem_b, cpu_b, n_b = idle_figures(bare)
    print(f"first view (median of {RUNS}): program {start_p * 1000:.0f} ms, bare window {start_b * 1000:.0f} ms, "
          f"ratio {start_p / start_b:.2f} (goal <= 1.3)")
    print(f"memory after 10 s idle (PSS): program {mem_p / 1024:.1f} MiB in {n_p} processes, bare window "
          f"{mem_b / 1024:.1f} MiB in {n_b}, ratio {mem_p / mem_b:.2f}, difference {(mem_p - mem_b) / 1024:.1f} MiB "
          f"(goal <= 40)")
    print(f"CPU over 5 s idle: program {cpu_p:.2f} s, bare window {cpu_b:.2f} s (goal: none)")


if __name__ == "__main__":
    main()
