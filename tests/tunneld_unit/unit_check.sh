#!/usr/bin/env bash
# Checks the tunnel service's systemd unit as shipped: `systemd-analyze verify` finds nothing to
# say about it, and `systemd-analyze security --offline=yes` rates its exposure at most 2.5.
# Needs no running systemd: verify runs against a throwaway root holding the unit, the service
# program and a copy of the system's own units, which the unit's dependencies name, and finds the
# manual page that the unit's documentation names beside them.
# Usage: unit_check.sh UNIT_FILE SERVICE_PROGRAM MANUAL_PAGE
set -euo pipefail
unit="$1" program="$2" manual="$3"
name="$(basename "$unit")"
max_exposure=25  # tenths: 2.5

if ! command -v systemd-analyze >/dev/null; then
  [[ -n "${CI:-}" ]] && { echo "FAIL: systemd-analyze is missing (package systemd)"; exit 1; }
  echo "SKIP: systemd-analyze is missing (package systemd)"
  exit 0
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/sbin" "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -r "$(realpath /lib/systemd/system)" "$root/usr/lib/systemd/system"
install -m 0755 "$program" "$root/usr/sbin/norvessa-tunneld"
install -m 0644 "$unit" "$root/etc/systemd/system/$name"
install -D -m 0644 "$manual" "$root/usr/share/man/man8/$(basename "$manual")"

# verify looks the manual page up with man, outside the root.
said="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$name" 2>&1)" || {
  echo "FAIL: systemd-analyze verify failed:"; echo "$said"; exit 1; }
if [[ -n "$said" ]]; then
  echo "FAIL: systemd-analyze verify had this to say:"; echo "$said"; exit 1
fi

report="$(systemd-analyze security --offline=yes --threshold="$max_exposure" "$unit" 2>&1)" && ok=1 || ok=0
overall="$(grep -o 'Overall exposure level for .*' <<<"$report" || true)"
if [[ $ok -ne 1 || -z "$overall" ]]; then
  echo "FAIL: exposure above 2.5:"; echo "$report"; exit 1
fi
echo "ok: $overall"
