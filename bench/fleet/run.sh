#!/usr/bin/env bash
# The fleet on the waiting change feed side by side with the same fleet polling, in one
# run, against one service copy on loopback (bench/fleet/fleet.cpp simulates the agents):
#   - propagation of bans reported by random agents at RATE per second for BAN_SECONDS:
#     from the report to every other agent, p50 / p99 / max, pairs missed or received
#     twice -- goals (waiting): p50 <= 100 ms, p99 <= 1 s, none missed, none twice
#   - CPU per agent-minute of the service and of PostgreSQL, idle and at the ban rate
#     -- goal: PostgreSQL's, waiting / polling <= 0.5
#   - the service's resident memory per waiting agent (connection included): its size
#     with the whole fleet waiting minus its size before the fleet came, over AGENTS
#
# Uses build/release's quorvane-server (nothing of the service is built here); builds the
# simulator with g++ into BUILD_DIR (default build/bench-fleet). Starts its own PostgreSQL.
#
# TLS=1: the agents reach the copy through the shipped nginx site (tests/e2e/deploy's
# start_nginx: the site as shipped, on a loopback port) over TLS, each with a client
# certificate of its own (scripts/pki, AGENTS of them, made once per run in the
# temporary directory), and send no identity headers: nginx sets them. One nginx per
# mode, in front of that mode's copy; its CPU is measured like the service's.
#
# Settings (environment):
#   AGENTS=10000        agents (each one connection and one file of the service's)
#   INTERVAL=30         the agents' poll interval and wait length, seconds
#   WAIT=               the waiting agents' wait length, seconds (unset: INTERVAL); the
#                       waiting fleet's phases and its steady state go by it
#   RATE=10             bans per second; BAN_SECONDS=60 of them; IDLE_SECONDS=30 idle window
#   WORKERS=2           the service's worker threads
#   SOURCES=4           loopback source addresses the agents connect from
#   MODES="wait poll"   which fleets to run: wait (confirmations carried in the next
#                       listing), wait_apart (confirmed by a request of their own), poll
#   GATHER_MS=10        the service's changes.gather_ms (how long it gathers notifications
#                       before it lists its waiters: a bound on wakes per agent)
#   RETURN_MS=          the service's changes.return_ms (how long it gathers waiting
#                       listings into one statement; 0: each its own transaction); unset:
#                       the service's default (a service that lacks the key runs too)
#   PGSS=1              also profile PostgreSQL per mode (pg_stat_statements): the
#                       statements that took the most time, with calls and rows
#   TLS=1               through nginx with a certificate per agent (see above)
#   NGINX_WORKERS=2     with TLS=1: nginx's worker processes
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/bench/lib.sh"
server=${SERVER:-$top/build/release/quorvane-server}
build=${BUILD_DIR:-$top/build/bench-fleet}
agents=${AGENTS:-10000}
interval=${INTERVAL:-30}
wait_length=${WAIT:-$interval}
rate=${RATE:-10}
ban_seconds=${BAN_SECONDS:-60}
idle_seconds=${IDLE_SECONDS:-30}
workers=${WORKERS:-2}
sources=${SOURCES:-4}
modes=${MODES:-wait poll}
pgss=${PGSS:-0}
gather_ms=${GATHER_MS:-10}
return_ms=${RETURN_MS:-}
tls=${TLS:-0}

if (( agents < 2 || agents > 60000 )); then echo "bench: AGENTS must be 2..60000" >&2; exit 2; fi
if (( ban_seconds < 1 || ban_seconds > 600 || idle_seconds < 0 || idle_seconds > 600 )); then
  echo "bench: BAN_SECONDS must be 1..600, IDLE_SECONDS 0..600" >&2; exit 2
