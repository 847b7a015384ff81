#!/usr/bin/env python3
"""Every screen at the window's smallest size in Japanese and in Korean, light and dark, in the real window
driven through WebKitWebDriver.

    languages_road.py PROGRAM ARTIFACT_DIR

With a fresh data folder, an agent and a conversation whose shell command waits for its approval (the
"openai" engine pointed at a scripted model server on 127.0.0.1), the window is set to 940 x 620. In each
language and theme the interface starts again, and each screen (the eight views of the rail, the
conversation with its approval card, the agent editor, a new agent, the schedule editor, the skill editor
and the sign-in dialog) is looked at with the checks the browser tests use (ui/e2e/page_checks.js): no
sideways scrolling, no text cut, overlapping or broken inside a word, and no axe-core violation of WCAG 2.2
A and AA. A screen with findings leaves its screenshot in ARTIFACT_DIR. Run it under
tests/window/with-display.sh. Every wait is bounded.
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (asking_agent, booted, check, choose, click, need, refresh, road, screenshot,  # noqa: E402
                           send, shown, wait_for)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from fake_model import FakeModel, text_reply  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
UI = Path(__file__).resolve().parent.parent.parent / "ui"
PAGE_CHECKS = (UI / "e2e" / "page_checks.js").read_text()
AXE_PATH = UI / "node_modules" / "axe-core" / "axe.min.js"
if not AXE_PATH.exists():  # the interface's packages are not installed (a build from a given ui/dist)
    print(f"{AXE_PATH} is missing: skipped")
    sys.exit(77)
AXE = AXE_PATH.read_text()
WIDTH, HEIGHT = 940, 620
LANGUAGES = [("jp", "ja"), ("ko", "ko")]
THEMES = ["light", "dark"]
PENDING = "[data-testid=approval-card][data-state=pending]"
COMMAND = "echo hello > notes.txt && git diff --stat -- notes.txt"

# Waits until the page has stopped changing: the fonts loaded, then three frames in a row with no change
# of the page and no transition or finite animation running. Answers whether it settled.
SETTLE = """
(async () => {
  await document.fonts.ready;
  let changed = true;
  const observer = new MutationObserver(() => { changed = true; });
  observer.observe(document.documentElement, {childList: true, subtree: true, characterData: true, attributes: true});
  const frame = () => new Promise(r => requestAnimationFrame(r));
  const moving = () => document.getAnimations().some(a => a.playState === 'running'
    && Number.isFinite(a.effect ? a.effect.getComputedTiming().endTime : Infinity));
  let quiet = 0;
  for (let i = 0; i < 900 && quiet < 3; i++) {
    await frame();
    void document.body.offsetHeight;
    if (changed || moving()) { changed = false; quiet = 0; } else quiet++;
  }
  observer.disconnect();
  done(quiet >= 3);
})();
"""


def main():
    fake = FakeModel([text_reply("", [("call_1", "shell", {"command": COMMAND})]), text_reply("Not run.")])
    try:
        return road(PROGRAM, ARTIFACTS, "languages", drive, fake)
    finally:
        fake.stop()


def leave_editor(driver):
    """Leaves the agent editor by its back link."""
    click(driver, ".editor-back")
    need(wait_for("the agent editor to close", lambda: driver.count("[data-testid=agent-save]") == 0))


def double_click(driver, selector):
    """A double click as the page hears it (two real clicks may fall outside the double-click time on a busy
    machine)."""
    need(wait_for(f"{selector} to double-click", shown(driver, selector)))
    driver.run("document.querySelector(arguments[0]).dispatchEvent("
               "new MouseEvent('dblclick', {bubbles: true, cancelable: true, view: window}));", selector)


def findings(driver, where):
    """What the shared checks find on the screen as it stands."""
    need(check(driver.run_async(SETTLE, seconds=60) is True, f"{where}: the screen settles"))
    if not driver.run("return '__page_checks' in window;"):
        driver.run(PAGE_CHECKS)
    if not driver.run("return 'axe' in window;"):
        driver.run(AXE)
    found = driver.run("return [...window.__page_checks.fit(), ...window.__page_checks.texts()];")
    found += driver.run_async("window.__page_checks.axe().then(done, e => done(['axe failed: ' + e]));", seconds=120)
    return [f"{where}: {f}" for f in found]


def tour(driver, session, code, theme):
    """Each screen in turn; answers the findings of all of them."""
    found = []

    def look(name, ready):
        need(wait_for(f"{code} {theme}: the {name}", ready))
        here = findings(driver, f"{code} {theme} {name}")
        if here:
            screenshot(driver, ARTIFACTS / f"languages-{code}-{theme}-{name.replace(' ', '-')}.png")
        found.extend(here)

    views = ["chat", "monitor", "memory", "skills", "schedules", "bots", "cloud", "settings"]
    for view in views:
        click(driver, f"[data-view={view}]")
        look(view, shown(driver, f"[data-screen={view}]"))
    click(driver, "[data-view=chat]")
    click(driver, f"[data-testid=session-row][data-session='{session}'] .session-title")
    look("conversation", lambda: COMMAND in driver.text(PENDING))
    double_click(driver, "[data-agent]")
    look("agent editor", shown(driver, "[data-testid=request-order]"))
    leave_editor(driver)
    click(driver, "[data-testid=add-agent]")
    look("new agent", shown(driver, "[data-testid=agent-save]"))
    leave_editor(driver)
    click(driver, "[data-view=schedules]")
    click(driver, "[data-testid=schedule-new]")
    repeat = "[data-testid=schedule-editor] select:has(option[value=weekly])"
    need(wait_for("the schedule editor", shown(driver, repeat)))
    choose(driver, repeat, "weekly")
    look("schedule editor", shown(driver, "[data-testid=schedule-editor] .day-toggle"))
    # The new schedule has a change now: leaving it asks whether to discard it, and the tour says yes.
    click(driver, "[data-view=skills]")
    click(driver, "[data-testid=leave-discard]")
    click(driver, "[data-testid=skills-new]")
    look("skill editor", shown(driver, "[data-testid=skill-editor]"))
    click(driver, "nav.rail .rail-account")
    look("sign-in", shown(driver, "[role=dialog] [data-testid=sign-in-email]"))
    return found


def drive(driver, fake):
    check(booted(driver), "the interface boots")
    asking_agent(driver, fake)
    # A conversation whose command waits for its approval, so that the conversation shows its card.
    send(driver, "Write hello into notes.txt and show the diff")
    need(wait_for("the approval card", lambda: COMMAND in driver.text(PENDING)))
    asked = driver.invoke("approval_list")["value"]
    need(check(len(asked) == 1, f"the command waits for its approval: {asked}"))
    session = asked[0]["sessionId"]

    driver.call("POST", "/window/rect", {"width": WIDTH, "height": HEIGHT})
    need(wait_for(f"the page to be {WIDTH} x {HEIGHT}", lambda: driver.run(
        "return [innerWidth, innerHeight];") == [WIDTH, HEIGHT]))

    # The checks see faults in this window: a pale text and a box that scrolls sideways, planted for a moment.
    driver.run("const box = document.createElement('div'); box.id = 'planted';"
               "box.innerHTML = '<p id=\"pale\" style=\"color: #ddd; background: #fff\">Pale words</p>'"
               "  + '<div style=\"width: 60px; overflow-x: auto; white-space: nowrap\">Words that do not fit</div>';"
               "box.style.cssText = 'position: fixed; left: 200px; top: 200px; background: #fff; z-index: 99';"
               "document.body.append(box);")
    planted = findings(driver, "planted")
    driver.run("document.getElementById('planted').remove();")
    check(any("color-contrast: #pale" in f for f in planted)
          and any("scrolls sideways: div" in f for f in planted), f"the checks find planted faults: {planted}")

    found = []
    for code, lang in LANGUAGES:
        for theme in THEMES:
            driver.run("localStorage.setItem('agent_lang', arguments[0]);"
                       "localStorage.setItem('agent_theme', arguments[1]);", code, theme)
            refresh(driver)
            need(wait_for(f"the interface in {code}, {theme}", lambda: driver.run(
                "return document.documentElement.lang === arguments[0]"
                " && document.documentElement.classList.contains('dark') === arguments[1];", lang, theme == "dark")))
            found += tour(driver, session, code, theme)
    for line in found:
        print("      " + line)
    check(found == [], f"no screen scrolls sideways, cuts a text or breaks a rule of axe ({len(found)} findings)")

    # The waiting command is refused, so that its run ends with the window.
    driver.invoke("approval_answer", {"approvalId": asked[0]["event"]["approvalId"], "approved": False})
    wait_for("the run to end", lambda: driver.invoke("run_list")["value"] == [])


if __name__ == "__main__":
    sys.exit(main())
