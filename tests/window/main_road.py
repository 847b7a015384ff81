#!/usr/bin/env python3
"""The main road in the real window, driven through WebKitWebDriver.

    main_road.py PROGRAM ARTIFACT_DIR

With a fresh data folder (the caller's XDG_DATA_HOME) and the "openai" engine pointed at a scripted model
server on 127.0.0.1: create an agent that asks first, type "Say hello" and send it with Enter, see the
tool step and its approval card, approve, see the answer "Hello!" and the session under "Today", find it
by search, and keep a screenshot in ARTIFACT_DIR. Run it under tests/window/with-display.sh. Every wait is
bounded.

The program keeps secrets in the user's kernel keyring, which a fresh session keyring does not replace; the
road therefore stores no secret at all: an OpenAI-compatible server other than the official one needs no key.
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (ENTER, answered, booted, check, click, click_text, need, refresh, road,  # noqa: E402
                           screenshot, shown, wait_for)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from fake_model import FakeModel, text_reply  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])


def main():
    fake = FakeModel([
        text_reply("", [("call_1", "shell", {"command": "echo hello"})]),
        text_reply("Hello!"),
    ])
    try:
        return road(PROGRAM, ARTIFACTS, "main-road", drive, fake)
    finally:
        fake.stop()


def drive(driver, fake):
    check(booted(driver), "the interface boots")
    configured = driver.invoke("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "road-model"}}})
    check(configured["ok"], "the openai engine points at the fake model server"
          + ("" if configured["ok"] else f": {configured}"))
    # The interface reads the settings when it starts: start it again to see the engine ready.
    refresh(driver)

    # A new agent that asks before running tools, answering with the ready engine. Without any agent the
    # chat opens on the editor at once; otherwise the agent strip's Add tile opens it.
    need(wait_for("the agent editor or the Add tile",
                  lambda: driver.count("[data-testid=agent-name], [data-testid=add-agent]") > 0))
    if driver.count("[data-testid=agent-name]") == 0:
        click(driver, "[data-testid=add-agent]")
    need(wait_for("the agent editor", shown(driver, "[data-testid=agent-name]")))
    name = driver.find("[data-testid=agent-name]")
    driver.clear(name)
    driver.type(name, "Ada")
    click_text(driver, "[role=radiogroup][aria-label=Permissions] [role=radio]", "Ask first")
    # A new agent's order fills itself with the engines the status reports ready; while no status has
    # arrived it stays empty, and the engine is added by hand from "Add an engine".
    order_has_openai = "[data-testid=request-order] [data-engine=openai]"
    if driver.count(order_has_openai) == 0:
        if driver.count("[data-add-engine=openai]") == 0:
            click(driver, "[data-testid=request-order] .engine-add .link-btn")
        click(driver, "[data-add-engine=openai]")
    need(wait_for("the request order to hold openai", shown(driver, order_has_openai)))
    # "Create agent" waits for a ready engine, which the engine status says.
    need(wait_for("Create agent to be enabled", lambda: driver.run(
        "return !document.querySelector('[data-testid=agent-save]').disabled;")))
    click(driver, "[data-testid=agent-save]")
    need(wait_for("the empty conversation", shown(driver, "[data-testid=empty-conversation]")))
    check(driver.count("nav.rail[data-drag-region], header.chat-header[data-drag-region]") == 2,
          "the rail and the conversation's header are marked as drag regions for the host")
    agents = driver.invoke("agents_list")
    check(agents["ok"] and [(a["name"], a["permissionMode"], a["priority"]) for a in agents["value"]]
          == [("Ada", "ask", ["openai"])], f"the agent is stored asking first, on openai: {agents}")

    # Type and send with Enter.
    need(wait_for("the composer", shown(driver, "[data-testid=composer-input]")))
    driver.type(driver.find("[data-testid=composer-input]"), "Say hello" + ENTER)
    need(wait_for("the user's message", lambda: driver.text("[data-testid=user-message]") == "Say hello"))
    check(driver.run("return document.querySelector('[data-testid=composer-input]').value;") == "",
          "the composer is empty once sent")

    # The tool step waits for the approval.
    pending = "[data-testid=approval-card][data-state=pending]"
    need(wait_for("the approval card", shown(driver, pending)))
    check(driver.count("[data-testid=tool-group] [data-testid=tool-row][data-tool=shell]") == 1,
          "the tool step shows in its group")
    check("echo hello" in driver.text(pending), f"the card names the command: {driver.text(pending)!r}")
    check(driver.count("[data-testid=working-line]") == 1, "the working line shows while the run lasts")
    # The step says that it waits for the answer, not that it runs; so does the details panel.
    step = driver.text("[data-testid=tool-row][data-tool=shell]")
    check("Waiting for approval" in step and "Running" not in step, f"the waiting step says so: {step!r}")
    check(driver.text("[data-testid=details-status]") == "Waiting for your answer",
          f"the details panel says the run waits: {driver.text('[data-testid=details-status]')!r}")
    screenshot(driver, ARTIFACTS / "main-road-approval.png")
    click_text(driver, pending + " button", "Approve")

    # The answer, the end of the run, the session under Today.
    need(wait_for("the answer", lambda: answered(driver, "Hello!")))
    wait_for("the run to end", lambda: driver.count("[data-testid=working-line]") == 0)
    check(driver.count(pending) == 0, "no approval is left pending")
    wait_for("the session under Today", lambda: "Say hello" in driver.text("[data-group=today] [data-testid=session-row]"))
    check(driver.text("[data-testid=chat-title]") == "Say hello", "the open conversation carries its title")
    asked = [r["body"] for r in fake.requests]
    check(len(asked) == 2 and asked[1]["messages"][-1].get("role") == "tool"
          and "hello" in str(asked[1]["messages"][-1].get("content")),
          "the model heard the approved command's output")

    # Search finds it again from a new conversation.
    click(driver, "[data-testid=new-session]")
    need(wait_for("a new, empty conversation", shown(driver, "[data-testid=empty-conversation]")))
    # The composer takes the focus once the new conversation is drawn; typing earlier would be split.
    wait_for("the composer to take the focus", lambda: driver.run(
        "return document.activeElement === document.querySelector('[data-testid=composer-input]');"))
    driver.type(driver.find("[data-testid=session-search]"), "hello")
    hits = "[data-testid=search-results] button"
    need(wait_for("a search result", shown(driver, hits)))
    check("hello" in driver.text(hits).lower(), f"the result shows the match: {driver.text(hits)!r}")
    click(driver, hits)
    wait_for("the found conversation to open", lambda: driver.text("[data-testid=chat-title]") == "Say hello")
    wait_for("its answer", lambda: "Hello!" in driver.text("[data-testid=assistant-text]"))
    screenshot(driver, ARTIFACTS / "main-road.png")


if __name__ == "__main__":
    sys.exit(main())
