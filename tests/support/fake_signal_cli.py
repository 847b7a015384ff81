#!/usr/bin/env python3
"""A stand-in for signal-cli in daemon mode, for tests: placed as "signal-cli" under the data folder's
signal/cli, it reads the daemon's arguments, listens on the given loopback address and speaks line JSON-RPC.

It is steered through the folder "fake" beside "--config"'s folder (signal/fake in the data folder):
- fake.json (read at start): {"stderr": [lines written at once], "exit": code to exit with at once,
  "listen": false to never listen, "replies": {method: {"result": ...} | {"error": ...} | {"raw": line}},
  "delays": {method: seconds}, "echo_self": true to send each Note-to-Self "send" back as a sync message,
  "account": the number used as the sender of echoed messages}
- cues (appended to by the test, one JSON object a line, read as they come): {"notify": params} pushes a
  "receive" notification with those params, {"stderr": line} writes to the error output, {"raw": text} or
  {"raw_hex": hex} writes a line to the connection, {"close": true} closes the connection and exits,
  {"exit": code} exits, {"stall": true} stops answering.
- it writes args.json (its arguments), requests.log (every request line), times.log (the monotonic time of
  each notification it pushed and each request it received, for benchmarks) and pid.
"""
import json
import os
import select
import socket
import sys
import time


def main():
    args = sys.argv[1:]
    config = args[args.index("--config") + 1]
    fake = os.path.join(os.path.dirname(os.path.abspath(config)), "fake")
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, "args.json"), "w") as f:
        json.dump(args, f)
    # Written whole under another name, then renamed: a test reading the pid while a restarted stand-in
    # writes it sees the old number or the new one, never an empty file.
    with open(os.path.join(fake, "pid.part"), "w") as f:
        f.write(str(os.getpid()))
    os.replace(os.path.join(fake, "pid.part"), os.path.join(fake, "pid"))
    try:
        with open(os.path.join(fake, "fake.json")) as f:
            script = json.load(f)
    except OSError:
        script = {}
    for line in script.get("stderr", []):
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    if "exit" in script:
        sys.exit(script["exit"])
    if script.get("listen", True) is False:
        time.sleep(3600)
        return
    host, port = args[args.index("--tcp") + 1].rsplit(":", 1)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, int(port)))
    server.listen(4)
    cues_path = os.path.join(fake, "cues")
    cues_read = 0
    if os.path.exists(cues_path):
        cues_read = os.path.getsize(cues_path)
    conn = None
    buffer = b""
    stalled = False
    timestamp = 1_700_000_000_000
    pending = []  # (due time, line) of delayed replies
    log = open(os.path.join(fake, "requests.log"), "a")
    times = open(os.path.join(fake, "times.log"), "a")

    def note_time(kind):
        times.write("%s %.6f\n" % (kind, time.monotonic()))
        times.flush()
    deadline = time.time() + 3600

    def send(line):
        if conn is not None:
            try:
                conn.sendall(line if isinstance(line, bytes) else (line + "\n").encode())
            except OSError:
                pass

    while time.time() < deadline:
        sockets = [server] + ([conn] if conn is not None else [])
        ready, _, _ = select.select(sockets, [], [], 0.05)
        if server in ready:
            conn, _ = server.accept()
            # Lines go out one write each: without this a notification written while the previous line
            # is still unacknowledged waits for the client's delayed acknowledgement.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if conn is not None and conn in ready:
            data = conn.recv(65536)
            if not data:
                return
            buffer += data
            while b"\n" in buffer:
                raw, buffer = buffer.split(b"\n", 1)
                log.write(raw.decode("utf-8", "replace") + "\n")
                log.flush()
                note_time("request")
                if stalled:
                    continue
                request = json.loads(raw)
                method = request.get("method")
                reply = script.get("replies", {}).get(method)
                if reply is None:
                    if method == "send":
                        timestamp += 1
                        reply = {"result": {"timestamp": timestamp}}
                        params = request.get("params", {})
                        if params.get("noteToSelf") and script.get("echo_self"):
                            account = script.get("account", "+15550000001")
                            echo = {"envelope": {"sourceNumber": account, "sourceUuid": "0" * 8 + "-0000-0000-0000-" + "0" * 12,
                                                 "sourceName": "Me", "timestamp": timestamp,
                                                 "syncMessage": {"sentMessage": {"message": params.get("message"),
                                                                                 "timestamp": timestamp,
                                                                                 "destinationNumber": account}}}}
                            pending.append((time.time(), json.dumps({"id": request["id"], "jsonrpc": "2.0", **reply})))
                            pending.append((time.time(), json.dumps({"jsonrpc": "2.0", "method": "receive", "params": echo})))
                            continue
                    else:
                        reply = {"error": {"code": -32601, "message": "Method not implemented"}}
                if "raw" in reply:
                    line = reply["raw"]
                else:
                    line = json.dumps({"id": request["id"], "jsonrpc": "2.0", **reply})
                pending.append((time.time() + script.get("delays", {}).get(method, 0), line))
        now = time.time()
        for item in [p for p in pending if p[0] <= now]:
            pending.remove(item)
            send(item[1])
        if os.path.exists(cues_path) and os.path.getsize(cues_path) > cues_read:
            with open(cues_path, "rb") as f:
                f.seek(cues_read)
                chunk = f.read()
            complete = chunk[:chunk.rfind(b"\n") + 1]
            cues_read += len(complete)
            for raw in complete.splitlines():
                cue = json.loads(raw)
                if "notify" in cue:
                    send(json.dumps({"jsonrpc": "2.0", "method": "receive", "params": cue["notify"]}))
                    note_time("notify")
                if "raw" in cue:
                    send(cue["raw"])
                if "raw_hex" in cue:
                    send(bytes.fromhex(cue["raw_hex"]) + b"\n")
                if "stderr" in cue:
                    sys.stderr.write(cue["stderr"] + "\n")
                    sys.stderr.flush()
                if "stderr_hex" in cue:
                    sys.stderr.buffer.write(bytes.fromhex(cue["stderr_hex"]) + b"\n")
                    sys.stderr.flush()
                if cue.get("stall"):
                    stalled = True
                if cue.get("close"):
                    return
                if "exit" in cue:
                    sys.exit(cue["exit"])


if __name__ == "__main__":
    main()
