#!/usr/bin/env python3
"""The Settings screen in the real window, driven through WebKitWebDriver.

    settings_road.py PROGRAM ARTIFACT_DIR

A program path saved and cleared, an API key saved and removed (in the private keyring the program's
--automation mode uses), a model option chosen, the close-to-tray switch off and fixed on a desktop without a tray, each read back from the
back end; then the screen in each of the thirteen interface languages with no raw catalogue key on it, a
screenshot of each kept. Run it under tests/window/with-display.sh. Every wait is bounded.
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import booted, check, choose, click, need, road, screenshot, wait_for  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
LOCALES = [("en", "en"), ("ko", "ko"), ("jp", "ja"), ("es", "es"), ("fr", "fr"), ("pt", "pt"), ("id", "id"),
           ("th", "th"), ("hi", "hi"), ("bn", "bn"), ("ta", "ta"), ("te", "te"), ("mr", "mr")]

# Visible texts that look like a catalogue key ("settings.title"): what a missing text would show.
RAW_KEYS = """
const sections = ['app','nav','origin','engine','mode','chat','memory','skills','schedules','weekday','bots',
  'messengers','settings','account','errors','common','mcp','setup','provider','tools','cloud','agents',
  'monitor','details','orb','frame'];
const raw = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const text = n.textContent.trim();
  const m = /^([a-z]+)\\.[A-Za-z0-9_.-]+$/.exec(text);
  if (m && sections.includes(m[1])) raw.push(text);
}
for (const e of document.querySelectorAll('[placeholder], [aria-label]')) {
  for (const a of ['placeholder', 'aria-label']) {
    const m = /^([a-z]+)\\.[A-Za-z0-9_.-]+$/.exec(e.getAttribute(a) || '');
    if (m && sections.includes(m[1])) raw.push(e.getAttribute(a));
  }
}
return raw;
"""


def main():
    return road(PROGRAM, ARTIFACTS, "settings-road", drive)


def config(driver):
    answer = driver.invoke("config_get")
    need(check(answer["ok"], "the settings document is read back"))
    return answer["value"]


def secrets(driver):
    answer = driver.invoke("secret_status")
    need(check(answer["ok"], "the secret map is read back"))
    return answer["value"]


def leave(driver):
    driver.run("document.activeElement && document.activeElement.blur();")


def drive(driver):
    need(check(booted(driver), "the interface boots"))
    # The rail is drawn a moment after the first view, so the click waits for it.
    click(driver, "nav.rail button[data-view=settings]")
    need(wait_for("the engines section", lambda: driver.count("[data-section=engines] [data-cli=claude]") == 1))

    path = driver.find("[data-setting=claudePath]")
    driver.type(path, "  /opt/claude/bin/claude ")
    leave(driver)
    need(wait_for("the program path saved trimmed", lambda: config(driver).get("claudePath") == "/opt/claude/bin/claude"))
    # Emptied as a user's deletion does it: the text goes and the field hears it, then loses focus.
    driver.run("const e = document.querySelector('[data-setting=claudePath]'); e.focus(); e.value = '';"
               "e.dispatchEvent(new Event('input', {bubbles: true})); e.blur();")
    need(wait_for("the emptied path saved as null", lambda: config(driver).get("claudePath", "") is None))

    card = "[data-key=anthropic-api-key]"
    driver.type(driver.find(card + " input[type=password]"), "sk-ant-road ")
    click(driver, card + " .btn-primary")
    need(wait_for("the key stored", lambda: secrets(driver).get("anthropic-api-key") is True))
    need(wait_for("the card shows the stored key", lambda: "Saved in your system keychain" in driver.text(card)))
    engines = driver.invoke("engines_status")["value"]
    check(engines.get("anthropicKey") is True, "the engine status sees the key")
    remove = driver.run(f"return [...document.querySelectorAll('{card} button')].findIndex(b => b.textContent === 'Remove');")
    need(check(remove >= 0, "the card offers Remove"))
    driver.run(f"document.querySelectorAll('{card} button')[arguments[0]].click();", remove)
    need(wait_for("the key removed", lambda: not secrets(driver).get("anthropic-api-key")))
    need(wait_for("the card shows no key", lambda: "Not set" in driver.text(card)))

    choose(driver, "[data-setting=effort]", "max")
    need(wait_for("the effort saved", lambda: config(driver).get("effort") == "max"))

    # The virtual display shows no tray: the close-to-tray switch says so, shows off and cannot be flipped.
    tray = config(driver).get("closeToTray")
    switch = "document.querySelector('[data-section=appearance] [role=switch]')"
    check(driver.count("[data-testid=no-tray]") == 1, "Settings says this desktop shows no tray")
    check(driver.run(f"return {switch}.disabled;") is True, "the close-to-tray switch cannot be flipped")
    check(driver.run(f"return {switch}.getAttribute('aria-checked');") == "false", "the close-to-tray switch shows off")
    driver.run(f"{switch}.click();")
    check(config(driver).get("closeToTray") is tray, "the stored choice is kept for a desktop with a tray")

    for code, lang in LOCALES:
        choose(driver, "[data-setting=language]", code)
        need(wait_for(f"the page language {lang}", lambda: driver.run("return document.documentElement.lang;") == lang))
        check(driver.run(RAW_KEYS) == [], f"no raw catalogue key in {code}")
        screenshot(driver, ARTIFACTS / f"settings-{code}.png")
    choose(driver, "[data-setting=language]", "en")


if __name__ == "__main__":
    sys.exit(main())
