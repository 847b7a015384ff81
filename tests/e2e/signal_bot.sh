#!/usr/bin/env bash
# A whole Signal conversation through the headless harness, against a signal-cli stand-in, a release source
# and a scripted model on 127.0.0.1: signal-cli is installed from the release (its digest checked), the
# account linked through the link code, the bot started; the user pairs and talks in Note to Self, where
# the bot's own replies coming back are never answered; another number pairs and is answered directly;
# /stop ends a slow reply; a daemon killed from outside is back about 3 seconds later; and unlink ends it.
set -euo pipefail
harness="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home"
mkdir -p "$HOME"

python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import hashlib, http.server, io, json, os, signal, sys, tarfile, threading, time
harness, work, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report
from fake_model import FakeModel, delayed, text_reply

data_dir = os.path.join(work, "data")
NUMBER, OTHER = "+15550000001", "+15550000002"

# The release source: the latest release and its archive holding the stand-in as signal-cli.
archive = io.BytesIO()
with tarfile.open(fileobj=archive, mode="w:gz") as tar:
    tar.add(os.path.join(here, "..", "support", "fake_signal_cli.py"), arcname="signal-cli-0.13.12/bin/signal-cli")
archive = archive.getvalue()

class Release(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path == "/repos/fake/signal-cli/releases/latest":
            body = json.dumps({"tag_name": "v0.13.12", "assets": [
                {"name": "signal-cli-0.13.12-Linux-native.tar.gz",
                 "browser_download_url": "http://127.0.0.1:%d/archive" % self.server.server_port,
                 "digest": "sha256:" + hashlib.sha256(archive).hexdigest()}]}).encode()
        elif self.path == "/archive":
            body = archive
        else:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

release = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Release)
threading.Thread(target=release.serve_forever, daemon=True).start()

fake_dir = os.path.join(data_dir, "signal", "fake")
def script(value):
    os.makedirs(fake_dir, exist_ok=True)
    with open(os.path.join(fake_dir, "fake.json"), "w") as f:
        json.dump(value, f)
def cue(value):
    with open(os.path.join(fake_dir, "cues"), "a") as f:
        f.write(json.dumps(value) + "\n")
def requests():
    try:
        with open(os.path.join(fake_dir, "requests.log")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []
def sends():
    out = []
    for r in requests():
        if r.get("method") == "send":
            p = r["params"]
            out.append(("self" if p.get("noteToSelf") else p["recipient"][0], p["message"]))
    return out
def wait_sends(count, seconds=20):
    deadline = time.time() + seconds
    while len(sends()) < count and time.time() < deadline:
        time.sleep(0.05)
    return sends()
def pid():
    with open(os.path.join(fake_dir, "pid")) as f:
        return int(f.read())
def alive(p):
    try:
        with open("/proc/%d/stat" % p) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False
stamp = [100]
def note_to_self(text):
    stamp[0] += 1
    cue({"notify": {"envelope": {"sourceNumber": NUMBER, "sourceUuid": "me-uuid", "sourceName": "Ada", "timestamp": stamp[0],
                                 "syncMessage": {"sentMessage": {"message": text, "timestamp": stamp[0], "destinationNumber": NUMBER}}}}})
def direct(text):
    stamp[0] += 1
    cue({"notify": {"envelope": {"sourceNumber": OTHER, "sourceUuid": "0a1b2c3d-0000-4000-8000-00000000abcd", "sourceName": "Bob",
                                 "timestamp": stamp[0], "dataMessage": {"message": text, "timestamp": stamp[0]}}}})

fake = FakeModel([
    text_reply("Hello from Ada"),
    text_reply("Hello Bob"),
    delayed(text_reply("too late"), 3),
    text_reply("Back again"),
])

h = Harness(harness, data_dir, "--endpoint", "signal-release=http://127.0.0.1:%d/repos/fake/signal-cli" % release.server_port)
h.call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"},
                                 "signal": {"enabled": False, "engine": "openai"}}})
