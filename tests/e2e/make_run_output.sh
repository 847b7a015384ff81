#!/usr/bin/env bash
# `make run` talks as a program does, not as a build log: each phase says what it does in one line, the
# build shows its progress as a count of steps, the tools' own output stays in a log unless a step fails
# (then it is shown), and the start says that the program starts. ninja and the program are stood in for
# by small scripts, so that this runs in a moment on any tree.
#   make_run_output.sh [HARNESS]   (the harness is not used)
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

# A ninja that builds in 40 steps, printing its status lines, compiler chatter and the interface build's
# table of assets as the real build does, then makes the program; NINJA_FAIL makes step 17 fail instead.
# While FOLDER/stale is there (a source was added) it first re-runs cmake in two steps of its own, as the
# real one does, whichever target it was asked for.
mkdir -p "$work/bin"
cat >"$work/bin/ninja" <<'NINJA'
#!/usr/bin/env bash
folder="$2"
target="${!#}"
if [[ -e "$folder/stale" ]]; then
  echo "[0/2] Re-checking globbed directories..."
  echo "[1/2] Re-running CMake..."
  echo "-- Configuring done"
  echo "[2/2] Re-running CMake..."
  rm -f "$folder/stale"
fi
[[ $target == build.ninja ]] && exit 0
for i in $(seq 1 40); do
  echo "[$i/40] Building CXX object src/file$i.cc.o"
  if [[ $i == 17 && -n ${NINJA_FAIL:-} ]]; then
    echo "FAILED: src/file17.cc.o"
    echo "src/file17.cc:3:1: error: expected ';' before '}' token"
    echo "ninja: build stopped: subcommand failed."
    exit 1
  fi
  if [[ $i == 5 ]]; then
    echo "vite v7.3.8 building for production..."
    for a in $(seq 1 60); do echo "dist/assets/chunk-$a.js   12.3 kB │ gzip: 4.1 kB"; done
  fi
done
printf '#!/bin/sh\necho ran\n' >"$folder/corvane"
chmod +x "$folder/corvane"
NINJA
chmod +x "$work/bin/ninja"

# A first build, its output not on a terminal.
out="$work/out.txt"
mkdir -p "$work/release"  # made by the configure phase before
PATH="$work/bin:$PATH" bash "$repo/scripts/build-release.sh" "$work/release" 3 >"$out" 2>&1 </dev/null || true
check "the first line says what is built and where" "head -1 '$out' | grep -q '^Building Corvane in $work/release/'"
check "the progress is a count of steps, a line at every tenth of the way at most" \
  "[[ \$(grep -c '^  step [0-9]* of 40\$' '$out') -ge 3 && \$(grep -c '^  step' '$out') -le 10 ]]"
check "the last line says it is built" "tail -1 '$out' | grep -Eq '^Built in [0-9]+ s\\.\$'"
check "nothing else: no status line, compiler line or asset table" "[[ \$(wc -l <'$out') -le 12 ]] && ! grep -q 'dist/assets\\|Building CXX' '$out'"
check "the tools' output is kept in the build's log" "grep -q 'dist/assets/chunk-60.js' '$work/release/build.log'"

# A build after a source was added: the count is the build's own from the first line shown.
rm -f "$work/release/corvane"
touch "$work/release/stale"
PATH="$work/bin:$PATH" bash "$repo/scripts/build-release.sh" "$work/release" 3 >"$out" 2>&1 </dev/null || true
check "after a source was added no step line counts cmake's own steps" \
  "! grep -q 'of 2\$' '$out' && [[ \$(grep -c '^  step [0-9]* of 40\$' '$out') -ge 3 ]]"
check "and cmake's output goes to the log" "grep -q 'Configuring done' '$work/release/build.log'"

# A build that fails shows what the failing step said.
rm -f "$work/release/corvane"
status=0
NINJA_FAIL=1 PATH="$work/bin:$PATH" bash "$repo/scripts/build-release.sh" "$work/release" 3 >"$out" 2>&1 || status=$?
check "a failed build fails" "[[ $status != 0 ]]"
check "and shows the compiler's error and where the log is" \
  "grep -q \"error: expected ';'\" '$out' && grep -q 'The build failed; its output above is kept in $work/release/build.log' '$out'"

# The configure phase: one line when it works, the command's output when it fails.
bash "$repo/scripts/quiet-step.sh" "$work/c/configure.log" "Configuring the build" bash -c 'for i in $(seq 35); do echo "-- Detecting $i"; done' >"$out" 2>&1
check "a phase that works says one line" "[[ \$(cat '$out') == 'Configuring the build' ]]"
status=0
bash "$repo/scripts/quiet-step.sh" "$work/c/configure.log" "Configuring the build" bash -c 'echo "CMake Error: no compiler"; exit 3' >"$out" 2>&1 || status=$?
check "a phase that fails shows its output and keeps its status" "[[ $status == 3 ]] && grep -q 'CMake Error: no compiler' '$out'"

# The start says so.
mkdir -p "$work/run"
printf '#!/bin/sh\necho ran\n' >"$work/run/corvane"
chmod +x "$work/run/corvane"
DISPLAY=:0 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent bash "$repo/scripts/run.sh" "$work/run" >"$out" 2>&1
check "the start says that the program starts" "[[ \$(head -1 '$out') == 'Starting Corvane ($work/run/corvane)' ]] && grep -q '^ran\$' '$out'"

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
