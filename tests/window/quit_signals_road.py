#!/usr/bin/env python3
"""The desktop program's end by a signal, and its one data folder.

    quit_signals_road.py PROGRAM ARTIFACT_DIR

SIGTERM, SIGHUP and SIGINT end the program as the tray's Quit does: the window's state is saved, every
process below the program is gone, and the program ends by the signal. A signal during the start ends it
too. A second launch on the same session bus hands over and exits 0; a second launch from another session
bus on the same data folder says the folder is in use, and a signal ends it while its message is on screen,
the first copy going on. Run it under a session bus and a virtual display (tests/window/with-display.sh).
Every wait is bounded.
"""
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

PROGRAM = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


class Program:
    def __init__(self, data_home, bus=None):
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus
        self.proc = subprocess.Popen([PROGRAM, "--automation", "--report-first-view"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = queue.Queue(), queue.Queue()
        for stream, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, q=into: [q.put(line) for line in s], daemon=True).start()

    def wait_line(self, into, text, seconds=90):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                if text in into.get(timeout=0.5):
                    return True
            except queue.Empty:
                if self.proc.poll() is not None:
                    return False
        return False

    def end(self, sig, seconds=30):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "still running"


def below(pid):
    found, todo = [], [pid]
    while todo:
        at = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % at)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (at, task)) as f:
                    kids = [int(x) for x in f.read().split()]
            except OSError:
                kids = []
            found += kids
            todo += kids
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


base = tempfile.mkdtemp()
state_file = ".window-state.json"

for name, sig in (("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP), ("SIGINT", signal.SIGINT)):
    home = os.path.join(base, name)
    p = Program(home)
    check(p.wait_line(p.out, "first-view"), "%s: the interface is drawn" % name)
    time.sleep(0.5)
    kids = below(p.proc.pid)
    check(kids, "%s: the program runs processes of its own" % name)
    code = p.end(sig)
    check(code == -sig, "%s: the program ends by the signal: %s" % (name, code))
    check(os.path.exists(os.path.join(home, "io.kestrova.agent", state_file)),
          "%s: the window's state is saved as on a Quit" % name)
    left = [k for k in kids if alive(k)]
    check(left == [], "%s: nothing the program ran is left: %s" % (name, left))

# A signal during the start, before the window is drawn.
p = Program(os.path.join(base, "early"))
time.sleep(0.3)
code = p.end(signal.SIGTERM)
check(code == -signal.SIGTERM, "a signal during the start ends the program: %s" % code)

# One program per data folder, also across session buses.
home = os.path.join(base, "shared")
first = Program(home)
check(first.wait_line(first.out, "first-view"), "the first copy is drawn")
same_bus = Program(home)
check(same_bus.wait_line(same_bus.out, "already running"), "a second launch on the same bus hands over")
check(same_bus.proc.wait(timeout=60) == 0, "and exits 0")
daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                          text=True)
other_bus = Program(home, bus=daemon.stdout.readline().strip())
check(other_bus.wait_line(other_bus.err, "is in use by another copy of Corvane (process %d)" % first.proc.pid),
      "a launch from another session bus says the data folder is in use")
code = other_bus.end(signal.SIGTERM)
check(code == -signal.SIGTERM, "a signal ends it while its message is on screen: %s" % code)
daemon.terminate()
daemon.wait(timeout=30)
check(first.proc.poll() is None, "the first copy goes on")
code = first.end(signal.SIGTERM)
check(code == -signal.SIGTERM, "the first copy ends by the signal: %s" % code)

for f in failures:
    print("FAILED:", f)
sys.exit(1 if failures else 0)
