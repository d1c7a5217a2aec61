#!/usr/bin/env bash
# with-display.sh COMMAND...: runs COMMAND (the Wine emulator and a Windows test program) with
# a private X display and a Wine prefix of its own. Wine shows windows and the notification
# area only on a display; the prefix is private because the wine server of a shared one may
# already have started its desktop without a display. A crash prints its backtrace instead of
# opening Wine's crash dialog, which would wait on the display until the test's time ran out.
# Xvfb and the prefix go on every way out.
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/norvessa-display.XXXXXX")"
xvfb=""
own=""
cleanup() {
  # Only the prefix made here: one the caller passed in (a shared one) is the caller's to remove.
  if [[ -n "$own" ]]; then WINEPREFIX="$own" "$here/prefix.sh" remove || true; fi
  if [[ -n "$xvfb" ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
Xvfb -noreset -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do
  [[ -s "$tmp/display" ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-display.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$tmp/display" ]] || { echo "with-display.sh: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$tmp/display")"
own="$tmp/prefix"
export WINEPREFIX="$own"
"$here/prefix.sh" init
WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD \
  /d 0 /f >/dev/null 2>&1
status=0
"$@" || status=$?
exit "$status"
