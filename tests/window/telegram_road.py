#!/usr/bin/env python3
"""A Telegram conversation seen in the real window, driven through WebKitWebDriver.

    telegram_road.py PROGRAM ARTIFACT_DIR

The headless harness (beside PROGRAM) runs on the window's own data folder against a fake Bot API and a
scripted model on 127.0.0.1: the bot starts, a user pairs and says "Hi Ada", the answer goes back to the
chat, and the harness ends. Then the real window opens on that data folder and shows the conversation under
its origin "Telegram", read-only, with the answer. Run it under tests/window/with-display.sh inside
`keyctl session` (the harness keeps the token in the caller's session keyring). Every wait is bounded.
"""
import os
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import booted, check, origin_conversation, road  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "support"))
from fake_model import FakeModel, text_reply  # noqa: E402
from fake_telegram import FakeTelegram  # noqa: E402
from harness_driver import Harness  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
USER = 5


def converse(data_dir, tg, fake):
    """The conversation through the harness; it ends (and frees the data folder) before the window opens."""
    h = Harness(str(Path(PROGRAM).parent / "corvane-harness"), data_dir, "--inherited-keyring",
                "--endpoint", "telegram=" + tg.base_url)
    h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "road-model"},
                                     "telegram": {"enabled": False, "engine": "openai"}}})
    h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
    check(h.call("bot_set_token", {"platform": "telegram", "token": tg.token}).get("ok") == "corvane_bot",
          "the bot's token is checked and kept")
    check(h.call("bot_start", {"platform": "telegram"}).get("ok", "x") is None, "the bot starts")
    code = h.call("bot_pairing_code", {"platform": "telegram"})["ok"]["code"]
    tg.push_text(USER, "/pair " + code)
    check(len(tg.wait_sent(USER, 1)) == 1, "the pairing is confirmed in the chat")
    tg.push_text(USER, "Hi Ada")
    sent = tg.wait_sent(USER, 2)
    check(sent[-1:] == ["Hello from Ada"], f"the chat gets the model's answer: {sent}")
    # Stopped, the bot stays off when the window starts on the same folder.
    h.call("bot_stop", {"platform": "telegram"})
    h.close()


def drive(driver):
    check(booted(driver), "the interface boots on the harness's data folder")
    origin_conversation(driver, "Telegram · @ada", "Telegram", "Hi Ada", "Hello from Ada",
                        ARTIFACTS / "telegram-road.png")


def main():
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "io.kestrova.agent")
    tg = FakeTelegram()
    fake = FakeModel([text_reply("Hello from Ada")])
    try:
        converse(data_dir, tg, fake)
        return road(PROGRAM, ARTIFACTS, "telegram-road", drive)
    finally:
        fake.stop()
        tg.stop()


if __name__ == "__main__":
    sys.exit(main())
