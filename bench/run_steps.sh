#!/usr/bin/env bash
# The time `make run` spends before the program starts, on a built tree: the check that every package is
# installed, the check that the build is current (scripts/build-release.sh), and the whole of `make release`
# (both, and make itself).
# Each is the median of 15 runs. Goal: under 200 ms in all.
set -euo pipefail
cd "$(dirname "$0")/.."
release="${1:-build-release}"
make -s release RELEASE="$release" >/dev/null  # builds what is missing, so that the runs below find nothing to do

median_ms() {
  local times=()
  for _ in $(seq 15); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 8p | awk '{printf "%.1f", $1 / 1000}'
}

deps=$(median_ms bash scripts/install-deps.sh run)
build=$(median_ms bash scripts/build-release.sh "$release")
total=$(median_ms make -s release RELEASE="$release")
echo "make run before the program starts: ${total} ms (goal under 200 ms); of it: packages check ${deps} ms," \
  "build check ${build} ms"
