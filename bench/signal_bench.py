"""A Note-to-Self conversation through the Signal bot: 100 messages, one after another, through the headless
harness, the signal-cli stand-in and a model that answers after a fixed 20 ms, all on 127.0.0.1.

For each message it takes the time from the moment the stand-in pushes the "receive" notification to the
moment the bot's "send" request arrives (both noted by the stand-in on the monotonic clock), beside the time
the model held that message's request (of it, the model's own reading and parsing of the request and its
nominal sleep), and prints the medians, our share (the difference) and their ratio (goal: at most 1.25).

    python3 bench/signal_bench.py build/corvane-harness
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from fake_model import FakeModel, delayed, text_reply  # noqa: E402
from harness_driver import Harness  # noqa: E402

MODEL_DELAY = 0.020
MESSAGES = 100
NUMBER = "+15550000001"


def main():
    harness = sys.argv[1]
    # Every request is answered after MODEL_DELAY, on kept connections as a model server answers.
    model = FakeModel([], every=delayed(text_reply("Answer."), MODEL_DELAY), keep_alive=True)
    with tempfile.TemporaryDirectory() as data_dir:
        cli = os.path.join(data_dir, "signal", "cli")
        os.makedirs(cli)
        shutil.copy(os.path.join(here, "..", "tests", "support", "fake_signal_cli.py"), os.path.join(cli, "signal-cli"))
        os.chmod(os.path.join(cli, "signal-cli"), 0o755)
        with open(os.path.join(cli, "version.txt"), "w") as f:
            f.write("0.13.12")
        fake = os.path.join(data_dir, "signal", "fake")
        os.makedirs(fake)
        def script(value):
            with open(os.path.join(fake, "fake.json"), "w") as f:
                json.dump(value, f)

        script({"replies": {"startLink": {"result": {"deviceLinkUri": "sgnl://linkdevice?uuid=b"}},
                            "finishLink": {"result": {"number": NUMBER}}}})

        def cue(text, stamp):
            with open(os.path.join(fake, "cues"), "a") as f:
                f.write(json.dumps({"notify": {"envelope": {"sourceNumber": NUMBER, "sourceUuid": "me", "sourceName": "Ada",
                                                            "syncMessage": {"sentMessage": {"message": text, "timestamp": stamp,
                                                                                            "destinationNumber": NUMBER}}}}}) + "\n")

        def times(kind):
            try:
                with open(os.path.join(fake, "times.log")) as f:
                    return [float(line.split()[1]) for line in f if line.startswith(kind + " ")][skip.get(kind, 0):]
            except OSError:
                return []

        def wait_requests(count):
            deadline = time.time() + 30
            while len(times("request")) < count and time.time() < deadline:
                time.sleep(0.002)

        skip = {}
        h = Harness(harness, data_dir)
        h.call("config_set", {"config": {"openai": {"baseUrl": model.base_url, "model": "m"},
                                         "signal": {"enabled": False, "engine": "openai"}}})
        h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
        h.call("signal_link_finish", {"uri": h.call("signal_link_start")["ok"]})
        script({"echo_self": True, "account": NUMBER})
        start = len(h.lines)
        h.call("bot_start", {"platform": "signal"})
        h.await_since(start, lambda m: m.get("event") == "gateway-status" and m["payload"]["running"])
        code = h.call("bot_pairing_code", {"platform": "signal"})["ok"]["code"]
        skip["request"] = len(times("request"))  # the link's own requests
        cue("/pair " + code, 1)
        wait_requests(1)

        with model.lock:
            model.held.clear()
            model.parsed.clear()
        for i in range(MESSAGES):
            cue("question %d" % i, 1000 + i)
            wait_requests(2 + i)
        notified, requested = times("notify")[1:], times("request")[1:]
        latencies = [r - n for n, r in zip(notified, requested)]
        h.call("bot_stop", {"platform": "signal"})
        h.close()

    med, med_model = statistics.median(latencies), statistics.median(model.held)
    print("Note-to-Self messages: %d" % len(latencies))
    print("notification -> send: median %.1f ms" % (med * 1e3))
    print("model time:           median %.1f ms (its nominal sleep %.0f ms, its own parse median %.3f ms)"
          % (med_model * 1e3, MODEL_DELAY * 1e3, statistics.median(model.parsed) * 1e3))
    print("our share:            median %.1f ms" % ((med - med_model) * 1e3))
    print("ratio (median): %.2f (goal at most 1.25)" % (med / med_model))


if __name__ == "__main__":
    main()
