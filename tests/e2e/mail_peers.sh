#!/usr/bin/env bash
# Runs the mail tests against Dovecot and Exim (MailPeers.*) inside a network namespace of their own, with
# only the loopback interface up: the servers take the standard mail ports there, and nothing they do can
# leave the machine. They need root to start the servers; elsewhere this is skipped.
set -euo pipefail
tests_binary="$(dirname "$1")/corvane_tests"
if [[ $(id -u) != 0 ]]; then
  echo "the mail servers need root; skipped"
  exit 77
fi
if [[ ! -x /usr/sbin/dovecot || ! -x /usr/sbin/exim4 ]]; then
  echo "dovecot or exim4 is not installed (scripts/install-deps.sh installs them); skipped"
  exit 77
fi
exec bash "$(dirname "$0")/../support/loopback-gtest.sh" "$tests_binary" "MailPeers.*"
