#!/bin/sh
# systemctl for the throwaway root of the package tests, where no systemd runs. What needs a
# running manager, starting, stopping, restarting a unit and asking whether it is active, is done
# here by running the unit's ExecStart as systemd would start it (no shell, the unit's own
# command line), with the process's id kept under /run/test-systemd; what works on the unit files
# alone (preset, enable, is-enabled...) goes to the real systemctl, which does it offline in a
# chroot. Every call is logged in /run/test-systemd/calls, one line each, for the tests to read.
state=/run/test-systemd
mkdir -p "$state"
echo "$*" >>"$state/calls"

quiet=""
action=""
units=""
for arg in "$@"; do
  case "$arg" in
    --quiet | -q) quiet=1 ;;
    --system | --no-block | --no-reload | --) ;;
    --*) ;;
    *) if [ -z "$action" ]; then action="$arg"; else units="$units $arg"; fi ;;
  esac
done

unit_file() { echo "/lib/systemd/system/$1"; }
pid_of() { cat "$state/$1.pid" 2>/dev/null; }
running() {
  pid="$(pid_of "$1")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# The unit's value for a key, the last one given.
value() { sed -n "s/^$2=//p" "$(unit_file "$1")" | tail -n 1; }

start() {
  running "$1" && return 0
  exec_start="$(value "$1" ExecStart)"
  [ -n "$exec_start" ] || { echo "systemctl (test): $1 has no ExecStart" >&2; return 1; }
  # The folders systemd makes for the service before it starts.
  for kind in State:/var/lib Runtime:/run Cache:/var/cache Logs:/var/log; do
    for name in $(value "$1" "${kind%%:*}Directory"); do
      mode="$(value "$1" "${kind%%:*}DirectoryMode")"
      install -d -m "${mode:-0755}" "${kind#*:}/$name"
    done
  done
  # The unit's capabilities (its bounding set, none inheritable), no new privileges and file
  # mode mask, as systemd applies them; the rest of its sandbox needs systemd's own namespaces.
  privileges=""
  caps="$(value "$1" CapabilityBoundingSet)"
  if [ -n "$caps" ]; then
    set_caps="-all"
    for cap in $caps; do set_caps="$set_caps,+$(echo "${cap#CAP_}" | tr 'A-Z' 'a-z')"; done
    privileges="setpriv --bounding-set=$set_caps --inh-caps=-all"
    [ "$(value "$1" NoNewPrivileges)" != yes ] || privileges="$privileges --no-new-privs"
    privileges="$privileges --"
  fi
  mask="$(value "$1" UMask)"
  # Word splitting of the command line is the whole of what systemd would do with this one. The
  # service gets none of the descriptors that apt and dpkg hand their scripts, as under systemd:
  # apt would otherwise wait for it to close them.
  # shellcheck disable=SC2086
  setsid bash -c 'for fd in /proc/$$/fd/*; do fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null; fi; done
      umask "$0"; exec "$@"' \
    "${mask:-0022}" $privileges $exec_start </dev/null >>"$state/$1.log" 2>&1 &
  echo $! >"$state/$1.pid"
}

stop() {
  pid="$(pid_of "$1")"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    # As the unit's TimeoutStopSec allows: the service takes its tunnel down on SIGTERM.
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/$1.pid"
}

status=0
case "$action" in
  daemon-reload | reset-failed) ;;
  is-active)
    for u in $units; do
      if running "$u"; then [ -n "$quiet" ] || echo active; else
        [ -n "$quiet" ] || echo inactive
        status=3
      fi
    done
    ;;
  start) for u in $units; do start "$u" || status=1; done ;;
  stop) for u in $units; do stop "$u"; done ;;
  restart) for u in $units; do stop "$u"; start "$u" || status=1; done ;;
  try-restart | condrestart)
    for u in $units; do if running "$u"; then stop "$u"; start "$u" || status=1; fi; done
    ;;
  # On the unit files, never asking a manager (there is none to ask).
  *) case " $* " in
    *" --root="*) exec /usr/bin/systemctl "$@" ;;
    *) exec /usr/bin/systemctl --root=/ "$@" ;;
  esac ;;
esac
exit "$status"
