#!/usr/bin/env bash
# The whole program under Wine: tests/e2e/wine/run.sh [WINDOWS_BUILD [LINUX_BUILD]] (defaults
# build-windows and build). norvessa.exe and the tunnel stand-in on a named pipe from the
# cross-build, the account service from the Linux build's devstack, the page in the machine's
# Chromium. With WINEPREFIX set the tests use
# that prefix (and end its wine server); otherwise they make one of their own and remove it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
windows="$(cd "${1:-$root/build-windows}" && pwd)"
linux="$(cd "${2:-$root/build}" && pwd)"

missing=()
for f in "$windows/bin/norvessa.exe" "$windows/bin/norvessa-devtunnel.exe" \
  "$linux/bin/norvessa-devstack"; do
  [[ -f "$f" ]] || missing+=("$f")
done
for c in node npm wine wineserver "${E2E_CHROMIUM:-/usr/bin/chromium}"; do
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
  node --test --test-concurrency=1 --test-timeout=300000 --test-reporter=spec ./*.test.mjs || status=$?
if ((status == 0)); then
  echo "e2e (wine): all whole-program tests passed"
else
  echo "e2e (wine): whole-program tests FAILED (status $status)" >&2
fi
exit "$status"
