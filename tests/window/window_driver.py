"""What the real-window scripts share: a small WebDriver client for WebKitWebDriver, bounded waits, and the
checks list that decides the exit code.

Every wait is bounded; every check prints one line, "ok" or "FAIL", with what it checked.
"""
import base64
import contextlib
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The key WebDriver uses for Enter in a typed text.
ENTER = "\ue007"


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as answer:
                return json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read()[:500]!r}") from None

    def call(self, method, path, body=None, timeout=60):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def run(self, script, *args):
        """Runs `script` (a function body) with its arguments and answers what it returns."""
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, seconds=None):
        """Runs `script` with its arguments and a `done` callback; answers what it passed to done.
        `seconds` raises the session's script timeout (30 s by default) for a long script."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        if seconds is None:
            return self.call("POST", "/execute/async", {"script": wrapped, "args": list(args)})
        self.call("POST", "/timeouts", {"script": int(seconds * 1000)})
        return self.call("POST", "/execute/async", {"script": wrapped, "args": list(args)}, timeout=seconds + 30)

    def invoke(self, cmd, args=None):
        """{"ok": bool, "value": answer or failure} of one bridge call."""
        return self.run_async(
            "window.__CORVANE__.invoke(arguments[0], arguments[1]).then("
            "v => done({ok: true, value: v}), e => done({ok: false, value: e}));", cmd, args or {})

    def find(self, selector):
        """The element reference of the first match of a CSS selector, or None."""
        found = self.call("POST", "/elements", {"using": "css selector", "value": selector})
        return found[0] if found else None

    def click(self, element):
        self.call("POST", f"/element/{element_id(element)}/click", {})

    def clear(self, element):
        self.call("POST", f"/element/{element_id(element)}/clear", {})

    def type(self, element, text):
        self.call("POST", f"/element/{element_id(element)}/value", {"text": text})

    def text(self, selector):
        """The text of the first match of a CSS selector ("" when none)."""
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", selector)

    def count(self, selector):
        return self.run("return document.querySelectorAll(arguments[0]).length;", selector)


def running_copies(program):
    """The running processes of this very program file (a build of its own: no other copy shares it)."""
    target = os.path.realpath(program)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") == target:
                found.append(int(entry))
        except OSError:
            pass
    return found


def element_id(element):
    return next(iter(element.values()))


def wait_for(what, predicate, seconds=30, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    check(False, f"waited {seconds} s for {what}")
    return False


def start_driver():
    port = free_port()
    proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = Driver(port)

    def up():
        try:
            driver.request("GET", "/status", timeout=2)
            return True
        except (OSError, RuntimeError):
            return False

    wait_for("the WebDriver to listen", up, seconds=20)
    return proc, driver


@contextlib.contextmanager
def window_session(program):
    """A WebDriver session on the program started in its --automation mode; ended and stopped on exit."""
    driver_proc, driver = start_driver()
    try:
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "Corvane",
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}
        driver.session = driver.request("POST", "/session", caps, timeout=120)["value"]["sessionId"]
        yield driver
    finally:
        if driver.session:
            try:
                driver.request("DELETE", f"/session/{driver.session}", timeout=30)
            except (OSError, RuntimeError):
                pass
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()


def booted(driver):
    """Waits until the interface has drawn into #root."""
    return wait_for("the interface to draw into #root", lambda: driver.run(
        "const r = document.getElementById('root'); return !!r && r.childElementCount > 0;"))


def screenshot(driver, path):
    """Keeps a screenshot of the window at `path` (a Path)."""
    time.sleep(1)  # a screenshot right after a change can be stale
    # The driver's screenshot waits for the page to draw a frame, and an idle page draws none: changes of
    # opacity that cannot be seen keep it drawing for a few seconds, whenever the wait begins.
    driver.run("const b = document.body, end = Date.now() + 4000;"
               "const t = setInterval(() => { b.style.opacity = b.style.opacity === '0.999' ? '0.998' : '0.999';"
               "  if (Date.now() > end) { clearInterval(t); b.style.opacity = ''; } }, 30);")
    path.write_bytes(base64.b64decode(driver.call("GET", "/screenshot")))
    return check(path.stat().st_size > 1000, f"a screenshot was kept: {path}")


class Stop(Exception):
    """A step the rest of a road needs did not happen; its failure is already counted."""


def need(condition):
    if not condition:
        raise Stop()


def shown(driver, selector):
    return lambda: driver.count(selector) > 0


def click(driver, selector, seconds=10):
    """Clicks the first match of `selector`, waiting a little for it to be drawn."""
    need(wait_for(f"{selector} to click", shown(driver, selector), seconds=seconds))
    driver.click(driver.find(selector))


def click_text(driver, selector, text, seconds=10):
    """Clicks the first match of `selector` whose text is `text`, waiting a little for it to be drawn."""
    find = lambda: driver.run("return [...document.querySelectorAll(arguments[0])]"
                              ".find(e => e.textContent.trim() === arguments[1]) || null;", selector, text)
    need(wait_for(f"{text!r} to click", lambda: find() is not None, seconds=seconds))
    driver.click(find())


