#!/usr/bin/env python3
"""A local-command MCP server in the real window, driven through WebKitWebDriver.

    mcp_road.py PROGRAM ARTIFACT_DIR

With a fresh data folder and the "openai" engine pointed at a scripted model server on 127.0.0.1: add a
local-command MCP server that runs server-everything (from the test-only npm package of tests/) in
Settings, press Test and see "Connected · N tools", then hold a conversation in which the model calls the
server's echo tool, and keep a screenshot in ARTIFACT_DIR. Exits 77 (skipped) when the package is not
installed. Run it under tests/window/with-display.sh. Every wait is bounded.
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (ENTER, booted, check, choose, click_text, need, refresh, road, screenshot,  # noqa: E402
                           wait_for)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from fake_model import FakeModel, text_reply  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
EVERYTHING = Path(__file__).resolve().parent.parent / "node_modules/@modelcontextprotocol/server-everything/dist/index.js"


def field(driver, name, text):
    element = driver.find(f"[data-field={name}]")
    need(check(element is not None, f"the {name} field"))
    driver.clear(element)
    driver.type(element, text)


def drive(driver, fake):
    check(booted(driver), "the interface boots")
    configured = driver.invoke("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "road-model"}}})
    check(configured["ok"], f"the openai engine points at the fake model server: {configured}")
    saved = driver.invoke("agent_save", {"id": None, "input": {"name": "Ada", "priority": ["openai"], "permissionMode": "auto"}})
    check(saved["ok"], f"an agent on openai: {saved}")
    refresh(driver)

    click_text(driver, "nav.rail button", "Settings")
    need(wait_for("the MCP section", lambda: driver.count("[data-action=mcp-add]") > 0))
    driver.click(driver.find("[data-action=mcp-add]"))
    need(wait_for("the server form", lambda: driver.count("[data-field=mcp-name]") > 0))
    field(driver, "mcp-name", "everything")
    choose(driver, "[data-field=mcp-kind]", "stdio")
    need(wait_for("the command field", lambda: driver.count("[data-field=mcp-command]") > 0))
    field(driver, "mcp-command", "node")
    field(driver, "mcp-args", f'"{EVERYTHING}" stdio')
    driver.click(driver.find("[data-action=mcp-save]"))
    row = "[data-server=everything]"
    need(wait_for("the server's row", lambda: driver.count(row) > 0))
    driver.click(driver.find(row + " [data-action=mcp-test]"))
    need(wait_for("the test's toast", lambda: "Connected · " in driver.text(".toast-area"), seconds=60))
    toast = driver.text(".toast-area")
    check("tools" in toast and "echo" in toast, f"the toast counts the tools and names them: {toast!r}")
    screenshot(driver, ARTIFACTS / "mcp-road-settings.png")

    click_text(driver, "nav.rail button", "Chat")
    need(wait_for("the composer", lambda: driver.count("[data-testid=composer-input]") > 0))
    driver.type(driver.find("[data-testid=composer-input]"), "Echo something" + ENTER)
    need(wait_for("the answer", lambda: "Echoed." in driver.run(
        "return [...document.querySelectorAll('[data-testid=assistant-text]')].map(e => e.innerText).join('\\n');"),
        seconds=90))
    check(driver.count("[data-testid=tool-group]") == 1, "the tool step shows (folded once the run ended)")
    asked = [r["body"] for r in fake.requests]
    offered = [t["function"]["name"] for t in asked[0].get("tools", [])] if asked else []
    check("mcp__everything__echo" in offered, "the model was offered the server's tools")
    check(len(asked) == 2 and "Echo: from the window" in str(asked[1]["messages"][-1].get("content")),
          "the model heard the tool's answer")
    screenshot(driver, ARTIFACTS / "mcp-road.png")


def main():
    if not EVERYTHING.exists():
        print("server-everything is not installed (make test installs the test peers); skipped")
        return 77
    fake = FakeModel([
        text_reply("", [("call_1", "mcp__everything__echo", {"message": "from the window"})]),
        text_reply("Echoed."),
    ])
    try:
        return road(PROGRAM, ARTIFACTS, "mcp-road", drive, fake)
    finally:
        fake.stop()


if __name__ == "__main__":
    sys.exit(main())
