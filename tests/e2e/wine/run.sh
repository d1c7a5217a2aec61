#!/usr/bin/env bash
# The whole program under Wine: tests/e2e/wine/run.sh [WINDOWS_BUILD [LINUX_BUILD
# [WINDOWS_RELEASE_BUILD]]] (defaults build-windows and build). norvessa.exe and the tunnel
# stand-in on a named pipe from the cross-build, the account service from the Linux build's
# devstack, the page in the machine's Chromium. With WINEPREFIX set program.test.mjs uses that
# prefix (and ends its wine server); otherwise it makes one of its own and removes it.
# Given a release cross-build, window.test.mjs then runs its norvessa.exe with the window it
# shows on Windows (Edge, here a stand-in of the dev cross-build), on a display and in a prefix
# of its own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
windows="$(cd "${1:-$root/build-windows}" && pwd)"
linux="$(cd "${2:-$root/build}" && pwd)"
release=""
if [[ -n "${3:-}" ]]; then release="$(cd "$3" && pwd)"; fi

missing=()
for f in "$windows/bin/norvessa.exe" "$windows/bin/norvessa-devtunnel.exe" \
  "$linux/bin/norvessa-devstack" ${release:+"$release/bin/norvessa.exe"} \
  ${release:+"$windows/bin/norvessa-edge-standin.exe" "$windows/bin/norvessa-wine-helper.exe"}; do
  [[ -f "$f" ]] || missing+=("$f")
done
for c in node npm wine wineserver openssl Xvfb "${E2E_CHROMIUM:-/usr/bin/chromium}"; do
  command -v "$c" >/dev/null || missing+=("$c")
done
if ((${#missing[@]})); then
  echo "e2e (wine): missing ${missing[*]}" >&2
  exit 1
fi
e2e="$here/.."
if [[ ! -d "$e2e/node_modules/playwright-core" || "$e2e/package-lock.json" -nt "$e2e/node_modules/.package-lock.json" ]]; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi

cd "$here"
status=0
E2E_BUILD_DIR="$linux" E2E_WINDOWS_BUILD_DIR="$windows" timeout --kill-after=10 420 \
  node --test --test-concurrency=1 --test-timeout=300000 --test-reporter=spec ./program.test.mjs ||
  status=$?
if [[ -n "$release" ]]; then
  E2E_BUILD_DIR="$linux" E2E_WINDOWS_BUILD_DIR="$windows" E2E_WINDOWS_RELEASE_DIR="$release" \
    timeout --kill-after=10 300 "$root/tools/wine/with-display.sh" \
    node --test --test-concurrency=1 --test-timeout=240000 --test-reporter=spec ./window.test.mjs ||
    status=$?
fi
if ((status == 0)); then
  echo "e2e (wine): all whole-program tests passed"
else
  echo "e2e (wine): whole-program tests FAILED (status $status)" >&2
fi
exit "$status"