fi
[ -x "$server" ] || { echo "bench: build $server first (cmake --build --preset release)" >&2; exit 1; }
# The service and the simulator each hold one descriptor per agent; nginx two (the
# agent's connection and, while its listing waits, one to the copy).
files=$((agents + 200))
if [ "$tls" = 1 ]; then
  files=$((2 * agents + 256))
  for tool in nginx openssl ss; do
    command -v "$tool" >/dev/null || { echo "bench: TLS=1 needs $tool (scripts/setup installs it)" >&2; exit 1; }
  done
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < files )); then
  echo "bench: $agents agents need $files open files; 'ulimit -n' allows $(ulimit -n)" >&2; exit 2
fi

mkdir -p "$build"
if [ ! -x "$build/fleet" ] || [ "$top/bench/fleet/fleet.cpp" -nt "$build/fleet" ]; then
  g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -o "$build/fleet" "$top/bench/fleet/fleet.cpp" -pthread -lssl -lcrypto
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-fleet.XXXXXX")
chmod 755 "$tmp"
server_pid="" nginx_pid=""
stop_nginx_of_mode() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
cleanup() {
  stop_nginx_of_mode
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  "$top/scripts/dev-db" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== fleet simulator ($(date -u '+%Y-%m-%d %H:%M:%S') UTC): $agents agents, interval $interval s, wait $wait_length s, $rate bans/s for $ban_seconds s, gathering $gather_ms ms"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"

tls_args=()
if [ "$tls" = 1 ]; then
  # start_nginx (the shipped site on a free loopback port, in $tmp/nginx, certificates
  # from $pki) and its free_port.
  # shellcheck source=../../tests/e2e/deploy/lib.sh
  . "$top/tests/e2e/deploy/lib.sh"
  pki=$tmp/pki
  names=()
  for ((i = 0; i < agents; i++)); do names+=("fleet-$i"); done
  t0=$SECONDS
  bash "$top/scripts/pki" init "$pki" "${names[@]}" 2>"$tmp/pki.err" || { cat "$tmp/pki.err" >&2; exit 1; }
  # Every agent's connection, and one to the copy while its listing waits, may sit in
  # the same worker: the test configuration's 1024 per worker is raised when too few.
  export NGINX_WORKERS=${NGINX_WORKERS:-2}
  export NGINX_CONNECTIONS=$(( files > 1024 ? files : 1024 ))
  echo "TLS through the shipped nginx site: $agents client certificates made in $((SECONDS - t0)) s;" \
       "nginx $NGINX_WORKERS workers, worker_connections $NGINX_CONNECTIONS"
  tls_args=(--pki "$pki")
fi

pg_opts=(-c max_connections=200)
[ "$pgss" = 1 ] && pg_opts+=(-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track=all)
env_lines=$("$top/scripts/dev-db" start "$tmp/pg" "${pg_opts[@]}")
PGHOST=$(sed -n 's/^PGHOST=//p' <<<"$env_lines")
PGPORT=$(sed -n 's/^PGPORT=//p' <<<"$env_lines")
export PGHOST PGPORT PGUSER=postgres
pg_pid=$(head -n 1 "$tmp/pg/data/postmaster.pid")
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }
# Transactions the mode's database has ended (its own database: no other mode's count).
xacts() { psql -qAtX -d "fleet_$1" -c "select xact_commit + xact_rollback from pg_stat_database where datname = current_database()"; }
# Updates of the agent table and how many of them were HOT (no index entry, the new tuple
# on the old one's page), with the table's and its indexes' size: "upd hot kB kB".
agent_writes() {
  psql -qAtX -F ' ' -d "fleet_$1" -c "select n_tup_upd, n_tup_hot_upd, pg_relation_size(relid) / 1024,
    pg_indexes_size(relid) / 1024 from pg_stat_user_tables where relname = 'agent'"
}

