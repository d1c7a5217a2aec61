#!/usr/bin/env bash
# Whole-program tests: tests/e2e/run.sh [BUILD_DIR] (default build). Runs the real program
# against the devstack, its page in the machine's Chromium and its window under Xvfb.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

missing=()
for f in bin/norvessa bin/norvessa-devstack tests/e2e/e2e_xwin; do
  [[ -x "$build/$f" ]] || missing+=("$build/$f")
done
for c in node npm Xvfb dbus-daemon import convert "${E2E_CHROMIUM:-/usr/bin/chromium}"; do
  command -v "$c" >/dev/null || missing+=("$c")
done
if command -v node >/dev/null && (( $(node -p "process.versions.node.split('.')[0]") < 20 )); then
  missing+=("node 20 or later (playwright-core needs it)")
fi
if ((${#missing[@]})); then
  echo "e2e: missing ${missing[*]}" >&2
  exit 1
fi

if [[ ! -d "$here/node_modules/playwright-core" || "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Each test file runs in its own node process; every process it starts is in a process group
# of its own and is ended by the file's own clean-up, and by the timeout below at the latest.
cd "$here"
status=0
E2E_BUILD_DIR="$build" timeout --kill-after=10 600 \
  node --test --test-concurrency=1 --test-timeout=120000 --test-reporter=spec ./*.test.mjs || status=$?
if ((status == 0)); then
  echo "e2e: all whole-program tests passed"
else
  echo "e2e: whole-program tests FAILED (status $status)" >&2
fi
exit "$status"
