#!/usr/bin/env bash
# The program against the local devstack, for trying it by hand: ./dev run [program args...].
# The account service listens on 127.0.0.1:8080, the tunnel service on a socket in a temporary
# folder; the program keeps its settings in build/dev-home. With a display the window opens
# there; without one the program runs under Xvfb and its page is served on a loopback address
# to open in a browser. Ctrl+C stops everything this script started.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NORVESSA_BUILD_DIR:-$root/build}"
account_addr="127.0.0.1:8080"
bridge_port="${NORVESSA_RUN_BRIDGE_PORT:-8081}"
# The exits answer the latency probe on this port, each on its own loopback address.
probe_port="${NORVESSA_RUN_PROBE_PORT:-8443}"
home="$build/dev-home"
tmp="$(mktemp -d -t norvessa-run-XXXXXX)"
pids=()

stop() {
  trap - INT TERM EXIT
  local p
  # Each child leads a process group of its own (setsid): the web view's helpers go with it.
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap 'stop; exit 130' INT TERM
trap stop EXIT

start() { # name, command... : its own process group, output in $tmp/name.out (and .err)
  local name="$1"; shift
  if [[ -n "${KEEP_STDERR:-}" ]]; then
    setsid "$@" >"$tmp/$name.out" </dev/null &
  else
    setsid "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null &
  fi
  pids+=("$!")
}

wait_line() { # name, pattern, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qE "$2" "$tmp/$1.out" 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "run: $1 did not start:" >&2
  cat "$tmp/$1.err" >&2 2>/dev/null || true
  exit 1
}

for f in norvessa norvessa-devstack; do
  [[ -x "$build/bin/$f" ]] || { echo "run: $build/bin/$f is missing; build first (./dev build)" >&2; exit 1; }
done

start account "$build/bin/norvessa-devstack" account --listen "$account_addr" \
  --seed "$root/tools/devstack/seed.json" --probe-port "$probe_port"
wait_line account '^listening ' 15
start tunnel "$build/bin/norvessa-devstack" tunnel --socket "$tmp/tunnel.sock"
wait_line tunnel '^listening ' 15

mkdir -p "$home/config" "$home/cache" "$home/data"
export NORVESSA_API="http://$account_addr"
export NORVESSA_DEV=1  # the stand-in speaks plain http, which only development mode accepts
export NORVESSA_DEV_TUNNEL_SOCKET="$tmp/tunnel.sock"
export NORVESSA_DEV_PROBE_PORT="$probe_port"
export XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data"
args=("$@")
headless=""

if [[ -z "${DISPLAY:-}" ]]; then
  command -v Xvfb >/dev/null || { echo "run: no display and no Xvfb" >&2; exit 1; }
  start xvfb Xvfb -noreset -displayfd 1 -screen 0 1024x768x24 -nolisten tcp
  wait_line xvfb '^[0-9]+$' 15
  export DISPLAY=":$(head -n1 "$tmp/xvfb.out")"
  # Software rendering: Xvfb has no GPU.
  export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset WAYLAND_DISPLAY
  args+=("--dev-bridge=127.0.0.1:$bridge_port")
  headless=1
fi

# Under Xvfb, or with no session bus: a bus of our own, so that nothing reaches a keyring of the
# machine's and no bus is auto-launched behind our back and left running.
if [[ -n "$headless" || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  start bus dbus-daemon --session --nofork --nopidfile --print-address=1
  wait_line bus '^unix:' 10
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus.out")"
fi

echo "run: account service $NORVESSA_API, tunnel service $NORVESSA_DEV_TUNNEL_SOCKET"
echo "run: settings in $XDG_CONFIG_HOME/Norvessa"
echo "run: demo account demo@norvessa.test, password norvessa-demo"
echo "run: Ctrl+C stops everything"
# The program's log records go straight to the terminal.
KEEP_STDERR=1 start app "$build/bin/norvessa" "${args[@]}"
app="${pids[-1]}"
if [[ " ${args[*]} " == *" --dev-bridge="* ]]; then
  wait_line app '^dev bridge: ' 30
  sed -n 's/^dev bridge: \(.*\)/run: open \1 in a browser on this machine/p' "$tmp/app.out"
fi
wait "$app" || true