for mode in $modes; do
  "$top/scripts/dev-db" createdb "$tmp/pg" "fleet_$mode" --schema >/dev/null
  if [ "$pgss" = 1 ]; then
    psql -qX -d "fleet_$mode" -c "create extension if not exists pg_stat_statements" -c "select pg_stat_statements_reset()" >/dev/null
  fi
  port=$(free_port)
  admin_port=$(free_port)
  APP_CONFIG="" APP_PORT=$port APP_ADDRESS=127.0.0.1 APP_WORKERS=$workers APP_ADMIN_ADDRESS="127.0.0.1:$admin_port" \
    APP_FLEET_METRICS_INTERVAL=0 \
    APP_CHANGES="{max_wait = $((wait_length + 30)), gather_ms = $gather_ms${return_ms:+, return_ms = $return_ms}}" \
    APP_DATABASES="{ban_db = {url = \"postgresql://postgres@/fleet_$mode?host=$PGHOST&port=$PGPORT\"}}" \
    "$server" serve >/dev/null 2>"$tmp/server-$mode.err" &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/changes" 2>/dev/null && break
    sleep 0.1
  done
  before=$(rss)
  echo "--- $mode"
  target=(--port "$port" --dn-prefix "$mode")
  if [ "$tls" = 1 ]; then
    start_nginx "127.0.0.1:$port"
    target=(--port "$nginx_port" --dn-prefix fleet --nginx-pid "$nginx_pid")
  fi
  "$build/fleet" "${target[@]}" "${tls_args[@]}" --agents "$agents" --mode "$mode" --interval "$interval" --wait "$wait_length" \
    --rate "$rate" --idle "$idle_seconds" --bans "$ban_seconds" --sources "$sources" --service-pid "$server_pid" \
    --pg-pid "$pg_pid" >"$tmp/fleet-$mode.out" &
  fleet_pid=$!
  # Halfway through the idle window the whole fleet waits (or sits between its polls).
  span=$interval
  [ "$mode" = poll ] || span=$wait_length
  sleep $((2 * span + idle_seconds / 2))
  during=$(rss)
  # Transactions from the first ban to 2 s after the last (the statistics reach
  # pg_stat_database within about a second of each transaction).
  sleep $((idle_seconds - idle_seconds / 2))
  x0=$(xacts "$mode")
  w0=$(agent_writes "$mode")
  m0=$(curl -s "http://127.0.0.1:$admin_port/metrics" || true)
  sleep $((ban_seconds + 2))
  x1=$(xacts "$mode")
  w1=$(agent_writes "$mode")
  m1=$(curl -s "http://127.0.0.1:$admin_port/metrics" || true)
  wait "$fleet_pid"
  cat "$tmp/fleet-$mode.out"
  received=$(sed -n 's/.* received \([0-9]*\), missing.*/\1/p' "$tmp/fleet-$mode.out")
  awk -v x=$((x1 - x0)) -v r="${received:-0}" -v s=$((ban_seconds + 2)) 'BEGIN {
    printf "transactions in the ban window (+2 s): %d, %.1f/s; per (ban, agent) pair received: %.3f\n",
           x, x / s, (r > 0 ? x / r : 0) }'
  # Where a ban report's time goes inside the service (means over the ban window): from
  # its complete head to its answer, and of that its store transaction (the rest: waiting
  # for a pooled connection, reading the body).
  metric() { sed -n "s/^quorvane_$1{route=\"POST \/ban-ip\"} //p" <<<"$2" | head -n 1; }
  awk -v rs0="$(metric http_request_duration_seconds_sum "$m0")" -v rs1="$(metric http_request_duration_seconds_sum "$m1")" \
      -v rc0="$(metric http_request_duration_seconds_count "$m0")" -v rc1="$(metric http_request_duration_seconds_count "$m1")" \
      -v ds0="$(metric db_operation_duration_seconds_sum "$m0")" -v ds1="$(metric db_operation_duration_seconds_sum "$m1")" \
      -v dc0="$(metric db_operation_duration_seconds_count "$m0")" -v dc1="$(metric db_operation_duration_seconds_count "$m1")" 'BEGIN {
    n = rc1 - rc0; d = dc1 - dc0
    if (n > 0 && d > 0) printf "ban reports in the service (%d): %.1f ms from head to answer, %.1f ms of it the store transaction (means)\n",
                               n, (rs1 - rs0) * 1000 / n, (ds1 - ds0) * 1000 / d }'
  w2=$(agent_writes "$mode")
  awk -v a="$w0" -v b="$w1" -v c="$w2" 'BEGIN {
    split(a, x, " "); split(b, y, " "); split(c, z, " ")
    u = y[1] - x[1]; h = y[2] - x[2]
    printf "agent row updates in the ban window (+2 s): %d, HOT %d (%.1f %%); whole run: %d, HOT %d (%.1f %%); " \
           "agent table %d kB, its indexes %d kB\n",
           u, h, (u > 0 ? 100 * h / u : 0), z[1], z[2], (z[1] > 0 ? 100 * z[2] / z[1] : 0), z[3], z[4] }'
  echo "service resident memory: $before kB before the fleet, $during kB with it idle: $(( (during - before) * 1024 / agents )) bytes per agent"
  if [ "$pgss" = 1 ]; then
    echo "PostgreSQL's statements in this run by time (top level and nested):"
    psql -qX -d "fleet_$mode" -P pager=off -c "
      select round(total_exec_time::numeric / 1000, 2) as seconds, calls, rows,
             round((total_exec_time / greatest(calls, 1))::numeric, 3) as ms_per_call,
             left(regexp_replace(query, '\s+', ' ', 'g'), 90) as statement
        from pg_stat_statements
       where dbid = (select oid from pg_database where datname = current_database())
       order by total_exec_time desc limit 12"
  fi
  if [ "$tls" = 1 ]; then
    stop_nginx_of_mode
    # What nginx found wrong (too few worker_connections, upstream errors, ...).
    problems=$(grep -cE '\[(warn|error|crit|alert|emerg)\]' "$tmp/nginx/logs/error.log" || true)
    echo "nginx: $problems lines of level warn or worse in its error log"
    grep -E '\[(warn|error|crit|alert|emerg)\]' "$tmp/nginx/logs/error.log" | head -n 5 || true
    # (499: the listings still waiting when the simulator ended.)
    echo "nginx answers by status: $(sed -E 's/^[^"]*"[^"]*" ([0-9]{3}) .*/\1/' "$tmp/nginx/logs/quorvane.access.log" | sort | uniq -c |
      awk '{ printf "%s%s: %s", sep, $2, $1; sep = ", " }')"
  fi
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
done

