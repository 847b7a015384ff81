"""The Telegram Bot API on 127.0.0.1 for the end-to-end scripts, started in a thread by the driving script.

getMe answers the bot's username for the one token it knows (401 with Telegram's description for any
other); getUpdates is a long poll that answers at once when the script has queued an update (updates below
the poll's offset are dropped, as Telegram does) and otherwise holds the request for up to a second;
sendMessage and sendChatAction answer ok unless the script queued an error for that method. Every request
is recorded as (method, body, answered ok)."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback_http import LoopbackHTTPServer


class FakeTelegram:
    def __init__(self, token="123:e2e-secret", username="corvane_bot"):
        self.token, self.username = token, username
        self.requests = []
        self.updates = []
        self.errors = {}
        self.next_update = 100
        self.next_message = 1
        self.answered = {}  # chat id -> monotonic times of its accepted sendMessage requests
        self.cond = threading.Condition()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            # The head and the body are separate writes: the body must not wait for the client's delayed
            # acknowledgement of the head.
            disable_nagle_algorithm = True

            def _answer(self, status, body):
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw or b"null")
                except ValueError:
                    body = None
                parts = self.path.split("/")
                if len(parts) != 3 or parts[1] != "bot" + fake.token:
                    return self._answer(401, {"ok": False, "error_code": 401, "description": "Unauthorized"})
                method = parts[2]
                with fake.cond:
                    error = fake.errors.get(method, [])
                    scripted = error.pop(0) if error else None
                    fake.requests.append((method, body, scripted is None))
                    if method == "sendMessage" and scripted is None and isinstance(body, dict):
                        fake.answered.setdefault(str(body.get("chat_id")), []).append(time.monotonic())
                    fake.cond.notify_all()
                if scripted:
                    return self._answer(*scripted)
                if method == "getMe":
                    return self._answer(200, {"ok": True, "result": {"id": 1, "is_bot": True, "username": fake.username}})
                if method == "getUpdates":
                    offset = (body or {}).get("offset", 0)
                    with fake.cond:
                        fake.updates = [u for u in fake.updates if u["update_id"] >= offset]
                        fake.cond.wait_for(lambda: fake.updates, timeout=1.0)
                        result = list(fake.updates)
                    return self._answer(200, {"ok": True, "result": result})
                return self._answer(200, {"ok": True, "result": {"message_id": 1}})

            do_GET = _handle
            do_POST = _handle

            def log_message(self, *args):
                pass

        self.server = LoopbackHTTPServer(("127.0.0.1", 0), Handler)
        self.server.handle_error = lambda *args: None  # a poll the bot cancelled is no error
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def push_text(self, user_id, text, username="ada", chat_type="private"):
        with self.cond:
            self.updates.append({"update_id": self.next_update, "message": {
                "message_id": self.next_message, "text": text, "chat": {"id": user_id, "type": chat_type},
                "from": {"id": user_id, "is_bot": False, "first_name": "Ada", "username": username}}})
            self.next_update += 1
            self.next_message += 1
            self.cond.notify_all()

    def script_error(self, method, status, body):
        with self.cond:
            self.errors.setdefault(method, []).append((status, body if isinstance(body, str) else json.dumps(body)))

    def sent(self, chat_id):
        with self.cond:
            return [b["text"] for m, b, ok in self.requests if ok and m == "sendMessage" and b and b.get("chat_id") == str(chat_id)]

    def answer_times(self):
        with self.cond:
            return {chat: list(times) for chat, times in self.answered.items()}

    def methods(self):
        with self.cond:
            return [m for m, _, _ in self.requests]

    def wait_sent(self, chat_id, count, seconds=30):
        deadline = time.time() + seconds
        with self.cond:
            while True:
                texts = [b["text"] for m, b, ok in self.requests if ok and m == "sendMessage" and b and b.get("chat_id") == str(chat_id)]
                if len(texts) >= count or time.time() > deadline:
                    return texts
                self.cond.wait(timeout=0.2)

    def stop(self):
        self.server.shutdown()
