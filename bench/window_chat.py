#!/usr/bin/env python3
"""How quickly the real window shows a long stored session, and what folding live run steps costs there.

    window_chat.py PROGRAM

Run under tests/window/with-display.sh (a fresh data folder). Starts the program in its --automation
mode, stores two sessions of 2,000 messages each straight into its database, then times, inside the page,
from the click on a session's row until its last message is on screen (median of several opens), and
what one live "agent-event" step costs from the host's event bridge until the page has drawn and laid
it out (median and p95 of 300 steps, beside the bridge's round trip alone), and a burst of them. Prints
the numbers beside their goals; asserts nothing about time.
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
ROUNDS = 7


def long_session(session_id, agent_id, start_ms):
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
            rows.append((session_id, "assistant", f"Answer {n}:\n\n```ts\nconst x = {n};\n```\nAll good.", None, agent_id))
    return [row + (start_ms + i,) for i, row in enumerate(rows)]


def store_sessions(driver):
    agent = driver.invoke("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
    check(agent["ok"], "an agent is made" + ("" if agent["ok"] else f": {agent}"))
    agent_id = agent["value"]["id"]
    ids = []
    for _ in range(2):
        made = driver.invoke("session_create", {"input": {"agentId": agent_id}})
        check(made["ok"], "a session is made" + ("" if made["ok"] else f": {made}"))
        ids.append(made["value"]["id"])
    db_path = Path(os.environ["XDG_DATA_HOME"]) / "io.kestrova.agent" / "agent.db"
    with sqlite3.connect(db_path, timeout=30) as db:
        for sid in ids:
            db.executemany("INSERT INTO messages(session_id, role, content, payload, agent_id, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?)", long_session(sid, agent_id, int(time.time() * 1000)))
    return ids


OPEN_SCRIPT = """
const sid = arguments[0];
const frame = () => new Promise(r => requestAnimationFrame(() => r()));
const t0 = performance.now();
document.querySelector(`[data-session="${sid}"] .session-open`).click();
(async () => {
  for (let i = 0; i < 600; i++) {
    await frame();
    const last = document.querySelectorAll('.conversation .assistant-par');
    if (document.querySelector(`[data-session="${sid}"].session-row-open`) && last.length
        && last[last.length - 1].textContent === 'All good.') return done(performance.now() - t0);
  }
  done(-1);
})();
"""

FOLD_SCRIPT = """
const [sid, count] = [arguments[0], arguments[1]];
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
  const conversation = document.querySelector('.conversation');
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
  // A burst: every step sent at once, timed until the last is on screen.
  const last = `Progress ${2 * count + 2}`;
  const b0 = performance.now();
  for (let i = count; i < 2 * count + 4; i++) await emit(step_of(i));
  let shown = -1;
  for (let i = 0; i < 6000 && shown < 0; i++) {
    await frame();
    if (conversation.innerText.includes(last)) shown = performance.now() - b0;
  }
  // As many round trips through the bridge for an event nobody listens to: the bridge alone.
  const r0 = performance.now();
  for (let i = 0; i < count; i++) await bridge.invoke('plugin:event|emit', {event: 'bench-probe', payload: {n: i}});
  done({steps, shown, bridgeOnly: performance.now() - r0});
})();
"""


def main():
    with window_session(PROGRAM) as driver:
        booted(driver)
        ids = store_sessions(driver)
        driver.call("POST", "/refresh", {})
        booted(driver)
        wait_for("both sessions in the list", lambda: driver.count(".session-open") >= 2)
        opens = [driver.run_async(OPEN_SCRIPT, ids[r % 2]) for r in range(ROUNDS)]
        check(all(t >= 0 for t in opens), f"every open showed the last message: {opens}")
        # Live steps go to the session the last round left open.
        # Room for a slow, busy machine: about 0.5 s per step at worst, burst and probe included.
        fold = driver.run_async(FOLD_SCRIPT, ids[(ROUNDS - 1) % 2], EVENTS, seconds=120 + EVENTS * 1.5)
        check("failed" not in fold, f"every live step was drawn: {fold}")
        check(fold.get("shown", -1) >= 0, "the last step of the burst was shown")
    median = sorted(opens)[len(opens) // 2]
    first = opens[0]
    steps = sorted(fold.get("steps") or [0])
    step_median = steps[len(steps) // 2]
    step_p95 = steps[min(len(steps) - 1, int(len(steps) * 0.95))]
    print(f"open a stored session of {MESSAGES} messages in the real window: first {first:.1f} ms "
          f"(goal: under 150 ms), median {median:.1f} ms over {ROUNDS} opens (goal: under 60 ms), "
          f"slowest {max(opens):.1f} ms")
    print(f"one live step through the host until drawn and laid out: median {step_median:.2f} ms, "
          f"p95 {step_p95:.2f} ms over {EVENTS} steps (goal: median under 8 ms); "
          f"the bridge's round trip alone: {fold['bridgeOnly'] / EVENTS:.2f} ms per step")
    print(f"a burst of {EVENTS + 4} steps until the last is shown: {fold['shown']:.1f} ms, "
          f"{fold['shown'] / (EVENTS + 4):.2f} ms per step")
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())
