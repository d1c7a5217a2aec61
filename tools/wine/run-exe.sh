#!/usr/bin/env bash
# Runs one Windows program under Wine: the CTest emulator of the cross-build.
# With WINEPREFIX set (./dev makes one prefix per test run) the program runs in it; without,
# a prefix is made for this one program and removed afterwards. Output and exit status pass
# through unchanged, with one exception: when Wine's own client fails before the program runs
# (its error output is "wine client error:..." lines alone, its server gone or going), the
# program is started again, up to three times in all.
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
own=""
if [[ -z "${WINEPREFIX:-}" ]]; then
  own="$(mktemp -d "${TMPDIR:-/tmp}/norvessa-wine.XXXXXX")"
  export WINEPREFIX="$own"
  "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" init
fi
logs="$(mktemp -d "${TMPDIR:-/tmp}/norvessa-wine-run.XXXXXX")"
cleanup() {
  rm -rf "$logs"
  if [[ -n "$own" ]]; then
    "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" remove
  fi
}
trap cleanup EXIT
# A copy of the program's error output is kept to tell Wine's failure from the program's.
wine_failed_alone() {
  local log="$1" _
  # The copy is written by tee, which may lag a moment behind the program's exit.
  for _ in 1 2 3 4 5; do
    [[ -s "$log" ]] && break
    sleep 0.1
  done
  [[ -s "$log" ]] && ! grep -qv '^wine client error:' "$log"
}
for attempt in 1 2 3; do
  status=0
  wine "$@" 2> >(tee "$logs/stderr.$attempt" >&2) || status=$?
  if ((status == 0)) || ((attempt == 3)) || ! wine_failed_alone "$logs/stderr.$attempt"; then
    break
  fi
  echo "run-exe.sh: Wine failed before the program ran; starting it again" >&2
  sleep 1
done
exit "$status"