if [[ " $modes " == *" poll "* ]]; then
  for waiting in wait wait_apart; do
    [[ " $modes " == *" $waiting "* ]] || continue
    echo "--- side by side ($waiting / poll)"
    for window in idle bans; do
      per() { sed -n "s/^$window window.*agent-minute: service \([0-9.]*\), postgres \([0-9.]*\),.*/\\$1/p" "$2"; }
      w=$(per 2 "$tmp/fleet-$waiting.out"); p=$(per 2 "$tmp/fleet-poll.out")
      ws=$(per 1 "$tmp/fleet-$waiting.out"); ps=$(per 1 "$tmp/fleet-poll.out")
      nginx_of() { sed -n "s/^$window window.*agent-minute: service [0-9.]*, postgres [0-9.]*, nginx \([0-9.]*\),.*/\1/p" "$1"; }
      wn=$(nginx_of "$tmp/fleet-$waiting.out"); pn=$(nginx_of "$tmp/fleet-poll.out")
      [ -n "$w" ] && [ -n "$p" ] &&
        awk -v w="$w" -v p="$p" -v ws="$ws" -v ps="$ps" -v wn="$wn" -v pn="$pn" -v win="$window" 'BEGIN {
          printf "%s: CPU ms per agent-minute, PostgreSQL %.3f / %.3f = %.2f (goal <= 0.5); service %.3f / %.3f = %.2f",
                 win, w, p, (p > 0 ? w / p : 0), ws, ps, (ps > 0 ? ws / ps : 0)
          if (wn != "" && pn != "") printf "; nginx %.3f / %.3f = %.2f", wn, pn, (pn > 0 ? wn / pn : 0)
          printf "\n" }'
    done
  done
fi
for mode in $modes; do
  echo "$mode: $(grep '^propagation' "$tmp/fleet-$mode.out")"
done