def origin_conversation(driver, title, mark, asked, answer, shot):
    """A bot's conversation the harness held, as the window shows it: its row in the list (found by `title`)
    carries the origin's mark, and opened it holds the user's `asked` text, the `answer` and the note that
    names the origin; a screenshot is kept at `shot`."""
    rows = "return [...document.querySelectorAll('[data-testid=session-row]')]"
    need(wait_for(f"the {mark} conversation in the list",
                  lambda: title in driver.run(rows + ".map(r => r.innerText).join('\\n');")))
    check(driver.run(rows + ".filter(r => r.innerText.includes(arguments[0]))"
                     ".some(r => !!r.querySelector(`[aria-label=\"${arguments[1]}\"]`));", title, mark),
          f"the {mark} row carries the {mark} mark")
    click_text(driver, ".session-title", title)
    need(wait_for(f"the {mark} conversation", lambda: answer in driver.text(".conversation-box-open [data-testid=conversation]")))
    check(asked in driver.text(".conversation-box-open [data-testid=user-message]"), f"the user's {mark} message is there")
    note = driver.text(".conversation-box-open [data-testid=conversation] .origin-note")
    check(mark in note, f"the conversation says it comes from {mark}: {note!r}")
    screenshot(driver, shot)


def choose(driver, selector, value):
    """Picks `value` in the drop-down matching `selector` the way a user's choice arrives: the value, then a
    change event."""
    driver.run("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
               "s.dispatchEvent(new Event('change', {bubbles: true}));", selector, value)


def refresh(driver):
    """Starts the interface again (it reads the settings when it starts) and waits for the new document to
    draw, so that nothing of the old one is found in the meantime."""
    driver.run("window.__before_refresh = true;")
    driver.call("POST", "/refresh", {})
    need(wait_for("the interface to start again", lambda: driver.run(
        "const r = document.getElementById('root');"
        "return !window.__before_refresh && !!r && r.childElementCount > 0;")))


def asking_agent(driver, fake):
    """Points the "openai" engine at the fake model server `fake` and saves an agent on it that asks before
    running tools, then starts the interface again, which reads both when it starts."""
    configured = driver.invoke("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "road-model"}}})
    need(check(configured["ok"], "the openai engine points at the fake model server"))
    saved = driver.invoke("agent_save", {"id": None, "input": {"name": "Ada", "priority": ["openai"],
                                                                 "permissionMode": "ask"}})
    need(check(saved["ok"], "an agent that asks first is saved" + ("" if saved["ok"] else f": {saved}")))
    refresh(driver)


def send(driver, text):
    """Types `text` in the composer and sends it with Enter."""
    need(wait_for("the composer", shown(driver, "[data-testid=composer-input]")))
    driver.type(driver.find("[data-testid=composer-input]"), text + ENTER)


def answered(driver, text):
    """Whether the conversation on screen shows `text` in an answer of the assistant."""
    return text in driver.run("return [...document.querySelectorAll('[data-testid=assistant-text]')]"
                              ".map(e => e.innerText).join('\\n');")


@contextlib.contextmanager
def fake_service(program):
    """The fake of the maker's service (build/fake-kestrova beside the program) on 127.0.0.1, with
    KESTROVA_API_URL pointing at it and the stand-in opener of tests/support/bin first on PATH; stopped on
    exit."""
    service = subprocess.Popen([os.path.join(os.path.dirname(program), "fake-kestrova")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    os.environ["KESTROVA_API_URL"] = service.stdout.readline().strip()
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PATH"] = os.path.join(here, "..", "support", "bin") + ":" + os.environ["PATH"]
    try:
        yield service
    finally:
        service.stdin.close()
        service.wait(10)


def sign_in(driver, email="ada@example.com", password="correct horse"):
    """Signs in through the rail's sign-in dialog with a password (the fake service's account)."""
    click(driver, "nav.rail button[aria-label='Sign in']")
    need(wait_for("the sign-in dialog", shown(driver, "[data-testid=sign-in-email]")))
    driver.type(driver.find("[data-testid=sign-in-email]"), email)
    driver.type(driver.find("[data-testid=sign-in-password]"), password)
    click(driver, "[data-testid=sign-in-submit]")
    need(wait_for("the dialog to close", lambda: driver.count("[role=dialog]") == 0))


def road(program, artifacts, name, drive, *args):
    """Drives a road in a window session of the program; a road stopped by a missing step leaves a
    screenshot named after it. Answers the exit code."""
    artifacts.mkdir(parents=True, exist_ok=True)
    with window_session(program) as driver:
        try:
            drive(driver, *args)
        except Stop:
            screenshot(driver, artifacts / f"{name}-failed.png")
    return exit_code()


def exit_code():
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0
