#!/usr/bin/env python3
"""The real window, driven through WebKitWebDriver.

    real_window.py PROGRAM ARTIFACT_DIR

Starts the program in its --automation mode under the WebDriver and checks, in the window itself: the
interface boots from the embedded files, application commands answer, refused plugin commands and
addresses are refused with their texts, events reach a subscribed page callback and stop after
unlisten, a page asked for after the start carries no first answers, the page's policy blocks
connections to other addresses, and a second launch exits 0 and
brings the running window back. Keeps a screenshot in ARTIFACT_DIR. Run it under a session bus and a
virtual display (tests/window/with-display.sh). Every wait is bounded.
"""
import http.server
import subprocess
import sys
import threading
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import booted, check, exit_code, screenshot, wait_for, window_session  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])


class Recorder(http.server.BaseHTTPRequestHandler):
    hits = 0

    def do_GET(self):  # noqa: N802
        Recorder.hits += 1
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"reached")

    def log_message(self, *args):
        pass


def main():
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    with window_session(PROGRAM) as driver:
        run_checks(driver)
    return exit_code()


def run_checks(driver):
    check(booted(driver), "the interface boots from the embedded files")
    check(driver.call("GET", "/title") == "Corvane", "the page title is Corvane")

    info = driver.invoke("app_info")
    check(info["ok"] and info["value"]["version"] == "0.1.2", f"app_info answers version 0.1.2: {info}")

    refusals = [
        ("plugin:window|close", {}, "Command plugin:window|close not allowed by ACL"),
        ("plugin:opener|open_path", {"path": "/"}, "Command plugin:opener|open_path not allowed by ACL"),
        ("plugin:opener|open_url", {"url": "https://example.com/"}, "Not allowed to open url https://example.com/"),
        ("plugin:opener|open_url", {"url": "https://evil.test/x.kestrova.com/"},
         "Not allowed to open url https://evil.test/x.kestrova.com/"),
        ("plugin:opener|open_url", {"url": "mailto:a@b.c"}, "Not allowed to open url mailto:a@b.c"),
        ("session_list", {}, "Command session_list not found"),
        ("session_delete", {}, "invalid args `id` for command `session_delete`: "
                               "command session_delete missing required key id"),
    ]
    for cmd, args, text in refusals:
        answer = driver.invoke(cmd, args)
        check(not answer["ok"] and answer["value"] == text, f"{cmd} is refused with {text!r} (got {answer})")
    failed = driver.invoke("session_messages", {"id": 42})
    check(not failed["ok"] and "invalid type: integer `42`" in str(failed["value"]),
          f"a wrong argument type is refused with the reader's message: {failed}")
    check(driver.invoke("app_info")["ok"], "the window stays usable after the refusals")

    # Events: a subscribed callback hears the event with its listener id; after unlisten it does not.
    events = driver.run_async("""
        const bridge = window.__CORVANE__;
        const heard = [];
        const handler = bridge.transformCallback(e => heard.push(e));
        bridge.invoke('plugin:event|listen', {event: 'probe', target: {kind: 'Any'}, handler}).then(async id => {
          await bridge.invoke('plugin:event|emit', {event: 'probe', payload: {n: 1}});
          await new Promise(r => setTimeout(r, 300));
          await bridge.invoke('plugin:event|unlisten', {event: 'probe', eventId: id});
          bridge.unregisterCallback(handler);
          await bridge.invoke('plugin:event|emit', {event: 'probe', payload: {n: 2}});
          await new Promise(r => setTimeout(r, 300));
          done({id, heard});
        }, e => done({error: e}));""")
    check(events.get("heard") == [{"event": "probe", "id": events.get("id"), "payload": {"n": 1}}],
          f"an event reaches its listener once, and not after unlisten: {events}")

    # Files and the policy header come from the application's own scheme.
    page = driver.run_async("""
        Promise.all(['/index.html', '/settings', '/assets/missing.js'].map(p => fetch(p).then(async r => ({
          path: p, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),
          body: await r.text()}))))
        .then(done, e => done({error: String(e)}));""")
    check(isinstance(page, list) and all("<div id=\"root\">" in p["body"] for p in page),
          "the page answers its own path, a client-side route and a missing file")
    # The answers to the page's first calls come with the first page only, while nothing can change them;
    # a page asked for once the start-up work runs (a reload, say) asks the back end itself.
    check(isinstance(page, list) and not any("first-answers" in p["body"] for p in page),
          "a page asked for after the start carries no first answers")
    check(driver.run_async("done(document.getElementById('first-answers'))") is None,
          "the page took its first answers out of the document")
    check(isinstance(page, list) and (page[0]["type"] or "").startswith("text/html")
          and "script-src 'self' 'sha256-" in (page[0]["csp"] or ""),
          f"the page carries the policy with the bridge's script hash: {page and page[0]['csp']}")

    # The policy keeps the page's connections inside the application.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        blocked = driver.run_async(
            "fetch(arguments[0]).then(r => done('reached'), e => done('blocked'));",
            f"http://127.0.0.1:{server.server_address[1]}/probe")
        check(blocked == "blocked" and Recorder.hits == 0, "a fetch to another address is blocked by the policy")
    finally:
        server.shutdown()

    # A second launch hands over to the running copy, ends with 0, and the window comes back.
    driver.call("POST", "/window/minimize", {})
    check(driver.invoke("plugin:window|is_minimized")["value"] or not driver.invoke("plugin:window|is_visible")["value"],
          "the WebDriver put the window away")
    second = subprocess.run([PROGRAM], capture_output=True, timeout=60)
    check(second.returncode == 0, f"a second launch exits 0 (stderr: {second.stderr[-300:]!r})")
    check(second.stdout.decode().strip() == "Corvane is already running: its window is shown again.",
          f"a second launch says that it brought the window back: {second.stdout[-300:]!r}")
    wait_for("the first window to be shown again", lambda: driver.invoke("plugin:window|is_visible")["value"] is True
             and driver.invoke("plugin:window|is_minimized")["value"] is False, seconds=10)
    check(driver.invoke("app_info")["ok"], "the first copy still answers after the second launch")

    screenshot(driver, ARTIFACTS / "real-window.png")


if __name__ == "__main__":
    sys.exit(main())
