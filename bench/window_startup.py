#!/usr/bin/env python3
"""Start-up and idle cost of the desktop program beside two bare GTK + WebKitGTK windows.

    window_startup.py PROGRAM BARE_WINDOW [RUNS]

The references are the same bare window (bench/bare_window.cc) loading the same small static page: once
with WebKit's defaults ("stock"), once set up as the program sets up its web view ("same settings":
compositing off, web data in folders of its own, the scheme secure and CORS-enabled). The goals are
measured against the second, which does the same kind of work as the program.

After one launch of each to warm the machine's caches (shaders, files), for each of the three, RUNS
times (alternating, a fresh data folder each time): the time from launch to its "first-view" line (the
program runs with --report-first-view). Then, over MEMORY_ROUNDS more launches of each (alternating): the
memory of all its processes (the window's own, its web and network processes: the sum of their PSS) after
10 s idle, and the CPU time they use over the next 30 s; medians are printed with the share of each
process and the sum of the processes' anonymous memory. Last, the program in its --automation mode with
a stored conversation of 2,000 messages (as bench/window_chat.py stores them): its memory after 10 s
idle, then again 10 s after that conversation has been opened; then the CPU time its processes use over
30 s with that finished conversation on the Chat screen and nothing going on (from 14 s after a key typed
into its focused message box and erased, past the 10 s after which a caret stops blinking), and over 30 s
on the Settings screen, beside the bare window's idle figure. Then the first view on one data folder
holding a history of 200,000 messages (BENCH_HISTORY), RUNS times after a clean end of the program (ended
by SIGTERM, as a log-out ends it) and RUNS times after an unclean one (killed), beside the empty folder's.
Needs a display (run it under tests/window/with-display.sh).
"""
import os
import select
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "window"))
from window_driver import booted, check, exit_code, wait_for, window_session  # noqa: E402
from x_screen import move_pointer, press_key, window_origin  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from window_chat import MESSAGES, long_session, mark_of  # noqa: E402  the chat benchmark's stored conversation

PROGRAM, BARE = sys.argv[1], sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 7
MEMORY_ROUNDS = int(os.environ.get("BENCH_MEMORY_ROUNDS", "3"))
IDLE_S = 10
# Long enough to hold the web engine's own upkeep after start-up (a full collection of the script heap,
# its helper threads started and ended), which every window does once at some time in its first half
# minute: over a few seconds the figure says more about when that falls than about what the window does.
CPU_S = 30
# GTK's default time after the last key at which a text caret stops blinking (10 s; the window then takes
# about two more to hold it, shown), and a little more.
CARET_REST_S = 14
TICK = os.sysconf("SC_CLK_TCK")
# Every launch's data and cache folders live under this one, which goes away when the script ends.
DATA_ROOT = tempfile.TemporaryDirectory(prefix="corvane-bench-", ignore_cleanup_errors=True)
KINDS = {
    "stock": [BARE],
    "same": [BARE, "--same-settings"],
    "program": [PROGRAM, "--report-first-view"],
}
LABELS = {"stock": "bare window, WebKit's defaults", "same": "bare window, the program's settings",
          "program": "program"}


def fresh_folders(env):
    """A first start every time: a data folder nobody has used. The cache folder stays, as a user's does:
    the machine's GL shader cache lives there, and without it every launch compiles its shaders anew."""
    env["XDG_DATA_HOME"] = tempfile.mkdtemp(dir=DATA_ROOT.name)
    return env


def launch(argv, data_home=None):
    env = fresh_folders(dict(os.environ))
    if data_home:
        env["XDG_DATA_HOME"] = data_home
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


def pss_and_anonymous(pid):
    """PSS and anonymous memory (KiB) of a process. PSS splits the pages of shared libraries among every
    process of the machine that maps them, so it moves with what else runs (other WebKit windows halve
    a library's share); the anonymous part (heaps, the script engine, stacks) is the process's own work."""
    pss = anonymous = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss += int(line.split()[1])
            elif line.startswith("Anonymous:"):
                anonymous += int(line.split()[1])
    return pss, anonymous


