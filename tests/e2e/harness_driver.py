"""Drives build/corvane-harness from an end-to-end test: one JSON command a line in, answers, events and
notifications read back on a thread of their own, every wait bounded. Also the checks list that decides
the script's exit code."""
import json
import os
import queue
import sqlite3
import subprocess
import sys
import threading
import time

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def report(lines):
    """Prints the failed checks and, when there are any, the lines the harness printed, then exits 1."""
    for f in failures:
        print("FAILED:", f)
    if failures:
        for line in lines:
            print(json.dumps(line)[:400])
        sys.exit(1)


def wait_replies_recorded(data_dir, seconds=30):
    """Waits until every chat reply so far is written down as sent. A reply the platform took before its
    sending was recorded is sent again by the next start (no chat platform lets a sender drop a repeat), so a
    test that kills the program waits for this first when only the message the kill interrupts may be
    answered after it. Answers whether nothing waits."""
    deadline = time.time() + seconds
    while True:
        db = sqlite3.connect(os.path.join(data_dir, "agent.db"), timeout=10)
        try:
            waiting = db.execute("SELECT COUNT(*) FROM gateway_outbox WHERE state = 'pending'").fetchone()[0]
        finally:
            db.close()
        if waiting == 0 or time.time() >= deadline:
            return waiting == 0
        time.sleep(0.01)


class Harness:
    def __init__(self, harness, data_dir, *extra_args):
        self.proc = subprocess.Popen([harness, "--data-dir", data_dir, *extra_args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines, self.answers = [], {}
        self.next_id = 1000
        self.incoming = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.incoming.put(line)
        self.incoming.put(None)

    def send(self, cmd, args=None, i=None):
        """Sends one command and answers its id (a fresh one unless given)."""
        if i is None:
            self.next_id += 1
            i = self.next_id
        self.proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        return i

    def read_until(self, done, seconds=30, on_event=None):
        """Reads lines until done(line) holds; False when the time runs out or the output ends."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                line = self.incoming.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                return False
            msg = json.loads(line)
            self.lines.append(msg)
            if "id" in msg:
                self.answers[msg["id"]] = msg
            if on_event and msg.get("event") == "agent-event":
                on_event(msg["payload"]["event"])
            if done(msg):
                return True
        return False

    def await_since(self, start, done, seconds=30):
        """Like read_until, but a line already read from index `start` of self.lines on counts too: an
        event that came before the answer of the command that caused it was read by that call."""
        return any(done(m) for m in self.lines[start:]) or self.read_until(done, seconds)

    def call(self, cmd, args=None, i=None):
        """Sends one command and waits for its answer line ({} when none came)."""
        i = self.send(cmd, args, i)
        self.read_until(lambda m: m.get("id") == i)
        return self.answers.get(i, {})

    def run_send_after(self, session, prompt, seconds=10):
        """Starts a run in a session whose last run just sent "finished": the run lets go of the session
        only after that event, so a "BUSY" answer is asked again until the session is free."""
        deadline = time.time() + seconds
        while True:
            answer = self.call("run_send", {"sessionId": session, "prompt": prompt})
            if answer.get("error", {}).get("code") != "BUSY" or time.time() >= deadline:
                return answer
            time.sleep(0.02)

    def close(self, seconds=60):
        """Ends the input, waits for the harness to exit and reads what it printed last; its exit code."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=seconds)
        self.read_until(lambda m: False, 2)
        return code

    def notes(self):
        return [m["notify"] for m in self.lines if "notify" in m]
