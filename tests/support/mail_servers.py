"""The tests' Dovecot and Exim (tests/support/mail-servers.sh) for the Python-driven tests, and the mail
they put in and read back over IMAP.

MailServers() starts the script in a process group of its own on a fresh folder of /tmp (which the
servers' own user can reach), waits (bounded) until it says every port listens, and stop() ends the group
and removes the folder. append() puts a message into a mailbox's INBOX the way a receiving
server would have delivered it; messages() reads a mailbox back. Both speak IMAP over TLS to 127.0.0.1,
trusting the script's test authority, and must run where the script runs: inside a network namespace with
loopback only, as root."""
import imaplib
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "mail-servers.sh"
AGENT, USER, PASSWORD = "agent@example.com", "ada@example.org", "s3cret pass"
IMAPS, SMTPS, SUBMISSION = 993, 465, 10587


def available():
    """Why the servers cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "the mail servers need root"
    if not (os.access("/usr/sbin/dovecot", os.X_OK) and os.access("/usr/sbin/exim4", os.X_OK)):
        return "dovecot or exim4 is not installed (scripts/install-deps.sh installs them)"
    return None


def incoming(sender, subject, body, message_id, extra="", verified=True):
    """A message to the agent's mailbox, with the Authentication-Results header a receiving server adds for
    a sender whose domain passed its checks (none when not `verified`)."""
    results = ("Authentication-Results: mx.example.com; dkim=pass header.d=example.org; spf=pass "
               "smtp.mailfrom=example.org\r\n") if verified else ""
    return (f"{results}From: Ada <{sender}>\r\nTo: {AGENT}\r\nSubject: {subject}\r\nMessage-ID: {message_id}\r\n"
            f"{extra}Content-Type: text/plain; charset=utf-8\r\n\r\n{body}\r\n")


class MailServers:
    def __init__(self, seconds=30):
        self.folder = Path(tempfile.mkdtemp(prefix="mail-servers-"))
        self.ca_file = str(self.folder / "ca.crt")
        self.proc = subprocess.Popen(["bash", str(SCRIPT), str(self.folder)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + seconds
        while not (self.folder / "ready").exists():
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("the mail servers did not start (their script said why above)")
            time.sleep(0.1)

    def stop(self):
        """Ends the script, both servers and whatever they started."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # delivery processes Exim left behind
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)

    def _imap(self, user):
        context = ssl.create_default_context(cafile=self.ca_file)
        box = imaplib.IMAP4_SSL("localhost", IMAPS, ssl_context=context, timeout=20)
        box.login(user, PASSWORD)
        return box

    def append(self, user, message):
        box = self._imap(user)
        box.append("INBOX", None, None, message.encode())
        box.logout()

    def messages(self, user):
        """Every message of the user's INBOX as text, oldest first."""
        box = self._imap(user)
        box.select("INBOX", readonly=True)
        _, found = box.uid("SEARCH", "ALL")
        out = []
        for uid in found[0].split():
            _, data = box.uid("FETCH", uid, "(BODY.PEEK[])")
            out += [part[1].decode("utf-8", "replace") for part in data if isinstance(part, tuple)]
        box.logout()
        return out

    def wait_messages(self, user, count, seconds=30):
        """The user's messages once there are at least `count` (what there is when the time runs out)."""
        deadline = time.time() + seconds
        while True:
            found = self.messages(user)
            if len(found) >= count or time.time() > deadline:
                return found
            time.sleep(0.2)
