"""Drives the fake-chat program (the Discord and Slack fakes over TLS on 127.0.0.1) from a harness or window
script: starts it, reads its addresses and the file of its test authority, and sends it one command a line.
Every wait it is asked for is bounded inside the program; its answers are read back as JSON.
"""
import json
import os
import subprocess


class FakeChat:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline()
        if not first:
            raise RuntimeError("fake-chat did not start")
        info = json.loads(first)
        self.ca_file = info["ca"]
        self.discord_url = info["discord"]
        self.discord_gateway_url = info["discordGateway"]
        self.slack_url = info["slack"]

    def endpoint_args(self):
        """The harness arguments that point its Discord and Slack endpoints at the fakes."""
        return ["--endpoint", "discord=" + self.discord_url, "--endpoint", "discord-gateway=" + self.discord_gateway_url,
                "--endpoint", "slack=" + self.slack_url]

    def trust(self):
        """Makes the fakes' authority the trust store of every program started from now on."""
        os.environ["SSL_CERT_FILE"] = self.ca_file

    def ask(self, *words):
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError("fake-chat ended")
        value = json.loads(answer)
        if isinstance(value, dict) and "error" in value:
            raise RuntimeError("fake-chat: " + value["error"])
        return value

    # Discord
    def discord_message(self, d):
        self.ask("discord", "message", json.dumps(d))

    def discord_posts(self, channel, count):
        return self.ask("discord", "posts", channel, str(count))

    # Slack
    def slack_event(self, event_id, event):
        return self.ask("slack", "event", event_id, json.dumps(event))

    def slack_posts(self, channel, count):
        return self.ask("slack", "posts", channel, str(count))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
