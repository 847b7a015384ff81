#!/usr/bin/env python3
"""The Cloud screen in the real window, driven through WebKitWebDriver, against the fake of the maker's
service.

    cloud_road.py PROGRAM ARTIFACT_DIR

KESTROVA_API_URL points the program at build/fake-kestrova on 127.0.0.1, and the stand-in opener on PATH
plays the browser, noting each address it is given in a file of the road's own. A signed-in user sees the
offer; its Subscribe opens the checkout page through the opener; the screen then shows the instance
(running), which the user stops and starts again, and the instance's activity lists both power changes.
Run it under tests/window/with-display.sh. Every wait is bounded.
"""
import os
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (booted, check, click, fake_service, need, road, screenshot, shown, sign_in,  # noqa: E402
                           wait_for)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
CHECKOUT = "https://pay.example.test/session"  # the fake service's checkout address


def main():
    with fake_service(PROGRAM), tempfile.TemporaryDirectory() as scratch:
        opened = Path(scratch) / "opened"
        os.environ["OPENER_LOG"] = str(opened)
        return road(PROGRAM, ARTIFACTS, "cloud-road", drive, opened)


def state(driver):
    return driver.text("[data-testid=cloud-state]") if driver.count("[data-testid=cloud-state]") else ""


def drive(driver, opened):
    need(check(booted(driver), "the interface boots"))
    sign_in(driver)

    # The offer, and its Subscribe through the browser.
    click(driver, "nav.rail button[data-view=cloud]")
    need(wait_for("the offer", shown(driver, "[data-testid=cloud-subscribe]")))
    screenshot(driver, ARTIFACTS / "cloud-offer.png")
    click(driver, "[data-testid=cloud-subscribe]")
    need(wait_for("the checkout page to be opened",
                  lambda: opened.exists() and CHECKOUT in opened.read_text().split()))

    # The screen polls until the instance shows, then powers it off and on.
    need(wait_for("the instance", lambda: state(driver) == "Running", seconds=40))
    check(driver.count("[data-testid=cloud-usage]") == 2, "the disk and traffic bars are shown")
    click(driver, "[data-testid=cloud-stop]")
    need(wait_for("the instance to stop", lambda: state(driver) == "Stopped"))
    click(driver, "[data-testid=cloud-start]")
    need(wait_for("the instance to run again", lambda: state(driver) == "Running"))

    # The activity polls the instance's log: one line for each power change.
    need(wait_for("the activity", lambda: "event 2" in driver.text("[data-testid=cloud-logs]"), seconds=40))
    check("event 1" in driver.text("[data-testid=cloud-logs]"), "the activity keeps the earlier line")
    screenshot(driver, ARTIFACTS / "cloud-road.png")


if __name__ == "__main__":
    sys.exit(main())
