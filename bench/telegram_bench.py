"""Chat messages through the Telegram bot: 200 messages from 50 paired chats, through the headless harness,
the fake Bot API and a model that answers after a fixed 20 ms, all on 127.0.0.1.

For each message it takes the time from the moment the fake releases the update (the getUpdates answer
is written) to the moment the bot's sendMessage request arrives, beside the time the model held that
message's request, and prints the median and p95 of both and their ratio (goal: at most 1.25). Then it
leaves the running bot alone for five seconds and prints the CPU time the harness used meanwhile (goal:
none beyond the held long poll).

    python3 bench/telegram_bench.py build/corvane-harness
"""
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
from harness_driver import Harness  # noqa: E402
from fake_telegram import FakeTelegram  # noqa: E402
from loopback_http import LoopbackHTTPServer  # noqa: E402

MODEL_DELAY = 0.020
CHATS, ROUNDS = 50, 4


class SlowModel:
    """Answers every chat completion after MODEL_DELAY and records how long it held each request."""

    def __init__(self):
        self.held = []
        model = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # The head and the body are separate writes: on a kept-alive connection the body would
            # otherwise wait for the client's delayed acknowledgement of the head.
            disable_nagle_algorithm = True

            def do_POST(self):
                start = time.monotonic()
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                time.sleep(MODEL_DELAY)
                data = json.dumps({"choices": [{"index": 0, "finish_reason": "stop",
                                                "message": {"role": "assistant", "content": "Answer."}}],
                                   "usage": {"prompt_tokens": 10, "completion_tokens": 2}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                model.held.append(time.monotonic() - start)

            def log_message(self, *args):
                pass

        self.server = LoopbackHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/v1" % self.server.server_address[1]


def p95(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.95))]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    harness = sys.argv[1]
    tg, model = FakeTelegram(), SlowModel()
    with tempfile.TemporaryDirectory() as data_dir:
        h = Harness(harness, data_dir, "--endpoint", "telegram=" + tg.base_url)
        h.call("config_set", {"config": {"openai": {"baseUrl": model.base_url, "model": "m"},
                                         "telegram": {"enabled": False, "engine": "openai"}}})
        h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
        h.call("bot_set_token", {"platform": "telegram", "token": tg.token})
        h.call("bot_start", {"platform": "telegram"})
        h.read_until(lambda m: m.get("event") == "gateway-status" and m["payload"]["running"])
        chats = [1000 + i for i in range(CHATS)]
        for chat in chats:
            code = h.call("bot_pairing_code", {"platform": "telegram"})["ok"]["code"]
            tg.push_text(chat, "/pair " + code, username="u%d" % chat)
            tg.wait_sent(chat, 1)

        latencies, model_times = [], []
        for round_no in range(ROUNDS):
            model.held.clear()
            released = {}
            for chat in chats:
                tg.push_text(chat, "question %d" % round_no, username="u%d" % chat)
                released[chat] = time.monotonic()
            for chat in chats:
                tg.wait_sent(chat, 2 + round_no, seconds=60)
            answered = tg.answer_times()
            for chat in chats:
                latencies.append(answered[str(chat)][-1] - released[chat])
            model_times.extend(model.held)

        idle_before = cpu_seconds(h.proc.pid)
        time.sleep(5)
        idle_cpu = cpu_seconds(h.proc.pid) - idle_before
        h.call("bot_stop", {"platform": "telegram"})
        h.close()

    med, med_model = statistics.median(latencies), statistics.median(model_times)
    print("messages: %d from %d chats" % (len(latencies), CHATS))
    print("update released -> sendMessage: median %.1f ms, p95 %.1f ms" % (med * 1e3, p95(latencies) * 1e3))
    print("model time:                     median %.1f ms, p95 %.1f ms" % (med_model * 1e3, p95(model_times) * 1e3))
    print("ratio (median): %.2f (goal at most 1.25)" % (med / med_model))
    print("idle bot, 5 s: %.2f s CPU" % idle_cpu)
    tg.stop()


if __name__ == "__main__":
    main()
