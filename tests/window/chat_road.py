#!/usr/bin/env python3
"""Discord and Slack conversations seen in the real window, driven through WebKitWebDriver.

    chat_road.py PROGRAM ARTIFACT_DIR

The headless harness (beside PROGRAM) runs on the window's own data folder against the Discord and Slack
fakes over TLS on 127.0.0.1 (the fake-chat program beside it; its test authority trusted through
SSL_CERT_FILE) and a scripted model: both bots start, a user pairs on each and is answered, both bots are
stopped and the harness ends. Then the real window opens on that data folder and shows each conversation
under its origin, read-only, with its answer. Run it under tests/window/with-display.sh inside
`keyctl session` (the harness keeps the tokens in the caller's session keyring). Every wait is bounded.
"""
import os
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
from window_driver import booted, check, origin_conversation, road  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "support"))
from fake_chat import FakeChat  # noqa: E402
from fake_model import FakeModel, text_reply  # noqa: E402
from harness_driver import Harness  # noqa: E402

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
# Each conversation: its platform, the title of its session, the user's message and the model's answer.
CONVERSATIONS = [
    ("discord", "Discord · ada", "Hi from Discord", "Hello on Discord"),
    ("slack", "Slack · Ada Lovelace", "Hi from Slack", "Hello on Slack"),
]


def say(chat, platform, text, count):
    """A direct message from the user on the platform; the posts of that chat once there are `count`."""
    if platform == "discord":
        chat.discord_message({"author": {"id": "42", "username": "ada"}, "channel_id": "555", "content": text,
                              "id": "m%d" % count})
        return chat.discord_posts("555", count)
    chat.slack_event("Ev%d" % count, {"channel": "D1", "channel_type": "im", "text": text, "ts": "%d.1" % count,
                                      "type": "message", "user": "U1"})
    return chat.slack_posts("D1", count)


def converse(data_dir, chat):
    """The two conversations through the harness; it ends (and frees the data folder) before the window opens."""
    fake = FakeModel([text_reply(answer) for _, _, _, answer in CONVERSATIONS])
    chat.ask("slack", "user", "U1", "Ada Lovelace")
    chat.trust()
    h = Harness(str(Path(PROGRAM).parent / "corvane-harness"), data_dir, "--inherited-keyring", *chat.endpoint_args())
    try:
        h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "road-model"},
                                         "discord": {"enabled": False, "engine": "openai"},
                                         "slack": {"enabled": False, "engine": "openai"}}})
        h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
        check(h.call("bot_set_token", {"platform": "discord", "token": "discord-token"}).get("ok") == "corvane_discord",
              "the Discord token is checked and kept")
        check(h.call("slack_set_tokens", {"botToken": "xoxb-1-fake", "appToken": "xapp-1-fake"}).get("ok") == "corvane · Acme",
              "the Slack tokens are checked and kept")
        for platform, _, text, answer in CONVERSATIONS:
            start = len(h.lines)
            check(h.call("bot_start", {"platform": platform}).get("ok", "x") is None, f"the {platform} bot starts")
            h.await_since(start, lambda m: m.get("event") == "gateway-status"
                          and m["payload"]["platform"] == platform and m["payload"]["running"])
            code = h.call("bot_pairing_code", {"platform": platform})["ok"]["code"]
            command = "!pair " if platform == "slack" else "/pair "
            check(len(say(chat, platform, command + code, 1)) == 1, f"the pairing is confirmed on {platform}")
            sent = say(chat, platform, text, 2)
            check(sent[-1:] == [answer], f"the {platform} chat gets the model's answer: {sent}")
            # Stopped, the bot stays off when the window starts on the same folder.
            h.call("bot_stop", {"platform": platform})
    finally:
        h.close()
        fake.stop()
        del os.environ["SSL_CERT_FILE"]


def drive(driver):
    check(booted(driver), "the interface boots on the harness's data folder")
    for platform, title, text, answer in CONVERSATIONS:
        mark = title.split(" · ")[0]
        origin_conversation(driver, title, mark, text, answer, ARTIFACTS / f"chat-road-{platform}.png")

def main():
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "io.kestrova.agent")
    chat = FakeChat(str(Path(PROGRAM).parent / "fake-chat"))
    try:
        converse(data_dir, chat)
        return road(PROGRAM, ARTIFACTS, "chat-road", drive)
    finally:
        chat.stop()


if __name__ == "__main__":
    sys.exit(main())
