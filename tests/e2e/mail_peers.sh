#!/usr/bin/env bash
# Runs the mail tests against Dovecot and Exim (MailPeers.*) inside a network namespace of their own, with
# only the loopback interface up: the servers take the standard mail ports there, and nothing they do can
# leave the machine. They need root to start the servers; elsewhere this is skipped.
set -euo pipefail
tests_binary="$(dirname "$1")/corvane_tests"
if [[ $(id -u) != 0 ]]; then
  echo "the mail servers need root; skipped"
  exit 0
fi
if [[ ! -x /usr/sbin/dovecot || ! -x /usr/sbin/exim4 ]]; then
  echo "dovecot or exim4 is not installed (scripts/install-deps.sh installs them); skipped"
  exit 0
fi
if ! unshare -n true 2>/dev/null; then
  echo "no network namespace available here; skipped"
  exit 0
fi
# Exim's delivery processes may outlive the test program: they must not hold the output open.
unshare -n sh -c 'ip link set lo up && exec "$0" --gtest_filter="MailPeers.*"' "$tests_binary" </dev/null 2>&1 | cat
