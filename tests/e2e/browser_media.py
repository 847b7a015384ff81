"""End to end through the headless harness with Debian's chromium and espeak-ng: a scripted model opens a
loopback page, reads it, types into its form, submits it under approval, takes a full-page screenshot and
speaks; the stored tool rows, the media files and media_read are checked, then tool_test's browser and
speech kinds. Run by real_browser.sh inside a network namespace with loopback only."""
import base64
import json
import os
import stat
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

harness, base, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report
from fake_model import FakeModel, text_reply

PAGE = b"""<!doctype html><title>Shop</title><h1>Order form</h1>
<form action="/ordered"><input name="item" placeholder="Item"><button>Order</button></form>
<div style="height:3000px">tall</div>"""
hits = []


class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        hits.append(self.path)
        body = PAGE if self.path == "/shop" else b"<title>Ordered</title><p>Thanks for " + self.path.encode() + b"</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


pages = ThreadingHTTPServer(("127.0.0.1", 0), Page)
threading.Thread(target=pages.serve_forever, daemon=True).start()
shop = "http://127.0.0.1:%d/shop" % pages.server_address[1]

wrapper = os.path.join(base, "chromium-wrapper")
with open(wrapper, "w") as f:
    f.write("#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic "
            "--disable-background-networking --disable-component-update --disable-sync \"$@\"\n")
os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IEXEC)

calls = [
    ("o", "browser_open", {"url": shop}),
    ("r", "browser_read", {"max_chars": 600}),
    ("t", "browser_type", {"ref": 1, "text": "tea", "clear": True}),
    ("c", "browser_click", {"text_match": "order"}),
    ("s", "browser_screenshot", {"full_page": True}),
    ("v", "text_to_speech", {"text": "Your tea is ordered."}),
    ("x", "browser_close", {}),
]
fake = FakeModel([text_reply("Shopping.", calls), text_reply("All done.")])
h = Harness(harness, os.path.join(base, "data"))
call, send, read_until = h.call, h.send, h.read_until

check("ok" in call("config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"},
                                             "tools": {"browserPath": wrapper}}}), "config_set")
check("ok" in call("secret_set", {"name": "openai-api-key", "value": "sk-e2e-test"}), "secret_set")
agent = call("agent_save", {"input": {"name": "Shopper", "priority": ["openai"], "permissionMode": "acceptEdits"}})["ok"]
session = call("session_create", {"input": {"agentId": agent["id"]}})["ok"]["id"]
asked = []


def on_event(event):
    if event["type"] == "approval":
        asked.append(event["summary"])
        send("approval_answer", {"approvalId": event["approvalId"], "approved": True})


send("run_send", {"sessionId": session, "prompt": "Order tea"})
check(read_until(lambda m: m.get("event") == "agent-event" and m["payload"]["event"]["type"] == "finished",
                 seconds=120, on_event=on_event), "the run finishes")
check(asked == ["Open a local or private address in the browser: " + shop,
                'Submit a form in the browser by clicking "Order"'], "approvals asked: %r" % asked)
rows = [m for m in call("session_messages", {"id": session}).get("ok", []) if m["role"] == "tool"]
blocks = {b["id"]: b for b in (rows[0]["payload"]["blocks"] if rows else [])}
out = {cid: blocks.get(cid, {}).get("content", "") for cid, _, _ in calls}
errors = {cid: blocks.get(cid, {}).get("is_error") for cid, _, _ in calls}
check(out["o"].startswith("Title: Shop\nURL: " + shop) and '[1] input "Item"' in out["o"], "open: %r" % out["o"][:300])
check("Order form" in out["r"], "read: %r" % out["r"][:200])
check(out["t"] == 'Typed 3 characters into "Item".', "type: %r" % out["t"])
check(out["c"].startswith('Clicked "Order".\n\nTitle: Ordered'), "click: %r" % out["c"][:200])
check(any(p.startswith("/ordered?item=tea") for p in hits), "the form was submitted: %r" % hits)
check(out["x"] == "Closed the browser.", "close: %r" % out["x"])
check(not any(errors.values()), "no tool failed: %r" % errors)
for cid, kind, prefix in (("s", "image/png", "screenshot-"), ("v", "audio/wav", "speech-")):
    media = [line[len("MEDIA: "):] for line in out[cid].splitlines() if line.startswith("MEDIA: ")]
    check(len(media) == 1 and os.path.basename(media[0]).startswith(prefix), "%s media line: %r" % (cid, out[cid]))
    if media:
        url = call("media_read", {"path": media[0]}).get("ok", "")
        check(url.startswith("data:%s;base64," % kind), "media_read of %s" % media[0])
        data = base64.b64decode(url.split(",", 1)[1]) if url else b""
        check(data == open(media[0], "rb").read(), "media_read gives the file's bytes")
refused = call("media_read", {"path": "/etc/passwd"})
check(refused.get("error", {}).get("code") == "MEDIA_UNAVAILABLE", "media_read refuses other files: %r" % refused)

browser = call("tool_test", {"kind": "browser"})
check(browser.get("ok", {}).get("message") == wrapper, "tool_test browser: %r" % browser)
speech = call("tool_test", {"kind": "speech"})
check(speech.get("ok", {}).get("message", "").startswith("Saved speech (espeak-ng) to ")
      and speech["ok"]["media"].startswith("data:audio/wav;base64,UklGR"), "tool_test speech: %r" % str(speech)[:300])
check(h.close(30) == 0, "harness exits cleanly")
fake.stop()
pages.shutdown()
report(h.lines)
