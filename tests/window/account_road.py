#!/usr/bin/env python3
"""The account in the real window, driven through WebKitWebDriver, against the fake of the maker's service.

    account_road.py PROGRAM ARTIFACT_DIR

KESTROVA_API_URL points the program at build/fake-kestrova on 127.0.0.1, and a stand-in opener on PATH
plays the browser. The user signs in with a password (credits shown in Settings), signs out, signs in with
Google through the stand-in, connects Kestrova services ("Connected · 2 tools") and adds a skill of the
gallery, which then shows in the skills list. Run it under tests/window/with-display.sh. Every wait is
bounded.
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (booted, check, click, fake_service, need, road, screenshot, shown, sign_in,  # noqa: E402
                           wait_for)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])


def main():
    with fake_service(PROGRAM):
        return road(PROGRAM, ARTIFACTS, "account-road", drive)


def drive(driver):
    need(check(booted(driver), "the interface boots"))
    sign_in(driver)

    click(driver, "nav.rail button[data-view=settings]")
    need(wait_for("the credits", lambda: driver.text("[data-testid=account-credits]") == "100 credits"))
    screenshot(driver, ARTIFACTS / "account-signed-in.png")
    click(driver, "[data-testid=account-sign-out]")
    need(wait_for("the signed-out account section", shown(driver, "[data-testid=account-sign-in]")))

    click(driver, "[data-testid=account-sign-in]")
    need(wait_for("the sign-in dialog", shown(driver, "[data-testid=sign-in-google]")))
    click(driver, "[data-testid=sign-in-google]")
    need(wait_for("the Google sign-in through the browser", shown(driver, "[data-testid=account-row]")))

    click(driver, "[data-testid=connector-connect]")
    need(wait_for("the connector", lambda: driver.text("[data-testid=connector-badge]") == "Connected · 2 tools"))
    screenshot(driver, ARTIFACTS / "account-road.png")

    # A skill of the gallery, added, then listed among the user's skills.
    click(driver, "nav.rail button[data-view=skills]")
    click(driver, "[data-testid=skills-browse]")
    need(wait_for("the gallery's skills", lambda: "essay-writer" in driver.text("[data-testid=gallery]")))
    click(driver, "[data-testid=gallery-item]")
    click(driver, "[data-testid=gallery-add-essay-writer]")
    need(wait_for("the skill to be added", lambda: driver.run(
        "const b = document.querySelector('[data-testid=gallery-add-essay-writer]'); return !!b && b.disabled;")))
    click(driver, "nav.rail button[data-view=chat]")
    click(driver, "nav.rail button[data-view=skills]")
    need(wait_for("the added skill in the list", lambda: "essay-writer" in driver.text("[data-testid=skill-row]")))
    screenshot(driver, ARTIFACTS / "account-road-skills.png")


if __name__ == "__main__":
    sys.exit(main())
