#!/usr/bin/env bash
# Installs the Debian packages (and, where a package.json asks for them, the npm packages) that are
# missing. Quiet and quick when everything is there already.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done < scripts/debian-packages.txt

# Node.js comes with the machine image; Debian's own packages serve only where it is missing.
command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the test peers and the interface, when their package files exist.
for dir in tests ui; do
  if [[ -f "$dir/package-lock.json" ]] && command -v npm >/dev/null; then
    if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --silent)
      touch "$dir/node_modules"
    fi
  fi
done
