#!/usr/bin/env bash
# Builds the program for users in the given build folder when anything it is made from is newer than it.
#   build-release.sh FOLDER JOBS
# On a built tree nothing is newer (an added or removed file makes its folder newer too), so a relaunch
# skips ninja, whose own check re-lists every source folder through cmake and would cost more than the
# rest of a relaunch together.
#
# The build says one line for itself and shows its progress as a count of steps: on a terminal one line
# that keeps being rewritten, elsewhere a line at every tenth of the way. The compilers' and the interface
# build's own output goes to FOLDER/build.log and is shown only when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
folder="$1"
jobs="${2:-$(nproc)}"
inputs=(CMakeLists.txt src scripts/embed-ui.py ui/src ui/public ui/index.html ui/package.json ui/package-lock.json
  ui/vite.config.ts ui/tsconfig.json)
if [[ -x "$folder/corvane" && -z "$(find "${inputs[@]}" -newer "$folder/corvane" -print -quit 2>/dev/null)" ]]; then
  exit 0
fi
if [[ -x "$folder/corvane" ]]; then
  echo "Building what changed in $folder/"
else
  echo "Building Corvane in $folder/ (a first build took about 2.5 minutes on 8 cores, longer on fewer)"
fi
log="$folder/build.log"
start=$SECONDS
: >"$log"
# A source added or removed makes ninja first re-run cmake, which it counts as a build of its own ("step 1
# of 2") before it starts over with the real count. The build's manifest is brought up to date first, so
# that the count shown is the build's own from its first line.
if ! ninja -C "$folder" build.ninja >>"$log" 2>&1; then
  cat "$log" >&2
  echo "The build failed; its output above is kept in $log." >&2
  exit 1
fi
tty=""
[[ -t 1 ]] && tty=1
# ninja's status lines start with the step count; everything else is the steps' own output.
status=0
NINJA_STATUS="[%f/%t] " ninja -C "$folder" -j "$jobs" corvane 2>&1 | {
  shown=0
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      done_steps=${BASH_REMATCH[1]} all=${BASH_REMATCH[2]}
      if [[ -n $tty ]]; then
        printf '\r  step %d of %d' "$done_steps" "$all"
      elif ((done_steps * 10 / all > shown)); then
        shown=$((done_steps * 10 / all))
        echo "  step $done_steps of $all"
      fi
    else
      printf '%s\n' "$line" >>"$log"
    fi
  done
  [[ -z $tty ]] || printf '\n'
} || status=$?
if ((status != 0)) || [[ ! -x "$folder/corvane" ]]; then
  # What the failing step said, then ninja's own account of it.
  cat "$log" >&2
  echo "The build failed; its output above is kept in $log." >&2
  exit 1
fi
echo "Built in $((SECONDS - start)) s."
