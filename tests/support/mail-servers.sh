#!/usr/bin/env bash
# The tests' mail servers: Dovecot (IMAP) and Exim (SMTP) from Debian, run from a folder of their own.
#
#   mail-servers.sh DIR
#
# Makes in DIR a test certificate authority (ca.crt), a certificate for "localhost" it signed, a second
# authority that signed nothing (other.crt), the accounts, both servers' configurations and the mail
# folders; starts both servers, writes DIR/ready once every port listens, and runs until it is stopped
# (TERM or INT) or a server ends, then stops both. The servers take the standard ports, so run it only
# inside a network namespace of its own with loopback up (tests/support/loopback-only.sh), and as root.
#
#   IMAP over TLS 993, plain IMAP 10143 (on which a client must refuse to sign in),
#   SMTP with TLS from the first byte 465, SMTP with STARTTLS 10587 (sign-in only after TLS).
#   Accounts (same password): agent@example.com, the bot's mailbox, which alone may send; and
#   ada@example.org, the person who writes to it. Exim delivers ada@example.org's mail into her folder and
#   any other address into the agent's.
set -euo pipefail
mkdir -p "${1:?usage: mail-servers.sh DIR}"
dir=$(cd "$1" && pwd)
agent=agent@example.com user=ada@example.org password='s3cret pass'
if [[ $(id -u) != 0 || ! -x /usr/sbin/dovecot || ! -x /usr/sbin/exim4 ]]; then
  echo "the mail servers need root, dovecot and exim4 (scripts/install-deps.sh installs them)" >&2
  exit 77
fi

mkdir -p "$dir/mail" "$dir/exim-spool" "$dir/exim-log"
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$dir/ext.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 -subj "/CN=Mail Test CA" \
  2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/other.key" -out "$dir/other.crt" -days 2 -subj "/CN=Other CA" \
  2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=localhost 2>/dev/null
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -out "$dir/server.crt" \
  -days 2 -extfile "$dir/ext.cnf" 2>/dev/null
# Exim gives up root for a configuration of its own and works as its user: its spool, its logs and the
# mail folders belong to that user, and Dovecot reads the mail as that user too.
chown -R Debian-exim:Debian-exim "$dir/mail" "$dir/exim-spool" "$dir/exim-log"
chmod 711 "$dir"
chmod 644 "$dir/server.key"
printf '%s:{PLAIN}%s\n' "$agent" "$password" "$user" "$password" >"$dir/passwd"

cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/dovecot-run
state_dir = $dir/dovecot-state
log_path = $dir/dovecot.log
listen = 127.0.0.1
protocols = imap
ssl = yes
ssl_cert = <$dir/server.crt
ssl_key = <$dir/server.key
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = plain login
first_valid_uid = 1
mail_location = maildir:$dir/mail/%u
passdb {
  driver = passwd-file
  args = $dir/passwd
}
userdb {
  driver = static
  args = uid=Debian-exim gid=Debian-exim home=$dir/mail/%u
}
service imap-login {
  inet_listener imap {
    port = 10143
  }
  inet_listener imaps {
    port = 993
    ssl = yes
  }
}
CONF

cat >"$dir/exim.conf" <<CONF
primary_hostname = mail.example.com
qualify_domain = example.com
local_interfaces = 127.0.0.1
daemon_smtp_ports = 10587 : 465
tls_on_connect_ports = 465
tls_advertise_hosts = *
tls_certificate = $dir/server.crt
tls_privatekey = $dir/server.key
spool_directory = $dir/exim-spool
log_file_path = $dir/exim-log/%slog
keep_environment =
acl_smtp_rcpt = acl_rcpt
host_lookup =
rfc1413_hosts =

begin acl
acl_rcpt:
  accept authenticated = *
  deny message = Relaying denied

begin routers
to_user:
  driver = accept
  local_parts = ${user%@*}
  domains = ${user#*@}
  transport = user_box
to_agent:
  driver = accept
  transport = agent_box

begin transports
user_box:
  driver = appendfile
  directory = $dir/mail/$user
  maildir_format
  create_directory
  user = Debian-exim
  group = Debian-exim
agent_box:
  driver = appendfile
  directory = $dir/mail/$agent
  maildir_format
  create_directory
  user = Debian-exim
  group = Debian-exim

begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = \${if and {{eq{\$auth2}{$agent}}{eq{\$auth3}{$password}}}}
  server_advertise_condition = \${if def:tls_in_cipher}
  server_set_id = \$auth2
CONF

/usr/sbin/dovecot -F -c "$dir/dovecot.conf" </dev/null >/dev/null &
dovecot=$!
/usr/sbin/exim4 -C "$dir/exim.conf" -bdf -q30m </dev/null >/dev/null 2>&1 &
exim=$!
trap 'kill $dovecot $exim 2>/dev/null || true; wait' EXIT
trap 'exit 0' TERM INT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 993 10143 465 10587; do
  for ((i = 0; i < 100; i++)); do
    listening "$port" && break
    sleep 0.1
  done
  if ! listening "$port"; then
    echo "the mail servers did not listen on $port:" >&2
    cat "$dir/dovecot.log" "$dir/exim-log/mainlog" "$dir/exim-log/paniclog" >&2 2>/dev/null || true
    exit 1
  fi
done
touch "$dir/ready"
wait -n "$dovecot" "$exim" || true
echo "a mail server ended" >&2
exit 1
