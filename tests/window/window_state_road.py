#!/usr/bin/env python3
"""The window's size and place across restarts, and its close with unsaved edits, in the real window.

    window_state_road.py PROGRAM ARTIFACT_DIR

Run under tests/window/with-display.sh on a 1280 x 800 screen (CORVANE_SCREEN=1280x800x24), with no
window manager and no tray: closing the window ends the program. In turn, each a start of the program
under WebKitWebDriver on the same data folder:

1. A first window fits the screen. Set to 1000 x 700 at (40, 30) and closed with nothing unsaved, it
   closes without a question and the program ends.
2. It comes back at 1000 x 700 at (40, 30). A close with a typed memory shows the interface's own question
   (title, question, "Keep editing" and "Discard"); keeping stays with the text; in Japanese the whole
   question is Japanese; "Discard" lets the window close.
3. Saved maximized, it comes back maximized, and closing it keeps its normal size in the file.
4. Saved larger than the screen and off every screen, it comes back fitting the screen, on it.
Every wait is bounded.
"""
import json
import os
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (booted, check, exit_code, need, refresh, running_copies,  # noqa: E402
                           screenshot, shown, Stop, wait_for, window_session)
from x_screen import close_window  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
STATE = Path(os.environ["XDG_DATA_HOME"]) / "io.kestrova.agent" / ".window-state.json"
SCREEN = (1280, 800)
QUESTION = "[data-testid=leave-question]"


def rect(driver):
    r = driver.call("GET", "/window/rect")
    return r["x"], r["y"], r["width"], r["height"]


def on_screen(r):
    x, y, width, height = r
    return x >= 0 and y >= 0 and x + width <= SCREEN[0] and y + height <= SCREEN[1]


def ended():
    return wait_for("the program to end", lambda: not running_copies(PROGRAM), seconds=30)


def saved():
    return json.loads(STATE.read_text())["main"] if STATE.exists() else {}


def session(name, drive):
    """One start of the program, driven by `drive` until it closes its window."""
    with window_session(PROGRAM) as driver:
        try:
            need(booted(driver))
            drive(driver)
        except Stop:
            if running_copies(PROGRAM):
                screenshot(driver, ARTIFACTS / f"{name}-failed.png")


def first_start(driver):
    first = rect(driver)
    check(on_screen(first), f"a first window fits the {SCREEN[0]} x {SCREEN[1]} screen: {first}")
    driver.call("POST", "/window/rect", {"x": 40, "y": 30, "width": 1000, "height": 700})
    need(wait_for("the window at 1000 x 700 at (40, 30)", lambda: rect(driver) == (40, 30, 1000, 700)))
    close_window()
    check(ended(), "closed with nothing unsaved, the window goes without a question and the program ends")
    check({k: saved().get(k) for k in ("width", "height", "x", "y", "visible")}
          == {"width": 1000, "height": 700, "x": 40, "y": 30, "visible": True},
          f"the file keeps the window as it was seen: {saved()}")


def type_memory(driver, text):
    driver.run("document.querySelector('[data-view=memory]').click();")
    need(wait_for("the memory field", shown(driver, "[data-testid=memory-input-user]")))
    driver.type(driver.find("[data-testid=memory-input-user]"), text)


def question_texts(driver):
    return driver.run("const q = document.querySelector(arguments[0]);"
                      "return q && [q.querySelector('h2').textContent, q.querySelector('p').textContent,"
                      "  ...[...q.querySelectorAll('button')].map(b => b.textContent)];", QUESTION)


def leave_question(driver):
    check(rect(driver) == (40, 30, 1000, 700), f"the window comes back at 1000 x 700 at (40, 30): {rect(driver)}")
    type_memory(driver, "Prefers short answers")
    close_window()
    need(wait_for("the leave question", shown(driver, QUESTION), seconds=10))
    check(question_texts(driver) == ["Unsaved changes", "Discard unsaved changes?", "Keep editing", "Discard"],
          f"the interface's own question: {question_texts(driver)}")
    screenshot(driver, ARTIFACTS / "leave-question.png")
    driver.click(driver.find("[data-testid=leave-keep]"))
    need(wait_for("the question to close", lambda: driver.count(QUESTION) == 0, seconds=10))
    check(bool(running_copies(PROGRAM)) and driver.run(
        "return document.querySelector('[data-testid=memory-input-user]').value;") == "Prefers short answers",
        "Keep editing keeps the window and the typed text")

    driver.run("localStorage.setItem('agent_lang', 'jp');")
    refresh(driver)
    type_memory(driver, "短い答え")
    close_window()
    need(wait_for("the leave question in Japanese", shown(driver, QUESTION), seconds=10))
    check(question_texts(driver) == ["保存していない変更", "保存していない変更を破棄しますか？", "編集を続ける", "破棄"],
          f"in Japanese the whole question is Japanese: {question_texts(driver)}")
    # Clicked from the page a moment later: the program ends before a WebDriver click could answer.
    driver.run("setTimeout(() => document.querySelector('[data-testid=leave-discard]').click(), 100);")
    check(ended(), "Discard lets the window close and the program end")


def maximized(driver):
    check(driver.invoke("plugin:window|is_maximized")["value"] is True, "saved maximized, the window comes back maximized")
    close_window()
    check(ended(), "the maximized window closes")
    check({k: saved().get(k) for k in ("width", "height", "maximized")}
          == {"width": 1000, "height": 700, "maximized": True},
          f"closing it maximized keeps its normal size: {saved()}")


def too_large(driver):
    r = rect(driver)
    check(on_screen(r) and r[2] >= 940 and r[3] >= 620,
          f"saved larger than this screen and off it, the window comes back fitting it: {r}")
    close_window()
    ended()


def main():
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    session("first-start", first_start)
    session("leave-question", leave_question)
    state = saved()
    STATE.write_text(json.dumps({"main": {**state, "maximized": True}}))
    session("maximized", maximized)
    STATE.write_text(json.dumps({"main": {**state, "width": 3000, "height": 2000, "x": 5000, "y": 5000,
                                          "maximized": False}}))
    session("too-large", too_large)
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())
