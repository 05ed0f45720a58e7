# shellcheck shell=bash disable=SC2034  # sets variables for the script that sources it
# Shared pieces of the tests that run the built service behind the shipped nginx site
# (sourced): a throwaway PostgreSQL cluster, service copies, a certificate set and nginx,
# all stopped and removed on exit. Callers set `cleanup_extra` for more to undo.
#
# Needs QV_BINARY_DIR (the build with quorvane-server) and QV_SOURCE_DIR (set by CTest).

nginx_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# ok / fail / check / skip / finish, need_tools, free_port, wait_for, start_nginx
# shellcheck source-path=SCRIPTDIR source=../deploy/lib.sh
. "$nginx_lib_dir/../deploy/lib.sh"
src=$QV_SOURCE_DIR
bin=${QV_BINARY_DIR:-$src/build/release}
server=$bin/quorvane-server

[ -x "$server" ] || { echo "FAIL $server is not built"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-nginx-e2e.XXXXXX")
# The clusters this test starts stop when it ends, even when it is killed before its cleanup.
export QV_CLUSTER_OWNER=$$
chmod 755 "$tmp"  # the cluster runs as user postgres when we are root
declare -A copy_pid=()
nginx_pid=""
cleanup_extra=""

cleanup() {
  local name
  for name in "${!copy_pid[@]}"; do
    kill -KILL "${copy_pid[$name]}" 2>/dev/null
    wait "${copy_pid[$name]}" 2>/dev/null
  done
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  [ -d "$tmp/pg" ] && "$src/scripts/dev-db" stop "$tmp/pg" >/dev/null 2>&1
  [ -n "$cleanup_extra" ] && $cleanup_extra
  if [ "$failures" != 0 ]; then
    local f
    for f in "$tmp"/copy-*.log "$tmp/nginx/logs/error.log" "$tmp/nginx/logs/quorvane.error.log"; do
      [ -s "$f" ] || continue
      echo "--- $f"; tail -n 30 "$f"
    done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT   # through the EXIT trap: nothing is left running
trap 'exit 143' TERM

# start_db: a cluster with the schema in database qv; sets pghost, pgport, db_url.
start_db() {
  local env_lines
  env_lines=$("$src/scripts/dev-db" start "$tmp/pg" 2>"$tmp/dev-db.err") ||
    skip "no PostgreSQL cluster could be started: $(tail -n 3 "$tmp/dev-db.err")"
  pghost=$(sed -n 's/^PGHOST=//p' <<<"$env_lines")
  pgport=$(sed -n 's/^PGPORT=//p' <<<"$env_lines")
  "$src/scripts/dev-db" createdb "$tmp/pg" qv --schema >"$tmp/schema.log" 2>&1 ||
    { fail "schema applies: $(tail -n 5 "$tmp/schema.log")"; exit 1; }
  db_url="postgresql://postgres@/qv?host=$pghost&port=$pgport"
}
sql() { PGHOST=$pghost PGPORT=$pgport PGUSER=postgres psql -X -q -tA -d qv -v ON_ERROR_STOP=1 -c "$1"; }

# start_copy NAME PORT ADDRESS [ENV=VALUE...]: `quorvane-server serve` in the background,
# its output in $tmp/copy-NAME.log; fails when it does not listen within 20 s.
start_copy() {
  local name=$1 port=$2 address=$3
  shift 3
  env APP_CONFIG="" APP_PORT="$port" APP_ADDRESS="$address" APP_ADMIN_ADDRESS="127.0.0.1:0" \
    APP_DATABASES="{ban_db = {url = \"$db_url\"}}" "$@" \
    "$server" serve >>"$tmp/copy-$name.log" 2>&1 &
  copy_pid[$name]=$!
  wait_for 20 grep -q "listening on http://" "$tmp/copy-$name.log" && return 0
  echo "copy $name did not start:"; tail -n 5 "$tmp/copy-$name.log"
  return 1
}

# stop_copy NAME: SIGTERM, then its exit status in $copy_status (124 when it is still
# running 10 s later: killed).
stop_copy() {
  local pid=${copy_pid[$1]}
  kill -TERM "$pid"
  local end=$((SECONDS + 10))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; wait "$pid" 2>/dev/null; copy_status=124
  else wait "$pid"; copy_status=$?; fi
  unset "copy_pid[$1]"
}

# The auth records of copy NAME without their time stamps, from line FROM (1-based) on:
# "[2025-01-02 03:04:05 INFO auth] x" -> "[INFO auth] x".
auth_lines() {
  tail -n "+${2:-1}" "$tmp/copy-$1.log" |
    sed -nE 's/^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (INFO auth\] .*)$/[\1/p'
}
log_length() { wc -l <"$tmp/copy-$1.log"; }
# The same once there is one: a record reaches the log a few milliseconds after its
# answer. None after 10 s.
await_auth_lines() {
  wait_for 10 has_auth_lines "$1" "${2:-1}"
  auth_lines "$1" "${2:-1}"
}
has_auth_lines() { [ -n "$(auth_lines "$1" "$2")" ]; }

# make_pki: a certificate set in $pki (scripts/pki init: agent-a, agent-b, agent-c,
# agent-revoked, foreign/agent-a).
make_pki() {
  pki="$tmp/pki"
  bash "$src/scripts/pki" init "$pki" >"$tmp/pki.log" 2>&1 ||
    { fail "scripts/pki init: $(tail -n 5 "$tmp/pki.log")"; exit 1; }
}
