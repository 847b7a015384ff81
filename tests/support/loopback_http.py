"""The threaded HTTP server every Python fake on 127.0.0.1 is built on.

Python's own server keeps a listen backlog of 5: when a burst of clients connects while the accepting
thread waits for the interpreter lock, the kernel drops the extra connection attempts and each client
retries only after a whole second. The fakes take bursts of fifty, so the backlog is made deep enough."""
from http.server import ThreadingHTTPServer


class LoopbackHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024
