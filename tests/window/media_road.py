#!/usr/bin/env python3
"""Media in the real window, driven through WebKitWebDriver.

    media_road.py PROGRAM ARTIFACT_DIR

With a fresh data folder, the "openai" engine pointed at a scripted model server on 127.0.0.1 and Debian's
chromium as the browser: a conversation in which the model opens a loopback page, takes a full-page
screenshot and speaks a sentence through espeak-ng; the chat shows the screenshot as a picture and the
speech in an audio player. Run it under tests/support/loopback-only.sh and tests/window/with-display.sh
(chromium must not reach the internet). Exits 77 (skipped) without chromium. Every wait is bounded.
"""
import os
import stat
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (ENTER, booted, check, click, need, refresh, road, screenshot,  # noqa: E402
                           wait_for)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from fake_model import FakeModel, text_reply  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
CHROMIUM = "/usr/bin/chromium"
PAGE = b"<!doctype html><title>Garden</title><h1>Tomatoes</h1><div style='height:2500px'>tall</div>"


class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def chromium_wrapper(folder):
    """Debian's chromium with the flags it needs as root on a closed network."""
    wrapper = Path(folder) / "chromium-wrapper"
    wrapper.write_text(f"#!/bin/sh\nexec {CHROMIUM} --no-sandbox --disable-gpu --disable-quic "
                       "--disable-background-networking --disable-component-update --disable-sync \"$@\"\n")
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IEXEC)
    return str(wrapper)


def drive(driver, fake, browser):
    check(booted(driver), "the interface boots")
    configured = driver.invoke("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "road-model"},
                                                         "tools": {"browserPath": browser}}})
    check(configured["ok"], "the openai engine and the browser are set" + ("" if configured["ok"] else f": {configured}"))
    saved = driver.invoke("agent_save", {"id": None, "input": {"name": "Ada", "priority": ["openai"], "permissionMode": "auto"}})
    check(saved["ok"], "an agent on openai" + ("" if saved["ok"] else f": {saved}"))
    refresh(driver)

    need(wait_for("the composer", lambda: driver.count("[data-testid=composer-input]") > 0))
    driver.type(driver.find("[data-testid=composer-input]"), "Show me the garden page" + ENTER)
    need(wait_for("the answer", lambda: "Here it is." in driver.run(
        "return [...document.querySelectorAll('[data-testid=assistant-text]')].map(e => e.innerText).join('\\n');"),
        seconds=120))
    # The group of steps folds once the run ended; opening it shows what the tools saved.
    if driver.count("[data-testid=media-preview]") == 0:
        click(driver, "[data-testid=tool-group] .tool-group-head")
    picture = "[data-testid=tool-row][data-tool=browser_screenshot] [data-testid=media-preview] img.media-image"
    player = "[data-testid=tool-row][data-tool=text_to_speech] [data-testid=media-preview] audio"
    need(wait_for("the screenshot in the chat", lambda: driver.run(
        "const i = document.querySelector(arguments[0]); return !!i && i.complete && i.naturalHeight > 2000;", picture)))
    need(wait_for("the audio player in the chat", lambda: driver.run(
        "const a = document.querySelector(arguments[0]); return !!a && a.src.startsWith('data:audio/');", player)))
    name = driver.run("return document.querySelector(arguments[0]).alt;", picture)
    check(name.startswith("screenshot-") and name.endswith(".png"), f"the picture is the saved screenshot: {name!r}")
    screenshot(driver, ARTIFACTS / "media-road.png")


def main():
    if not os.access(CHROMIUM, os.X_OK):
        print("chromium is not installed (scripts/install-deps.sh installs it); skipped")
        return 77
    pages = ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    garden = "http://127.0.0.1:%d/garden" % pages.server_address[1]
    fake = FakeModel([
        text_reply("", [("c1", "browser_open", {"url": garden}),
                        ("c2", "browser_screenshot", {"full_page": True}),
                        ("c3", "text_to_speech", {"text": "The tomatoes are ripe."}),
                        ("c4", "browser_close", {})]),
        text_reply("Here it is."),
    ])
    try:
        with tempfile.TemporaryDirectory() as folder:
            return road(PROGRAM, ARTIFACTS, "media-road", drive, fake, chromium_wrapper(folder))
    finally:
        fake.stop()
        pages.shutdown()


if __name__ == "__main__":
    sys.exit(main())
