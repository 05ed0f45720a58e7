#!/usr/bin/env bash
# The shipped systemd units: systemd-analyze verify accepts them without a word, and
# the template unit stays the plain service unit plus its port.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
command -v systemd-analyze >/dev/null 2>&1 || skip "systemd-analyze is not installed (package systemd)"

units="$QV_SOURCE_DIR/deploy/systemd"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-units.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# verify checks that ExecStart names an executable; the binaries are not installed here,
# so point the copies at stand-ins and change nothing else.
mkdir "$tmp/bin"
for b in quorvane-server quorvane-admin; do
  printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/$b"
  chmod +x "$tmp/bin/$b"
done
for f in "$units"/quorvane-*.service "$units"/quorvane-*.timer; do
  sed "s#/usr/local/bin/quorvane-#$tmp/bin/quorvane-#g" "$f" > "$tmp/$(basename "$f")"
done
ln -s quorvane-server@.service "$tmp/quorvane-server@8001.service"

cd "$tmp" || exit 1
for u in quorvane-server.service quorvane-server@8001.service quorvane-expired-cron.service \
         quorvane-expired-cron.timer quorvane-history-prune.service quorvane-history-prune.timer; do
  out=$(systemd-analyze verify "$u" 2>&1)
  rc=$?
  if [ $rc = 0 ] && [ -z "$out" ]; then ok "verify $u"; else fail "verify $u (status $rc): $out"; fi
done

# Both service units: same settings, but for the description and the ports.
settings() { grep -vE '^(#|$|Description=|Environment=APP_PORT=|Environment=APP_ADMIN_ADDRESS=)' "$units/$1"; }
if diff <(settings quorvane-server.service) <(settings quorvane-server@.service) >"$tmp/diff"; then
  ok "template unit has the plain unit's settings"
else
  fail "template unit differs from the plain unit: $(cat "$tmp/diff")"
fi
check "template sets the port from the instance" "Environment=APP_PORT=%i" \
  "$(grep '^Environment=APP_PORT=' "$units/quorvane-server@.service")"
check "template sets the operators' port from the instance" "Environment=APP_ADMIN_ADDRESS=127.0.0.1:1%i" \
  "$(grep '^Environment=APP_ADMIN_ADDRESS=' "$units/quorvane-server@.service")"

# Stopping must outlast the service's own shutdown: grace + mercy + 1 s at the defaults.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$units/quorvane-server.service")
if [ -n "$stop" ] && [ "$stop" -gt $((2 + 3 + 1)) ]; then ok "TimeoutStopSec=${stop}s > grace + mercy + 1"
else fail "TimeoutStopSec '$stop' is not above 6 s"; fi
# A hung sweep must end before the next one is due.
start=$(sed -n 's/^TimeoutStartSec=\([0-9]*\)s$/\1/p' "$units/quorvane-expired-cron.service")
if [ -n "$start" ] && [ "$start" -lt 60 ]; then ok "sweep TimeoutStartSec=${start}s < 1 min"
else fail "sweep TimeoutStartSec '$start' is not below 60 s"; fi

# Retention's command line is one the built quorvane-admin accepts: with a missing
# file it fails on the file (status 1), not on its arguments (status 2).
admin="${QV_BINARY_DIR:-}/quorvane-admin"
if [ -x "$admin" ]; then
  cmdline=$(sed -n 's#^ExecStart=/usr/local/bin/quorvane-admin -c /opt/quorvane/App.toml ##p' \
    "$units/quorvane-history-prune.service")
  # shellcheck disable=SC2086  # the unit's words, split as systemd splits them
  out=$(env -u APP_DATABASES "$admin" -c "$tmp/none.toml" $cmdline 2>&1)
  rc=$?
  case "$cmdline:$rc:$out" in
    "history prune --older-than 90d:1:"*"Could not read config file"*) ok "retention command line: $cmdline" ;;
    *) fail "retention command line '$cmdline': status $rc: $out" ;;
  esac
else
  fail "no built quorvane-admin at $admin"
fi

finish
