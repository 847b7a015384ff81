#!/usr/bin/env bash
# Fetching 1,000 messages from Dovecot over IMAPS: our IMAP client (UID SEARCH ALL, then UID FETCH
# BODY.PEEK[] for each) beside Python's imaplib sending the same commands, in the same run, inside a
# network namespace of its own with the tests' mail servers (tests/support/mail-servers.sh). Each side
# fetches once untimed first, so that Dovecot and the page cache are warm for both; then five rounds in
# which the two take turns going first; the medians are compared. Needs root and the mail_bench program:
#   bench/mail_fetch_bench.sh build-bench/mail_bench        goal: ratio ours/imaplib at most 1.0
set -euo pipefail
bench="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
support="$(cd "$(dirname "$0")/../tests/support" && pwd)"
if [[ $(id -u) != 0 || ! -x /usr/sbin/dovecot || ! -x /usr/sbin/exim4 ]]; then
  echo "needs root, dovecot and exim4; skipped"
  exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
bash "$support/loopback-only.sh" bash -s "$dir" "$bench" "$support" <<'INNER'
set -euo pipefail
dir="$1" bench="$2" support="$3"
bash "$support/mail-servers.sh" "$dir" &
servers=$!
trap 'kill $servers; wait' EXIT
for ((i = 0; i < 300; i++)); do
  [[ -e $dir/ready ]] && break
  sleep 0.1
done
export SSL_CERT_FILE="$dir/ca.crt"
python3 - "$dir" "$bench" <<'PY'
import imaplib, os, ssl, statistics, subprocess, sys
import time
folder, bench = sys.argv[1:3]
user, password = "agent@example.com", "s3cret pass"
ctx = ssl.create_default_context(cafile=os.path.join(folder, "ca.crt"))
m = imaplib.IMAP4_SSL("localhost", 993, ssl_context=ctx)
m.login(user, password)
for i in range(1000):
    body = ("Line of mail %d, some text to carry.\r\n" % i) * 60
    m.append("INBOX", None, None, ("From: a@example.org\r\nSubject: m%d\r\n\r\n%s" % (i, body)).encode())
m.logout()


def theirs():
    start = time.perf_counter()
    m = imaplib.IMAP4_SSL("localhost", 993, ssl_context=ctx)
    m.login(user, password)
    m.select("INBOX")
    _, found = m.uid("SEARCH", "ALL")
    for uid in found[0].split():
        m.uid("FETCH", uid, "(BODY.PEEK[])")
    m.logout()
    return time.perf_counter() - start

def ours():
    # The fetch's own time, as the program measures it (its start-up left out, as imaplib's import is).
    return float(subprocess.run([bench, "--fetch", "localhost", "993", user, password],
                                capture_output=True, text=True).stdout.strip() or -1)

theirs()
ours()
times = {"ours": [], "imaplib": []}
for round in range(5):
    sides = [("imaplib", theirs), ("ours", ours)]
    for name, fetch in sides if round % 2 == 0 else reversed(sides):
        times[name].append(fetch())
mine, other = statistics.median(times["ours"]), statistics.median(times["imaplib"])
print("IMAP fetch of 1000 messages, warm Dovecot, median of 5 alternating rounds: ours %.3f s, imaplib %.3f s"
      % (mine, other))
print("  rounds: ours %s; imaplib %s" % (" ".join("%.3f" % t for t in times["ours"]),
                                         " ".join("%.3f" % t for t in times["imaplib"])))
if min(times["ours"]) > 0:
    print("ratio ours/imaplib: %.2f (goal: at most 1.0)" % (mine / other))
PY
INNER
