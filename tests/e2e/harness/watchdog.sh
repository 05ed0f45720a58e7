#!/usr/bin/env bash
# scripts/watchdog and the clusters that use it: a command runs once its owner has ended
# (not before, and once per --once file), the caller is not kept waiting on its output,
# and a dev-db cluster started with QV_CLUSTER_OWNER stops when its owner is killed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../deploy/lib.sh
. "$here/../deploy/lib.sh"
src=$QV_SOURCE_DIR
watchdog=$src/scripts/watchdog

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-watchdog.XXXXXX")
chmod 755 "$tmp"  # the cluster runs as user postgres when we are root
owners=()
cleanup() {
  local p
  for p in "${owners[@]}"; do kill "$p" 2>/dev/null; done
  [ -d "$tmp/pg" ] && "$src/scripts/dev-db" stop "$tmp/pg" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_owner: a process to watch, its id in $owner.
start_owner() { sleep 60 & owner=$!; owners+=("$owner"); }
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
has_lines() { [ "$(lines "$1")" -ge "$2" ]; }

# --- runs after the owner ends, once per --once file, without holding the caller --------
start_owner
t0=$SECONDS
out=$(timeout 10 "$watchdog" --once "$tmp/watch" "$owner" sh -c "echo ran >>'$tmp/ran'")
check "the caller gets its output back at once (the watch holds none of its files)" "0 ''" \
  "$(( SECONDS - t0 > 5 )) '$out'"
timeout 10 "$watchdog" --once "$tmp/watch" "$owner" sh -c "echo ran >>'$tmp/ran'"
"$watchdog" "$owner" sh -c "echo other >>'$tmp/other'"
sleep 1.5
check "nothing runs while the owner lives" "0 0" "$(lines "$tmp/ran") $(lines "$tmp/other")"
{ kill "$owner"; wait "$owner"; } 2>/dev/null
wait_for 10 has_lines "$tmp/other" 1
wait_for 5 has_lines "$tmp/ran" 1
sleep 1.5  # a second watch on the same file would run within its next check
check "after the owner ended: the --once command ran once, the other watch's too" "1 1" \
  "$(lines "$tmp/ran") $(lines "$tmp/other")"

# --- an owner that is already gone: the command runs at once -----------------------------
"$watchdog" "$owner" sh -c "echo late >>'$tmp/late'"
check "an owner already gone: the command has run when the call returns" 1 "$(lines "$tmp/late")"

check "a process id that is not one is refused" 2 "$("$watchdog" x true 2>/dev/null; echo $?)"

# --- a cluster whose owner is killed stops ----------------------------------------------
start_owner
QV_CLUSTER_OWNER=$owner "$src/scripts/dev-db" start "$tmp/pg" >/dev/null 2>"$tmp/dev-db.err" ||
  skip "no PostgreSQL cluster could be started: $(tail -n 3 "$tmp/dev-db.err")"
pid=$(head -n 1 "$tmp/pg/data/postmaster.pid")
sleep 1.5
check "the cluster runs while its owner lives" yes "$(kill -0 "$pid" 2>/dev/null && echo yes)"
{ kill -KILL "$owner"; wait "$owner"; } 2>/dev/null
stopped() { ! kill -0 "$pid" 2>/dev/null; }
wait_for 30 stopped
check "the cluster stopped after its owner was killed" yes "$(stopped && echo yes)"
check "its directory stays (its logs)" yes "$([ -f "$tmp/pg/server.log" ] && echo yes)"
finish
