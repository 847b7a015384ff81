#!/usr/bin/env bash
# Fetching 1,000 messages from Dovecot over IMAPS: our IMAP client (UID SEARCH ALL, then UID FETCH
# BODY.PEEK[] for each) beside Python's imaplib sending the same commands, in the same run, inside a
# network namespace of its own. Needs root (Dovecot) and the mail_bench program:
#   bench/mail_fetch_bench.sh build-bench/mail_bench        goal: ratio ours/imaplib at most 1.0
set -euo pipefail
bench="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
if [[ $(id -u) != 0 || ! -x /usr/sbin/dovecot ]]; then
  echo "needs root and dovecot; skipped"
  exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 711 "$dir"
mkdir -p "$dir/mail"
chown Debian-exim:Debian-exim "$dir/mail" 2>/dev/null || chown nobody "$dir/mail"
owner=$(stat -c %U "$dir/mail")
printf 'subjectAltName=DNS:localhost\n' >"$dir/ext.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 -subj "/CN=Bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=localhost 2>/dev/null
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -out "$dir/server.crt" \
  -days 2 -extfile "$dir/ext.cnf" 2>/dev/null
printf 'bench@example.com:{PLAIN}bench-pass\n' >"$dir/passwd"
cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
listen = 127.0.0.1
protocols = imap
ssl = yes
ssl_cert = <$dir/server.crt
ssl_key = <$dir/server.key
auth_failure_delay = 0
first_valid_uid = 1
mail_location = maildir:$dir/mail/%u
passdb {
  driver = passwd-file
  args = $dir/passwd
}
userdb {
  driver = static
  args = uid=$owner gid=$owner home=$dir/mail/%u
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 993
    ssl = yes
  }
}
CONF
export SSL_CERT_FILE="$dir/ca.crt"
unshare -n bash -s "$dir" "$bench" <<'INNER'
set -euo pipefail
dir="$1" bench="$2"
ip link set lo up
/usr/sbin/dovecot -F -c "$dir/dovecot.conf" &
dovecot=$!
trap 'kill $dovecot' EXIT
python3 - "$dir" "$bench" <<'PY'
import imaplib, os, ssl, subprocess, sys, time
folder, bench = sys.argv[1:3]
ctx = ssl.create_default_context(cafile=os.path.join(folder, "ca.crt"))
for _ in range(100):
    try:
        m = imaplib.IMAP4_SSL("localhost", 993, ssl_context=ctx)
        break
    except OSError:
        time.sleep(0.1)
m.login("bench@example.com", "bench-pass")
for i in range(1000):
    body = ("Line of mail %d, some text to carry.\r\n" % i) * 60
    m.append("INBOX", None, None, ("From: a@example.org\r\nSubject: m%d\r\n\r\n%s" % (i, body)).encode())
m.logout()

start = time.perf_counter()
m = imaplib.IMAP4_SSL("localhost", 993, ssl_context=ctx)
m.login("bench@example.com", "bench-pass")
m.select("INBOX")
_, found = m.uid("SEARCH", "ALL")
for uid in found[0].split():
    m.uid("FETCH", uid, "(BODY.PEEK[])")
m.logout()
theirs = time.perf_counter() - start
ours = float(subprocess.run([bench, "--fetch", "localhost", "993", "bench@example.com", "bench-pass"],
                            capture_output=True, text=True).stdout.strip() or -1)
print("IMAP fetch of 1000 messages: ours %.3f s, imaplib %.3f s" % (ours, theirs))
if ours > 0:
    print("ratio ours/imaplib: %.2f (goal: at most 1.0)" % (ours / theirs))
PY
INNER