h.call("agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})

check(h.call("bot_start", {"platform": "signal"}).get("error", {}).get("message") == "Install Signal support first",
      "the bot needs signal-cli first")
check(h.call("signal_install").get("ok") == "0.13.12", "signal_install answers the version")
setup = [m["payload"] for m in h.lines if m.get("event") == "signal-setup"]
check(setup[:1] == [{"stage": "signal", "percent": 0, "text": "signal-cli"}] and setup[-2:] ==
      [{"stage": "extract", "percent": None, "text": "signal-cli"}, {"stage": "done", "percent": 100, "text": "0.13.12"}],
      "the install events: %s" % setup)
check(h.call("signal_status").get("ok") == {"installed": True, "version": "0.13.12", "installing": False, "account": None},
      "signal_status reports the installation")

script({"echo_self": True, "account": NUMBER, "replies": {
    "startLink": {"result": {"deviceLinkUri": "sgnl://linkdevice?uuid=u1&pub_key=k1"}},
    "finishLink": {"result": {"number": NUMBER}}}})
uri = h.call("signal_link_start").get("ok")
check(uri == "sgnl://linkdevice?uuid=u1&pub_key=k1", "the link code: %s" % uri)
linked = h.call("signal_link_finish", {"uri": "  %s\n" % uri})
check(linked.get("ok") == {"account": NUMBER}, "the link is finished: %s" % linked)
check(not alive(pid()), "no signal-cli remains after linking")
script({"echo_self": True, "account": NUMBER})

start = len(h.lines)
check(h.call("bot_start", {"platform": "signal"}).get("ok", "x") is None, "the bot starts")
check(h.await_since(start, lambda m: m.get("event") == "gateway-status" and m["payload"]["running"]), "the bot reports running")

code = h.call("bot_pairing_code", {"platform": "signal"})["ok"]["code"]
note_to_self("/pair " + code)
check(wait_sends(1)[-1:] == [("self", "Paired. You can talk to Corvane here now. Send /help for commands.")], "pairing in Note to Self: %s" % sends())
note_to_self("hi")
check(wait_sends(2)[-1:] == [("self", "Hello from Ada")], "a message in Note to Self is answered there: %s" % sends())
time.sleep(1.5)
check(len(sends()) == 2 and len(fake.requests) == 1, "the bot's own replies coming back are not answered: %s" % sends())

code = h.call("bot_pairing_code", {"platform": "signal"})["ok"]["code"]
direct("/pair " + code)
wait_sends(3)
direct("are you there?")
check(wait_sends(4)[-1:] == [(OTHER, "Hello Bob")], "another number is answered directly: %s" % sends())

note_to_self("take your time")
deadline = time.time() + 10
while len(fake.requests) < 3 and time.time() < deadline:
    time.sleep(0.05)
note_to_self("/stop")
got = wait_sends(6)
check(sorted(m for _, m in got[4:6]) == ["Stopped.", "Stopping."], "/stop ends the slow reply: %s" % got[4:])

first = pid()
os.kill(first, signal.SIGKILL)
deadline = time.time() + 15
while time.time() < deadline and (not os.path.exists(os.path.join(fake_dir, "pid")) or pid() == first):
    time.sleep(0.1)
check(pid() != first, "a new signal-cli runs after the old one was killed")
time.sleep(0.5)
note_to_self("still there?")
check(wait_sends(7)[-1:] == [("self", "Back again")], "the restarted daemon answers: %s" % sends())

bot = pid()
check(h.call("signal_unlink").get("ok", "x") is None, "unlink answers null")
check(not alive(bot), "unlink ends signal-cli")
check(h.call("signal_status").get("ok", {}).get("account") is None, "the account is cleared")
check(not os.path.exists(os.path.join(data_dir, "signal", "data")), "signal-cli's account state is removed")
check(h.close() == 0, "the harness exits cleanly")
fake.stop()
release.shutdown()
report(h.lines)
PY
echo "e2e signal bot: ok"
