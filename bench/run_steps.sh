#!/usr/bin/env bash
# The time `make run` spends before the program starts, on a built tree: the whole road from typing
# `make run` to the program's first instruction, and its steps: the check that every package is installed,
# the check that the build is current (scripts/build-release.sh), `make release` (both, and make itself)
# and scripts/run.sh (which starts a session bus when there is none).
# The program is stood in for by a small one that only notes when it starts, in a release folder that
# shares the real one's build files, so that the road is the real one up to the program's own start-up.
# The whole road is timed twice: without a session bus (the script starts one) and with one.
# Each figure is the median of 15 runs. Goal: under 200 ms in all.
set -euo pipefail
cd "$(dirname "$0")/.."
release="${1:-build-release}"
make -s release RELEASE="$release" >/dev/null  # builds what is missing, so that the runs below find nothing to do

stand_in=$(mktemp -d)
trap 'rm -rf "$stand_in"' EXIT
ln -s "$(realpath "$release")/build.ninja" "$stand_in/build.ninja"
# Prints the wall clock in microseconds, the unit of bash's EPOCHREALTIME.
cc -O2 -o "$stand_in/corvane" -x c - <<'C'
#include <stdio.h>
#include <time.h>
int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  printf("%lld\n", (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);
  return 0;
}
C

median_of_15() { sort -n | sed -n 8p | awk '{printf "%.1f", $1 / 1000}'; }

median_ms() {
  for _ in $(seq 15); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
  done | median_of_15
}

# From `make run` to the stand-in's first instruction, in microseconds a line.
road_ms() {
  for _ in $(seq 15); do
    local start=${EPOCHREALTIME/./} started
    started=$("$@" 2>/dev/null | tail -n 1)
    echo $((started - start))
  done | median_of_15
}

export DISPLAY="${DISPLAY:-:99}"  # only looked at, never connected to: the stand-in opens no window
no_bus=$(env -u DBUS_SESSION_BUS_ADDRESS bash -c "$(declare -f road_ms median_of_15); road_ms make -s run RELEASE='$stand_in'")
with_bus=$(DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent bash -c \
  "$(declare -f road_ms median_of_15); road_ms make -s run RELEASE='$stand_in'")
deps=$(median_ms bash scripts/install-deps.sh run)
build=$(median_ms bash scripts/build-release.sh "$release")
total=$(median_ms make -s release RELEASE="$release")
script_no_bus=$(env -u DBUS_SESSION_BUS_ADDRESS bash -c "$(declare -f median_ms median_of_15); median_ms bash scripts/run.sh '$stand_in'")
script_bus=$(DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent bash -c \
  "$(declare -f median_ms median_of_15); median_ms bash scripts/run.sh '$stand_in'")
echo "make run to the program's first instruction: ${no_bus} ms without a session bus, ${with_bus} ms with one" \
  "(goal under 200 ms)"
echo "  of it: make release ${total} ms (packages check ${deps} ms, build check ${build} ms); scripts/run.sh" \
  "${script_no_bus} ms starting a session bus, ${script_bus} ms with one"