def role(pid):
    """The window's own process, its web process or its network process (by command name)."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    return "web" if "WebProces" in name else "network" if "NetworkPr" in name else "window"  # names cut at 15


def memory_kib(pids):
    """The PSS of the processes, in KiB: their sum, the share of each role, and the sum of their anonymous
    memory."""
    shares, anonymous = {}, 0
    for p in pids:
        try:
            (kib, own), r = pss_and_anonymous(p), role(p)
        except OSError:
            continue
        shares[r] = shares.get(r, 0) + kib
        anonymous += own
    return sum(shares.values()), shares, anonymous


def cpu_ticks(pids):
    return summed(pids, lambda p: sum(map(int, stat_fields(p)[11:13])))  # utime and stime, in clock ticks


def cpu_by_role(pid, seconds):
    """The CPU time (s) the processes of `pid` use over the next `seconds`, by role."""
    pids = tree(pid)
    roles = {}
    for p in pids:
        try:
            roles[p] = role(p)
        except OSError:
            pass
    before = {p: cpu_ticks([p]) for p in roles}
    time.sleep(seconds)
    used = {}
    for p, r in roles.items():
        used[r] = used.get(r, 0) + (cpu_ticks([p]) - before[p]) / TICK
    return used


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


def kill(proc):
    """An unclean end: every process of the program killed at once."""
    for p in reversed(tree(proc.pid)):
        try:
            os.kill(p, 9)
        except OSError:
            pass
    proc.wait(timeout=10)


def idle_figures(argv):
    """Memory after IDLE_S s idle, and the CPU time used over the CPU_S s after that."""
    proc, _ = launch(argv)
    try:
        time.sleep(IDLE_S)
        pids = tree(proc.pid)
        total, shares, anonymous = memory_kib(pids)
        before = cpu_ticks(pids)
        time.sleep(CPU_S)
        used = (cpu_ticks(tree(proc.pid)) - before) / TICK
        return total, shares, used, anonymous
    finally:
        stop(proc)


OPEN_SCRIPT = """
const [sid, mark] = [arguments[0], arguments[1]];
document.querySelector(`[data-session="${sid}"] .session-open`).click();
(async () => {
  for (let i = 0; i < 600; i++) {
    await new Promise(r => requestAnimationFrame(() => r()));
    const last = document.querySelectorAll('.conversation-box-open .assistant-par');
    if (last.length && last[last.length - 1].textContent === mark) return done(true);
  }
  done(false);
})();
"""


def program_pid():
    """The program started by the WebDriver: the process under this script running PROGRAM."""
    target = os.path.realpath(PROGRAM)
    for p in tree(os.getpid()):
        try:
            if os.path.realpath(f"/proc/{p}/exe") == target:
                return p
        except OSError:
            pass
    return None


def conversation_figures():
    """The program's memory (automation mode) after 10 s idle, then 10 s after opening a stored
    conversation of MESSAGES messages; then its CPU time by role over CPU_S s idle with that finished
    conversation on the Chat screen, and over CPU_S s idle on the Settings screen."""
    fresh_folders(os.environ)  # the WebDriver starts the program with this script's environment
    with window_session(PROGRAM) as driver:
        booted(driver)
        agent = driver.invoke("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
        check(agent["ok"], "an agent is made")
        made = driver.invoke("session_create", {"input": {"agentId": agent["value"]["id"]}})
        check(made["ok"], "a session is made")
        sid = made["value"]["id"]
        db_path = Path(os.environ["XDG_DATA_HOME"]) / "io.kestrova.agent" / "agent.db"
        with sqlite3.connect(db_path, timeout=30) as db:
            db.executemany("INSERT INTO messages(session_id, role, content, payload, agent_id, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           long_session(sid, agent["value"]["id"], int(time.time() * 1000), mark_of(0)))
        driver.call("POST", "/refresh", {})
        booted(driver)
        wait_for("the session in the list", lambda: driver.count(f'[data-session="{sid}"] .session-open') > 0)
        pid = program_pid()
        time.sleep(IDLE_S)
        before = memory_kib(tree(pid))
        check(driver.run_async(OPEN_SCRIPT, sid, mark_of(0)), "the conversation opened to its last message")
        time.sleep(IDLE_S)
        after = memory_kib(tree(pid))
        # A user who typed and left: real key presses, through the display, into the focused message box.
        left, top = window_origin()
        move_pointer(left + 200, top + 200)
        press_key("a")
        press_key("BackSpace")
        time.sleep(CARET_REST_S)
        chat_cpu = cpu_by_role(pid, CPU_S)
        driver.run("document.querySelector('[data-view=settings]').click();")
        wait_for("the Settings screen", lambda: driver.count("[data-setting=language]") > 0)
        time.sleep(IDLE_S)
        settings_cpu = cpu_by_role(pid, CPU_S)
    return before, after, chat_cpu, settings_cpu


def cpu_text(used):
    return f"{sum(used.values()):.2f} s (" + ", ".join(f"{r} {s:.2f}" for r, s in sorted(used.items())) + ")"


HISTORY = int(os.environ.get("BENCH_HISTORY", "200000"))
HISTORY_SESSIONS = 100
# About a kilobyte of text per message: a long history's database is a few hundred megabytes.
FILLER = " ".join(f"word{i % 97} text{i % 13}" for i in range(80))


def history_figures():
    """First-view times on one data folder with HISTORY stored messages: after a clean end, after an
    unclean one."""
    home = tempfile.mkdtemp(dir=DATA_ROOT.name)
    argv = KINDS["program"]
    stop(launch(argv, home)[0])  # the program makes its database
    db_path = Path(home) / "io.kestrova.agent" / "agent.db"
    with sqlite3.connect(db_path, timeout=30) as db:
        now = int(time.time() * 1000)
        per = HISTORY // HISTORY_SESSIONS
        for s in range(HISTORY_SESSIONS):
            db.execute("INSERT INTO sessions(id, title, engine, created_at, updated_at) VALUES (?, ?, 'openai', ?, ?)",
                       (f"h{s}", f"History {s}", now + s, now + s))
            db.executemany("INSERT INTO messages(session_id, role, content, created_at) VALUES (?, ?, ?, ?)",
                           ((f"h{s}", "user" if i % 2 == 0 else "assistant", f"message {s}-{i} {FILLER}", now + i)
                            for i in range(per)))
            db.commit()
    size = db_path.stat().st_size
    stop(launch(argv, home)[0])  # the first start after another program wrote the file reads it in full
    clean, unclean = [], []
    for _ in range(RUNS):
        proc, elapsed = launch(argv, home)
        clean.append(elapsed)
        kill(proc)
        proc, elapsed = launch(argv, home)
        unclean.append(elapsed)
        stop(proc)
    return size, clean, unclean


def mib(kib):
    return kib / 1024


def shares_text(shares):
    return ", ".join(f"{r} {mib(k):.1f}" for r, k in sorted(shares.items(), key=lambda kv: -kv[1]))


def main():
    for argv in KINDS.values():  # one launch each first: what the machine caches (shaders, files) is warm
        stop(launch(argv)[0])
    times = {kind: [] for kind in KINDS}
    for _ in range(RUNS):
        for kind, argv in KINDS.items():
            proc, elapsed = launch(argv)
            stop(proc)
            times[kind].append(elapsed)
    memory = {kind: [] for kind in KINDS}
    for _ in range(MEMORY_ROUNDS):
        for kind, argv in KINDS.items():
            memory[kind].append(idle_figures(argv))
    start = {kind: statistics.median(t) for kind, t in times.items()}
    print(f"first view, median of {RUNS} alternating launches:")
    for kind in KINDS:
        spread = f"{min(times[kind]) * 1000:.0f}-{max(times[kind]) * 1000:.0f}"
        print(f"  {LABELS[kind]}: {start[kind] * 1000:.0f} ms (range {spread} ms)")
    print(f"  program / same settings {start['program'] / start['same']:.2f} (goal <= 1.1); "
          f"program / defaults {start['program'] / start['stock']:.2f}; "
          f"same settings / defaults {start['same'] / start['stock']:.2f}")

    def median_of(kind):
        figures = sorted(memory[kind], key=lambda f: f[0])
        return figures[len(figures) // 2]

    idle = {kind: median_of(kind) for kind in KINDS}
    print(f"memory of all processes after {IDLE_S} s idle (PSS, MiB; median of {MEMORY_ROUNDS} launches):")
    for kind in KINDS:
        total, shares, _, anonymous = idle[kind]
        print(f"  {LABELS[kind]}: {mib(total):.1f} ({shares_text(shares)}); anonymous {mib(anonymous):.1f}")
    same, program = idle["same"][0], idle["program"][0]
    print(f"  program - same settings {mib(program - same):+.1f} MiB (goal <= +30), ratio {program / same:.2f}; "
          f"program - defaults {mib(program - idle['stock'][0]):+.1f} MiB; "
          f"anonymous memory, program - same settings {mib(idle['program'][3] - idle['same'][3]):+.1f} MiB")
    used = {k: statistics.median(f[2] for f in memory[k]) for k in KINDS}
    print(f"CPU over {CPU_S} s idle from {IDLE_S} s on (median of {MEMORY_ROUNDS} launches): "
          + ", ".join(f"{LABELS[k]} {used[k]:.2f} s" for k in KINDS)
          + " (goal: within 0.05 s of the bare window with the same settings, which does the same engine upkeep)")
    size, clean, unclean = history_figures()
    print(f"first view with a history of {HISTORY} messages ({size / 2**20:.0f} MB), median of {RUNS}: "
          f"after a clean end {statistics.median(clean) * 1000:.0f} ms "
          f"({statistics.median(clean) / start['same']:.2f}x the same-settings bare window, range "
          f"{min(clean) * 1000:.0f}-{max(clean) * 1000:.0f} ms); after an unclean end (killed) "
          f"{statistics.median(unclean) * 1000:.0f} ms (range {min(unclean) * 1000:.0f}-{max(unclean) * 1000:.0f} ms, "
          f"the database read in full first); empty data folder {start['program'] * 1000:.0f} ms")
    before, after, chat_cpu, settings_cpu = conversation_figures()
    print(f"memory with a stored conversation of {MESSAGES} messages (the program in its automation mode), "
          f"{IDLE_S} s idle: before opening it {mib(before[0]):.1f} MiB ({shares_text(before[1])}); "
          f"after {mib(after[0]):.1f} MiB ({shares_text(after[1])}), "
          f"{mib(after[0] - same):+.1f} MiB over the same-settings bare window; anonymous memory "
          f"{mib(after[2] - idle['same'][3]):+.1f} MiB over it")
    print(f"CPU over {CPU_S} s idle on the Chat screen with that finished conversation open: {cpu_text(chat_cpu)}; "
          f"on the Settings screen: {cpu_text(settings_cpu)}; bare window with the same settings "
          f"{used['same']:.2f} s (goal: the Chat screen as quiet as Settings)")
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())
