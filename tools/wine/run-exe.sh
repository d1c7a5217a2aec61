#!/usr/bin/env bash
# Runs one Windows program under Wine: the CTest emulator of the cross-build.
# With WINEPREFIX set (./dev makes one prefix per test run) the program runs in it; without,
# a prefix is made for this one program and removed afterwards. Output and exit status pass
# through unchanged.
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
own=""
if [[ -z "${WINEPREFIX:-}" ]]; then
  own="$(mktemp -d "${TMPDIR:-/tmp}/norvessa-wine.XXXXXX")"
  export WINEPREFIX="$own"
  "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" init
fi
cleanup() {
  if [[ -n "$own" ]]; then
    "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" remove
  fi
}
trap cleanup EXIT
status=0
wine "$@" || status=$?
exit "$status"
