"""A scripted OpenAI-compatible chat-completions server on 127.0.0.1 for the end-to-end scripts.

Started in a thread by the driving script: each POST to .../chat/completions takes the next reply of the
script (a JSON answer body), or `every` once the script is used up, and every request body is kept for
the checks. A reply made with delayed(reply, seconds) is sent after that pause, so a script can act while
a run waits for the model. `held` keeps how long each request was held, in seconds, and `parsed` how much
of each hold went to reading and parsing the request, before the pause; `keep_alive` keeps
connections open between requests, as a real model server does.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_http import LoopbackHTTPServer  # noqa: E402


class FakeModel:
    def __init__(self, replies, every=None, keep_alive=False):
        self.replies = list(replies)
        self.requests = []
        self.held = []
        self.parsed = []
        self.lock = threading.Lock()
        fake = self
        exhausted = every if every is not None else {"error": {"message": "script exhausted"}}

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"
            # The head and the body are separate writes: on a kept-alive connection the body would
            # otherwise wait for the client's delayed acknowledgement of the head.
            disable_nagle_algorithm = keep_alive

            def do_POST(self):
                start = time.monotonic()
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with fake.lock:
                    fake.requests.append({"path": self.path, "headers": dict(self.headers),
                                          "body": json.loads(body or b"null")})
                    reply = fake.replies.pop(0) if fake.replies else exhausted
                reply = dict(reply)
                parsed = time.monotonic() - start
                pause = reply.pop("_delay", 0)
                if pause:
                    time.sleep(pause)
                status = 500 if "error" in reply else 200
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                with fake.lock:
                    fake.held.append(time.monotonic() - start)
                    fake.parsed.append(parsed)

            def log_message(self, *args):
                pass

        self.server = LoopbackHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/v1" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()


def text_reply(text, tool_calls=None):
    message = {"role": "assistant", "content": text}
    if tool_calls:
        message["tool_calls"] = [
            {"id": cid, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
            for cid, name, args in tool_calls
        ]
    finish = "tool_calls" if tool_calls else "stop"
    return {"choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": 50, "completion_tokens": 7}}


def delayed(reply, seconds):
    return dict(reply, _delay=seconds)
