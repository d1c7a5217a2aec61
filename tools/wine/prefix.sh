#!/usr/bin/env bash
# prefix.sh init|remove: makes the Wine prefix $WINEPREFIX ready (the programs started while
# wineboot still works can fail with c0000135, so this waits for the wine server to settle),
# or ends its wine server and deletes it.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "${1:-}" in
  init)
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
    ;;
  remove)
    wineserver -k 2>/dev/null || true
    # The server may take a moment to let go of the prefix's files.
    for _ in 1 2 3 4 5; do rm -rf "$WINEPREFIX" 2>/dev/null && break; sleep 0.2; done
    ;;
  *) echo "usage: prefix.sh init|remove" >&2; exit 2 ;;
esac
