#!/usr/bin/env bash
# Runs the tests of the test binary that need only a network with nothing but loopback (a name of a real
# provider must not be looked up or reached from them) inside a network namespace of their own.
set -euo pipefail
tests_binary="$(dirname "$1")/corvane_tests"
exec bash "$(dirname "$0")/../support/loopback-gtest.sh" "$tests_binary" \
  "EmailAccount.SetUpRefusesAProvidersServersForAnotherDomain:UrlHostLocal.*"
