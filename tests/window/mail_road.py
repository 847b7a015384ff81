#!/usr/bin/env python3
"""An e-mail conversation and the e-mail set-up steps in the real window, driven through WebKitWebDriver.

    mail_road.py PROGRAM ARTIFACT_DIR

The tests' Dovecot and Exim (tests/support/mail-servers.sh) run beside a scripted model on 127.0.0.1. The
headless harness (beside PROGRAM) runs first on the window's own data folder: the mailbox is set up, the bot
starts, a mail pairs its sender and a verified mail is answered in the sender's mailbox, then the harness
ends. The real window opens on that data folder and shows the conversation under its origin "Email"; then,
on the Bots screen's e-mail tab, the set-up steps sign in to the same mailbox (the window's private
keyring never had its password) and show the verified row. Both programs trust the servers' test authority
through SSL_CERT_FILE. Run it as root under tests/support/loopback-only.sh and tests/window/with-display.sh
(the servers take the standard mail ports); exits 77 (skipped) where the servers cannot run. Every wait is
bounded.
"""
import os
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import (booted, check, choose, click, need, origin_conversation, road, screenshot,  # noqa: E402
                           shown, wait_for)

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "support"))
from fake_model import FakeModel, text_reply  # noqa: E402
from harness_driver import Harness  # noqa: E402
from mail_servers import AGENT, PASSWORD, SMTPS, USER, MailServers, available, incoming  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
ANSWER = "Hello Ada, from the agent"
TITLE = "Email · Ada <ada@example.org>"


def converse(data_dir, servers, fake):
    """The conversation through the harness; it ends (and frees the data folder) before the window opens."""
    h = Harness(str(Path(PROGRAM).parent / "corvane-harness"), data_dir, "--email-poll-ms", "300")
    try:
        h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "road-model"},
                                         "email": {"enabled": False, "engine": "openai"}}})
        h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
        server = {"address": AGENT, "username": "", "imapHost": "localhost", "imapPort": 993,
                  "smtpHost": "localhost", "smtpPort": SMTPS}
        check(h.call("email_set_account", {"server": server, "password": PASSWORD}).get("ok") == AGENT,
              "the mailbox is checked and kept")
        start = len(h.lines)
        check(h.call("bot_start", {"platform": "email"}).get("ok", "x") is None, "the bot starts")
        check(h.await_since(start, lambda m: m.get("event") == "gateway-status" and m["payload"]["running"]), "the bot runs")
        code = h.call("bot_pairing_code", {"platform": "email"})["ok"]["code"]
        servers.append(AGENT, incoming(USER, "pairing", f"/pair {code}", "<p1@example.org>"))
        check(len(servers.wait_messages(USER, 1)) == 1, "the pairing is confirmed by mail")
        servers.append(AGENT, incoming(USER, "Plans", "Hi Ada, what is up?", "<m2@example.org>"))
        mails = servers.wait_messages(USER, 2)
        check(len(mails) == 2 and "In-Reply-To: <m2@example.org>" in mails[-1], "the mail is answered in its thread")
        # Stopped, the bot stays off when the window starts on the same folder.
        h.call("bot_stop", {"platform": "email"})
    finally:
        check(h.close() == 0, "the harness exits cleanly")


def drive(driver):
    check(booted(driver), "the interface boots on the harness's data folder")
    origin_conversation(driver, TITLE, "Email", "what is up?", ANSWER, ARTIFACTS / "mail-road.png")

    # The set-up steps sign in to the mailbox of the servers and keep its password in the window's keyring.
    click(driver, "nav.rail button[data-view=bots]")
    click(driver, "[data-testid=bots-tab-email]")
    need(wait_for("the e-mail steps", shown(driver, "[data-testid=email-provider]")))
    choose(driver, "[data-testid=email-provider]", "other")
    need(wait_for("the server fields", shown(driver, "[data-testid=email-imap]")))
    for field, text in (("email-address", AGENT), ("email-imap", "localhost"), ("email-smtp", "localhost"),
                        ("email-password", PASSWORD)):
        driver.type(driver.find(f"[data-testid={field}]"), text)
    click(driver, "[data-testid=email-verify]")
    need(wait_for("the verified mailbox", lambda: AGENT in driver.text("[data-testid=email-verified]"), seconds=60))
    secrets = driver.invoke("secret_status")
    check(secrets["ok"] and secrets["value"].get("email-password"), f"the password is kept: {secrets}")
    screenshot(driver, ARTIFACTS / "mail-road-setup.png")


def main():
    why = available()
    if why:
        print(f"{why}; skipped")
        return 77
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "io.kestrova.agent")
    servers = MailServers()
    os.environ["SSL_CERT_FILE"] = servers.ca_file  # for the harness and then the window
    fake = FakeModel([text_reply(ANSWER)])
    try:
        converse(data_dir, servers, fake)
        return road(PROGRAM, ARTIFACTS, "mail-road", drive)
    finally:
        fake.stop()
        servers.stop()


if __name__ == "__main__":
    sys.exit(main())
