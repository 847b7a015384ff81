#!/usr/bin/env python3
"""How quickly the real window shows a long stored session, what switching between open sessions and
folding live run steps cost there, and whether the web process grows as sessions are opened again.

    window_chat.py PROGRAM

Run under tests/window/with-display.sh (a fresh data folder). Starts the program in its --automation
mode and stores several sessions of 2,000 messages each straight into its database. Then, timed inside
the page from the click on a session's row until its last message is on screen:
  - cold opens: each session opened once, for the first time since the window started;
  - warm switches: 60 more opens going round the sessions already opened, with the web process's memory
    (PSS and RSS) read after the first few, after the last and again after 10 s of idle.
Then what one live "agent-event" step costs from the host's event bridge until the page has drawn and
laid it out (300 steps, beside the bridge's round trip alone), a burst of 304 steps sent at once as a run
sends them (and once more with a round trip through the page per step), and one
live run of 1,000 steps, to show whether a step's cost grows with the run. Prints the figures beside their
goals; asserts nothing about time.
"""
import json
import os
import sqlite3
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "window"))
from window_driver import booted, check, exit_code, wait_for, window_session  # noqa: E402

PROGRAM = sys.argv[1]
MESSAGES = int(os.environ.get("BENCH_MESSAGES", "2000"))
EVENTS = int(os.environ.get("BENCH_EVENTS", "300"))
SESSIONS = int(os.environ.get("BENCH_SESSIONS", "12"))
REOPENS = int(os.environ.get("BENCH_REOPENS", "60"))
LONG_RUN = int(os.environ.get("BENCH_LONG_RUN", "1000"))
# The memory the web process holds after this many re-opens is where the growth is counted from.
SETTLED = 5
IDLE_SECONDS = 10


def long_session(session_id, agent_id, start_ms, mark):
    rows = []
    for i in range(MESSAGES):
        n = i + 1
        kind = i % 4
        if kind == 0:
            rows.append((session_id, "user", f"question {n} about the build", None, None))
        elif kind == 1:
            blocks = [{"t": "tool_use", "id": f"u{n}", "name": "read_file", "input": {"path": f"src/file_{n}.ts"}}]
            rows.append((session_id, "assistant", "", json.dumps({"blocks": blocks}), agent_id))
        elif kind == 2:
            blocks = [{"t": "tool_result", "id": f"u{n - 1}", "content": "+a\n-b\n", "is_error": False}]
            rows.append((session_id, "tool", "", json.dumps({"blocks": blocks}), agent_id))
        else:
            rows.append((session_id, "assistant", f"Answer {n}:\n\n```ts\nconst x = {n};\n```\n{mark}", None, agent_id))
    return [row + (start_ms + i,) for i, row in enumerate(rows)]


def mark_of(index):
    """The closing line of every answer of the index-th session: its last one tells the sessions apart."""
    return f"All good {index}."


