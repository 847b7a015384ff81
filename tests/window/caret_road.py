#!/usr/bin/env python3
"""The message box's caret in the real window, as the screen shows it, driven through WebKitWebDriver and
real key presses (XTest).

    caret_road.py PROGRAM ARTIFACT_DIR

With the desktop's caret time-out at 2 s (gtk-cursor-blink-timeout, in the display's GTK settings file):
a conversation opened on the Chat screen, its message box focused; typed keys go there, and the caret
blinks while the user types; once 2 s have passed since the last key, the box's pixels stay still (nothing repaints) with the
caret drawn; the next key lands in the box and the caret blinks again at once. Run it under
tests/window/with-display.sh. Every wait is bounded.
"""
import os
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import booted, check, need, road, shown, wait_for  # noqa: E402
from x_screen import move_pointer, pixels, press_key, window_origin  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
TIMEOUT_S = 2
BOX = "[data-testid=composer-input]"


def main():
    # The display's GTK settings, as a desktop without a settings service keeps them.
    folder = Path(os.environ["XDG_CONFIG_HOME"]) / "gtk-3.0"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.ini").write_text(f"[Settings]\ngtk-cursor-blink-timeout={TIMEOUT_S}\n")
    return road(PROGRAM, ARTIFACTS, "caret-road", drive)


def frames(rect, seconds, step=0.1):
    """The distinct pictures of `rect` on the screen over `seconds`."""
    seen = set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        seen.add(pixels(*rect))
        time.sleep(step)
    return seen


def drive(driver):
    check(booted(driver), "the interface boots")
    agent = driver.invoke("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
    need(check(agent["ok"], "an agent is made"))
    made = driver.invoke("session_create", {"input": {"agentId": agent["value"]["id"]}})
    need(check(made["ok"], "a conversation is made"))
    driver.call("POST", "/refresh", {})
    need(booted(driver))
    sid = made["value"]["id"]
    need(wait_for("the conversation in the list", shown(driver, f'[data-session="{sid}"] .session-open')))
    driver.run(f'document.querySelector(`[data-session="{sid}"] .session-open`).click();')
    need(wait_for("the message box focused", lambda: driver.run(f"return document.activeElement?.matches('{BOX}');")))

    # The message box on the screen, a little wider than the box so that the caret at its start is in.
    left, top = window_origin()
    box = driver.run(f"const r = document.querySelector('{BOX}').getBoundingClientRect();"
                     "return [r.left, r.top, r.width, r.height].map(Math.round);")
    rect = (left + box[0], top + box[1], max(box[2], 40), max(box[3], 20))
    move_pointer(left + box[0] + 5, top + box[1] + 5)  # the keys go to the window under the pointer

    press_key("a")
    need(wait_for("the key in the message box", lambda: driver.run(f"return document.querySelector('{BOX}').value;") == "a",
                  seconds=5))
    check(len(frames(rect, 1.5)) > 1, "the caret blinks while the user types")

    time.sleep(TIMEOUT_S + 1.5)
    still = frames(rect, 2.5)
    check(len(still) == 1, f"past the {TIMEOUT_S} s time-out the message box is still ({len(still)} pictures in 2.5 s)")
    # The caret is drawn: hidden, the box looks otherwise.
    driver.run(f"document.querySelector('{BOX}').style.caretColor = 'transparent';")
    time.sleep(0.5)
    hidden = pixels(*rect)
    driver.run(f"document.querySelector('{BOX}').style.caretColor = '';")
    check(len(still) == 1 and hidden not in still, "the still message box shows its caret")
    check(driver.run(f"return document.activeElement?.matches('{BOX}');"), "the message box keeps the focus")

    time.sleep(0.5)
    press_key("b")
    need(wait_for("the next key in the message box",
                  lambda: driver.run(f"return document.querySelector('{BOX}').value;") == "ab", seconds=5))
    check(len(frames(rect, 1.5)) > 1, "the next key makes the caret blink again at once")


if __name__ == "__main__":
    sys.exit(main())
