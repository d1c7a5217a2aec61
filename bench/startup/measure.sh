#!/usr/bin/env bash
# Start-up time, idle memory and page script size of the real program: bench/startup/measure.sh
# [BUILD_DIR] [RUNS]. Needs what tests/e2e/run.sh needs (Xvfb, imagemagick, a built program).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
exec timeout --kill-after=10 600 node "$here/measure.mjs" "$build" "${2:-3}"