def store_sessions(driver):
    agent = driver.invoke("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
    check(agent["ok"], "an agent is made" + ("" if agent["ok"] else f": {agent}"))
    agent_id = agent["value"]["id"]
    ids = []
    for _ in range(SESSIONS):
        made = driver.invoke("session_create", {"input": {"agentId": agent_id}})
        check(made["ok"], "a session is made" + ("" if made["ok"] else f": {made}"))
        ids.append(made["value"]["id"])
    db_path = Path(os.environ["XDG_DATA_HOME"]) / "io.kestrova.agent" / "agent.db"
    with sqlite3.connect(db_path, timeout=30) as db:
        for index, sid in enumerate(ids):
            db.executemany("INSERT INTO messages(session_id, role, content, payload, agent_id, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           long_session(sid, agent_id, int(time.time() * 1000), mark_of(index)))
    return ids


OPEN_SCRIPT = """
const [sid, mark] = [arguments[0], arguments[1]];
const frame = () => new Promise(r => requestAnimationFrame(() => r()));
const t0 = performance.now();
document.querySelector(`[data-session="${sid}"] .session-open`).click();
(async () => {
  for (let i = 0; i < 600; i++) {
    await frame();
    const last = document.querySelectorAll('.conversation-box-open .assistant-par');
    if (document.querySelector(`[data-session="${sid}"].session-row-open`) && last.length
        && last[last.length - 1].textContent === mark) return done(performance.now() - t0);
  }
  done(-1);
})();
"""

# Live steps sent one at a time, then (when `burst` is set) a burst sent at once. A run that `starts`
# begins with a "started" step, which clears the session's live steps.
FOLD_SCRIPT = """
const [sid, count, burst] = [arguments[0], arguments[1], arguments[2]];
const bridge = window.__CORVANE__;
const frame = () => new Promise(r => requestAnimationFrame(() => r()));
const emit = event => bridge.invoke('plugin:event|emit', {event: 'agent-event', payload: {sessionId: sid, event}});
const step_of = i => {
  const kind = i % 4;
  return kind === 0 ? {type: 'toolStart', id: `c${i}`, name: 'shell', summary: `step ${i}`}
    : kind === 1 ? {type: 'toolEnd', id: `c${i - 1}`, output: 'ok\\nexit code 0', isError: false}
    : kind === 2 ? {type: 'text', text: `Progress ${i}`}
    : {type: 'usage', inputTokens: i, outputTokens: i, credits: null, costUsd: null};
};
(async () => {
  await emit({type: 'started', engine: 'openai', model: null});
  await new Promise(r => setTimeout(r, 500));
  const conversation = document.querySelector('.conversation-box-open .conversation');
  // One step at a time: from sending it through the host until the page has drawn it into the
  // conversation and laid it out. Between steps the page waits for the next frame and the first task
  // after it. The web view paints without a GPU and hands each picture to the host, so the previous
  // step's picture can still be on its way when the next step is sent: a step's time includes what its
  // predecessor left to paint, as it does in a busy run.
  const steps = [];
  for (let i = 0; i < count; i++) {
    let changed;
    const seen = new Promise(r => { changed = r; });
    const observer = new MutationObserver(() => changed(true));
    observer.observe(document.querySelector('.chat-frame'), {childList: true, subtree: true, characterData: true, attributes: true});
    const t0 = performance.now();
    await emit(step_of(i));
    const ok = await Promise.race([seen, new Promise(r => setTimeout(() => r(false), 2000))]);
    void conversation.scrollHeight;
    const t = performance.now() - t0;
    observer.disconnect();
    if (!ok) return done({failed: i});
    steps.push(t);
    await frame();
    await new Promise(r => setTimeout(r, 0));
  }
  if (!burst) return done({steps});
  // A burst as a run sends one: the back end hands the host each step as it comes and never waits for
  // the page, so every step goes to the host at once, none waiting for the page's answer to the one
  // before; timed until the last is on screen. Then the same burst once more with a round trip through
  // the page per step, as this benchmark sent it before, for comparison.
  const burst_shown = async (first, paced) => {
    const last = `Progress ${first + burst - 2}`;
    const b0 = performance.now();
    const sent = [];
    for (let i = first; i < first + burst; i++) {
      if (paced) await emit(step_of(i));
      else sent.push(emit(step_of(i)));
    }
    await Promise.all(sent);
    for (let i = 0; i < 6000; i++) {
      if (conversation.innerText.includes(last)) return performance.now() - b0;
      await frame();
    }
    return -1;
  };
  const shown = await burst_shown(count, false);
  const shownPaced = await burst_shown(count + burst, true);
  // As many round trips through the bridge for an event nobody listens to: the bridge alone.
  const r0 = performance.now();
  for (let i = 0; i < count; i++) await bridge.invoke('plugin:event|emit', {event: 'bench-probe', payload: {n: i}});
  done({steps, shown, shownPaced, bridgeOnly: performance.now() - r0});
})();
"""


def web_process_memory():
    """(PSS, RSS) in KiB of the web process this benchmark's window started: the one WebKit web process
    among this script's descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), name)
        except (OSError, ValueError):
            continue

    def ours(pid):
        while pid in parents and pid > 1:
            if pid == os.getpid():
                return True
            pid = parents[pid][0]
        return False

    web = [pid for pid, (_, name) in parents.items() if name.startswith("WebKitWebProces") and ours(pid)]
    check(len(web) == 1, f"one web process of the window: {web}")
    figures = {"Pss:": 0, "Rss:": 0}
    with open(f"/proc/{web[0]}/smaps_rollup") as f:
        for line in f:
            key = line.split()[0]
            if key in figures:
                figures[key] = int(line.split()[1])
    return figures["Pss:"], figures["Rss:"]


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]


def open_session(driver, ids, index):
    return driver.run_async(OPEN_SCRIPT, ids[index], mark_of(index))


def main():
    with window_session(PROGRAM) as driver:
        booted(driver)
        ids = store_sessions(driver)
        driver.call("POST", "/refresh", {})
        booted(driver)
        wait_for("every session in the list", lambda: driver.count(".session-open") >= SESSIONS)
        cold = [open_session(driver, ids, i) for i in range(SESSIONS)]
        check(all(t >= 0 for t in cold), f"every cold open showed the session's last message: {cold}")
        warm = []
        memory = []
        for r in range(REOPENS):
            warm.append(open_session(driver, ids, r % SESSIONS))
            if r + 1 == SETTLED:
                memory.append(web_process_memory())
        memory.append(web_process_memory())
        time.sleep(IDLE_SECONDS)
        memory.append(web_process_memory())
        check(all(t >= 0 for t in warm), f"every warm switch showed the session's last message: {warm}")
        # Live steps go to the session the last switch left open.
        live_id = ids[(REOPENS - 1) % SESSIONS]
        # Room for a slow, busy machine: about 0.5 s per step at worst, burst and probe included.
        fold = driver.run_async(FOLD_SCRIPT, live_id, EVENTS, EVENTS + 4, seconds=120 + EVENTS * 1.5)
        check("failed" not in fold, f"every live step was drawn: {fold}")
        check(fold.get("shown", -1) >= 0 and fold.get("shownPaced", -1) >= 0, "the last step of each burst was shown")
        long_run = driver.run_async(FOLD_SCRIPT, live_id, LONG_RUN, 0, seconds=120 + LONG_RUN * 0.5)
        check("failed" not in long_run, f"every step of the long run was drawn: {long_run}")
    mib = lambda kib: kib / 1024  # noqa: E731
    (pss0, rss0), (pss1, rss1), (pss2, rss2) = memory
    print(f"cold open of a stored session of {MESSAGES} messages in the real window, each of {SESSIONS} "
          f"sessions opened once: first {cold[0]:.1f} ms, median {median(cold):.1f} ms, p95 {p95(cold):.1f} ms "
          f"(goal: under 120 ms)")
    print(f"warm switch to a session already opened: median {median(warm):.1f} ms, p95 {p95(warm):.1f} ms "
          f"over {REOPENS} switches (goal: under 40 ms)")
    print(f"web process after {SETTLED} re-opens: PSS {mib(pss0):.1f} MiB, RSS {mib(rss0):.1f} MiB; "
          f"after {REOPENS}: PSS {mib(pss1 - pss0):+.1f} MiB, RSS {mib(rss1 - rss0):+.1f} MiB; "
          f"after {IDLE_SECONDS} s idle: PSS {mib(pss2 - pss0):+.1f} MiB, RSS {mib(rss2 - rss0):+.1f} MiB "
          f"(goal: within 5 MiB)")
    steps = fold["steps"]
    print(f"one live step through the host until drawn and laid out: median {median(steps):.2f} ms, "
          f"p95 {p95(steps):.2f} ms over {EVENTS} steps (goal: median under 8 ms); "
          f"the bridge's round trip alone: {fold['bridgeOnly'] / EVENTS:.2f} ms per step")
    print(f"a burst of {EVENTS + 4} steps sent as a run sends them, until the last is shown: {fold['shown']:.1f} ms, "
          f"{fold['shown'] / (EVENTS + 4):.2f} ms per step (goal: under 5 ms); the same burst with a round "
          f"trip through the page per step: {fold['shownPaced'] / (EVENTS + 4):.2f} ms per step")
    run = long_run["steps"]
    head, tail = run[:100], run[-100:]
    print(f"one live run of {LONG_RUN} steps: median {median(run):.2f} ms, p95 {p95(run):.2f} ms; "
          f"steps 1-100 median {median(head):.2f} ms, steps {LONG_RUN - 99}-{LONG_RUN} median {median(tail):.2f} ms "
          f"(a step should not cost more as the run grows)")
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())
