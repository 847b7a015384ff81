#!/usr/bin/env bash
# Installs what is missing: the Debian packages of scripts/debian-packages.txt and the npm packages of the
# interface (and, for the tests, of the test peers). Quiet and quick when everything is there already.
#   install-deps.sh run    what building and running the program needs
#   install-deps.sh test   that and what the tests and benchmarks need (the default)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-test}"

# The wanted packages of the mode's sections.
wanted=()
section=""
while read -r line; do
  line="${line%%#*}"
  line="${line//[[:space:]]/}"
  case "$line" in
    "") ;;
    "["*"]") section="${line:1:-1}" ;;
    *) [[ "$mode" == test || "$section" == program ]] && wanted+=("$line") ;;
  esac
done < scripts/debian-packages.txt

# The answer of the last check is kept while nothing it rests on has changed: dpkg's own status file (any
# install or removal rewrites it) and the list of packages. A relaunch then asks dpkg nothing.
stamp="build-deps/packages-$mode.ok"
packages_checked() {
  [[ -f $stamp && $stamp -nt /var/lib/dpkg/status && $stamp -nt scripts/debian-packages.txt ]]
}

if ! packages_checked; then
  # One query for all of them: dpkg-query names each installed one, and says nothing of the others.
  declare -A installed=()
  while read -r name status; do
    [[ "$status" == installed ]] && installed["${name%%:*}"]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
  missing=()
  for pkg in "${wanted[@]}"; do
    [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
  done

  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    # The mail servers the tests start themselves would otherwise start as system daemons on install: a
    # policy that answers 101 forbids that for the length of the install.
    policy=/usr/sbin/policy-rc.d
    own_policy=""
    if [[ ! -e $policy ]]; then
      printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
      $sudo chmod 755 "$policy"
      own_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    [[ -z $own_policy ]] || $sudo rm -f "$policy"
  fi
  mkdir -p "${stamp%/*}"
  touch "$stamp"
fi

# The interface's tools (vite, vitest) need at least this Node.js; Debian 12's own nodejs is 18. It is
# checked when the npm packages are installed: on a new clone, and whenever a lock file changes.
node_major=20 node_minor=19
node_ok() {
  command -v node >/dev/null && command -v npm >/dev/null || return 1
  local version major minor
  version=$(node --version) || return 1
  IFS=. read -r major minor _ <<<"${version#v}"
  ((major > node_major || (major == node_major && minor >= node_minor)))
}
node_check() {
  node_ok && return 0
  local found
  found=$(command -v node >/dev/null && node --version || echo "none")
  echo "Node.js ${node_major}.${node_minor} or newer with npm is needed to build the interface (found: $found)." >&2
  echo "Debian 12's own nodejs package is too old: install Node.js 20 or 22 from nodejs.org or from" >&2
  echo "NodeSource's Debian packages, then run make again." >&2
  exit 1
}

# npm packages of the interface, and for the tests those of the real peers, from their lock files.
dirs=(ui)
[[ "$mode" == test ]] && dirs+=(tests)
for dir in "${dirs[@]}"; do
  if [[ -f "$dir/package-lock.json" ]]; then
    if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
      node_check
      echo "installing the npm packages of $dir/ (npm ci)"
      (cd "$dir" && npm ci --no-audit --no-fund --silent)
      touch "$dir/node_modules"
    fi
  fi
done
