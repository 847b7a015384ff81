#!/usr/bin/env bash
# Builds the program for users in the given build folder when anything it is made from is newer than it.
#   build-release.sh FOLDER JOBS
# On a built tree nothing is newer (an added or removed file makes its folder newer too), so a relaunch
# skips ninja, whose own check re-lists every source folder through cmake and would cost more than the
# rest of a relaunch together.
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
  echo "building what changed in $folder/"
else
  echo "building Corvane in $folder/: a first build takes about 10 minutes on 8 cores, longer on fewer"
fi
# ninja's own counter shows the progress: one line that it keeps rewriting on a terminal, a line a step elsewhere.
exec ninja -C "$folder" -j "$jobs" corvane
