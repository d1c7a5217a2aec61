#!/usr/bin/env bash
# Idle CPU and memory of the signed-in program, window hidden, tray and pollers running:
# bench/tray/idle.sh [BUILD_DIR] [SECONDS]. Needs what tests/e2e/run.sh needs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
exec timeout --kill-after=10 600 node "$here/idle.mjs" "$build" "${2:-60}"
