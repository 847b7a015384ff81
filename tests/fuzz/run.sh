#!/usr/bin/env bash
# Builds the mail fuzzers with clang's libFuzzer and AddressSanitizer, and runs each for a few seconds
# from its seed corpus (the mail fixtures, and every crash found earlier, kept in tests/fuzz/seeds/).
#   run.sh BUILD_DIR [SECONDS]     longer runs by hand: run.sh build 600
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$1/fuzz"
seconds="${2:-4}"
mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address -I "$here/compat" -I "$root/src" -DNDEBUG)
common=("$root/src/platform/text.cc" "$root/src/platform/random.cc" "$root/src/platform/result.cc"
  "$root/src/platform/broken_pipe.cc")
mail=("$root/src/mail/mime_reader.cc" "$root/src/mail/mail_screening.cc" "$root/src/mail/mail_connection.cc"
  "$root/src/mail/imap_client.cc" "$root/src/mail/smtp_client.cc" "$root/src/mail/mail_text.cc")
for target in mime imap smtp; do
  binary="$out/${target}_fuzz"
  if [[ ! -x "$binary" || -n "$(find "$here" "$root/src/mail" "$root/src/platform" -newer "$binary" -name '*.[ch]*' -print -quit)" ]]; then
    clang++-14 "${flags[@]}" "$here/${target}_fuzz.cc" "${mail[@]}" "${common[@]}" -o "$binary" -lfmt -lssl -lcrypto -lpsl
  fi
  corpus="$out/${target}_corpus"
  mkdir -p "$corpus"
  seeds=("$here/seeds/$target")
  [[ "$target" == mime ]] && seeds+=("$root/tests/fixtures/mail")
  echo "== ${target}_fuzz for ${seconds}s"
  "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/${target}-" "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
  # libFuzzer's own exit code says whether it found a crash; the pipe through tail must not hide it.
  [[ ${PIPESTATUS[0]} -eq 0 ]]
done
