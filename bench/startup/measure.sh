#!/usr/bin/env bash
# Start-up time and idle memory of the real program beside a bare window, and the page script's
# size: bench/startup/measure.sh [BUILD_DIR] [RUNS]. RUNS alternations, 9 by default: single
# start-up times on this machine spread by a quarter, and medians of fewer move by a tenth.
# Needs what tests/e2e/run.sh needs (Xvfb, imagemagick, a session bus, a built program) and
# startup_bare_window from the same build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
exec timeout --kill-after=10 1500 node "$here/measure.mjs" "$build" "${2:-9}"
