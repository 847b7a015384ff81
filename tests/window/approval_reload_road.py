#!/usr/bin/env python3
"""Approvals that outlive the page, in the real window driven through WebKitWebDriver.

    approval_reload_road.py PROGRAM ARTIFACT_DIR

With a fresh data folder and the "openai" engine pointed at a scripted model server on 127.0.0.1, an agent
that asks first runs two shell commands, one after the other. While the first waits for its approval the
interface is loaded anew by the WebDriver's refresh; while the second waits, the page reloads itself. Each
time the conversation, opened from the list, shows the card of the question still waiting (the same one the
back end lists, once), and answering it moves the run on: the first is approved, the second denied, and the
run ends with the model's answer and no card left waiting. (A killed web process cannot be driven this way:
the WebDriver ends its session when the page crashes.) Run it under tests/window/with-display.sh. Every wait is bounded.
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (answered, asking_agent, booted, check, click, click_text, need, refresh,  # noqa: E402
                           road, screenshot, send, shown, wait_for)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from fake_model import FakeModel, text_reply  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
PENDING = "[data-testid=approval-card][data-state=pending]"


def main():
    fake = FakeModel([
        text_reply("", [("call_1", "shell", {"command": "echo first-step"})]),
        text_reply("", [("call_2", "shell", {"command": "echo second-step"})]),
        text_reply("Both steps are settled."),
    ])
    try:
        return road(PROGRAM, ARTIFACTS, "approval-reload", drive, fake)
    finally:
        fake.stop()


def waiting(driver):
    """The questions the back end's runs wait on, as (session, approval id, summary)."""
    answer = driver.invoke("approval_list")
    need(check(answer["ok"], "the waiting approvals are listed" + ("" if answer["ok"] else f": {answer}")))
    return [(a["sessionId"], a["event"]["approvalId"], a["event"].get("summary", "")) for a in answer["value"]]


def page_answers(driver, script):
    """What `script` answers, or None while the page cannot run it (between two documents)."""
    try:
        return driver.run(script)
    except (OSError, RuntimeError):
        return None


def card_of(driver, session, summary, how):
    """Opens the conversation from the list after the interface started again, and checks that its one
    waiting card is the question the back end still waits on."""
    row = f"[data-testid=session-row][data-session='{session}'] .session-title"
    need(wait_for(f"the conversation in the list after {how}", shown(driver, row)))
    click(driver, row)
    need(wait_for(f"the waiting card after {how}", lambda: summary in driver.text(PENDING), seconds=30))
    check(driver.count(PENDING) == 1, f"after {how} the conversation shows the waiting question once")
    check(driver.count("[data-testid=working-line]") == 1, f"after {how} the run still shows as working")


def drive(driver, fake):
    check(booted(driver), "the interface boots")
    asking_agent(driver, fake)
    send(driver, "Run both steps")
    need(wait_for("the first approval card", lambda: "echo first-step" in driver.text(PENDING)))
    first = waiting(driver)
    need(check(len(first) == 1 and "first-step" in first[0][2], f"the back end waits on the first step: {first}"))
    session, first_id, _ = first[0]

    # A reload of the page: the card comes back and answers the same question.
    refresh(driver)
    card_of(driver, session, "echo first-step", "a reload")
    check([a[1] for a in waiting(driver)] == [first_id], "the back end still waits on that same question")
    click_text(driver, PENDING + " button", "Approve")

    # The run moves on to its second step, which asks again.
    need(wait_for("the second approval card", lambda: "echo second-step" in driver.text(PENDING)))
    second = waiting(driver)
    need(check(len(second) == 1 and second[0][1] != first_id and "second-step" in second[0][2],
               f"the approved question is gone and the second one waits: {second}"))
    asked = [r["body"] for r in fake.requests]
    check(len(asked) == 2 and "first-step" in str(asked[1]["messages"][-1].get("content")),
          "the model heard the approved command's output")

    # The page reloads itself (as the keyboard's reload does): the second card comes back too.
    driver.run("window.__before_reload = true; setTimeout(() => location.reload());")
    need(wait_for("the interface to start again after its own reload", lambda: page_answers(
        driver, "const r = document.getElementById('root');"
                "return !window.__before_reload && !!r && r.childElementCount > 0;") is True))
    card_of(driver, session, "echo second-step", "its own reload")
    check([a[1] for a in waiting(driver)] == [second[0][1]], "the back end still waits on the second question")
    screenshot(driver, ARTIFACTS / "approval-reload.png")
    click_text(driver, PENDING + " button", "Deny")

    # The run ends with the model's answer; nothing is left waiting.
    need(wait_for("the answer", lambda: answered(driver, "Both steps are settled.")))
    wait_for("the run to end", lambda: driver.count("[data-testid=working-line]") == 0)
    check(driver.count(PENDING) == 0, "no card is left waiting")
    check(waiting(driver) == [], "the back end waits on nothing")
    asked = [r["body"] for r in fake.requests]
    last = str(asked[-1]["messages"][-1].get("content")) if len(asked) == 3 else ""
    check(len(asked) == 3 and "denied" in last and "second-step" not in last,
          f"the model heard the denial, not the output: {last!r}")


if __name__ == "__main__":
    sys.exit(main())
