#!/usr/bin/env bash
# prefix.sh init|remove: makes the Wine prefix $WINEPREFIX ready (the programs started while
# wineboot still works can fail with c0000135, so this waits for the wine server to settle),
# or ends its wine server and deletes it with the server's socket folder.
#
# After init the prefix's wine server and Wine's own processes (services, devices, plug and play)
# keep running until remove, or until ten minutes pass with no program. A server left to end by
# itself does so a few seconds after its last program, and a program started as it goes fails
# before it runs ("wine client error:0: recvmsg: Connection reset by peer"), an error the tests
# sharing one prefix have met. Wine's processes are started here, on /dev/null: started by a
# test's program instead, they would outlive it holding its output open.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "${1:-}" in
  init)
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
    wineserver -p600
    wineboot </dev/null >/dev/null 2>&1
    ;;
  remove)
    # The wine server's socket folder is named after the prefix's device and inode, in
    # /tmp/.wine-UID, or for root in a folder /tmp/wine-XXXXXX of its own; it outlives the
    # server.
    server=""
    if [[ -d "$WINEPREFIX" ]]; then
      server="$(printf 'server-%s-%x' "$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")"
    fi
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [[ -n "$server" ]]; then
      for d in /tmp/.wine-"$(id -u)"/"$server" /tmp/wine-*/"$server"; do
        [[ -d "$d" && ! -L "$d" ]] || continue
        rm -rf "$d"
        if [[ "$(dirname "$d")" == /tmp/wine-* ]]; then rmdir "$(dirname "$d")" 2>/dev/null || true; fi
      done
    fi
    # The server may take a moment to let go of the prefix's files.
    for _ in 1 2 3 4 5; do rm -rf "$WINEPREFIX" 2>/dev/null && break; sleep 0.2; done
    ;;
  *) echo "usage: prefix.sh init|remove" >&2; exit 2 ;;
esac
