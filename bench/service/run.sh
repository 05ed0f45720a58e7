#!/usr/bin/env bash
# The service side by side with what it stands on, in one run, on loopback:
#   (a) POST /ban-ip and GET /changes through the service (wrk) vs pgbench running the
#       same transaction (BEGIN; create_or_update_agent; the routine; COMMIT) directly on
#       the same database with the same number of connections, with 1 and with 2 service
#       workers (WORKERS_LIST). Printed for each: throughput (goal: service/pgbench >=
#       0.9) and the CPU time per request (per transaction) of the service process, of
#       the PostgreSQL server (postmaster and backends), of the load tool and of pgbench's
#       client, read from /proc around each load (goal: service <= 0.6 x pgbench client)
#   (b) the 401 path (unverified caller) vs nginx `return 401`   -- goal: ratio >= 1.0
#   (c) `expired-cron` with nothing to do vs `psql -c` of its statement
#                                                                -- goal: ratio <= 1.0
#   (d) the service's resident memory before and after REQUESTS requests -- goal: flat
#   (e) its resident memory under connection churn: rounds of CHURN_CONNECTIONS
#       connections at once, one 401 request each (ab), after 10, 50 and 100 rounds
#       -- goals: levels off (100 vs 10 rounds <= 1.1), and the bursts leave little
#          behind (after 100 rounds vs before <= 2.0)
#   (f) the cost of metrics: GET /changes with and without a scraper polling /metrics
#       every second, alternated (off, on, on, off)      -- goal: the difference within
#       the spread of the two runs without a scraper
#
# Uses what build/release has built (nothing is built here):
#   cmake --preset release && cmake --build --preset release --target quorvane-server
# Starts its own PostgreSQL (scripts/dev-db) and nginx in a temporary directory.
#
# Settings (environment):
#   DURATION=10        seconds of each measured load (1..60); every load has a 2 s warm-up
#   CONNECTIONS=8      pool size of the service = pgbench clients = wrk connections
#   THREADS=2          wrk threads = pgbench threads
#   WORKERS_LIST="1 2" service worker counts of (a); the rest runs with the last one
#   PARTS=all          "a" runs (a) alone, "f" runs (f) alone
#   BASELINE=          another quorvane-server binary (an earlier build): (a) runs it
#                      beside this one on the same database, in the same alternation,
#                      and prints its CPU per request and this one's over it
#   PERF_OUT=          a path: the service is profiled (perf record -g, cpu-clock) during
#                      its first GET /changes load of each worker count, into PATH.WORKERS
#   REQUESTS=1000000   requests of the memory run (d)
#   MEMORY_SECONDS=300 time limit of the memory run
#   RUNS=20            runs of the sweep and of psql each (c)
#   CHURN_CONNECTIONS=2000  connections per churn round (e); CHURN_ROUNDS=100 (10..100)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build/release}
server=$build/quorvane-server
duration=${DURATION:-10}
connections=${CONNECTIONS:-8}
threads=${THREADS:-2}
requests=${REQUESTS:-1000000}
memory_seconds=${MEMORY_SECONDS:-300}
runs=${RUNS:-20}
workers_list=${WORKERS_LIST:-1 2}
parts=${PARTS:-all}
perf_out=${PERF_OUT:-}
churn_connections=${CHURN_CONNECTIONS:-2000}
churn_rounds=${CHURN_ROUNDS:-100}
baseline=${BASELINE:-}

if (( duration < 1 || duration > 60 )); then echo "bench: DURATION must be 1..60" >&2; exit 2; fi
if (( memory_seconds < 1 || memory_seconds > 900 )); then echo "bench: MEMORY_SECONDS must be 1..900" >&2; exit 2; fi
if (( requests < 1 || requests > 10000000 )); then echo "bench: REQUESTS must be 1..10000000" >&2; exit 2; fi
if (( runs < 1 || runs > 200 )); then echo "bench: RUNS must be 1..200" >&2; exit 2; fi
if (( threads < 1 || connections < threads )); then echo "bench: need 1 <= THREADS <= CONNECTIONS" >&2; exit 2; fi
if (( churn_connections < 1 || churn_connections > 10000 )); then echo "bench: CHURN_CONNECTIONS must be 1..10000" >&2; exit 2; fi
if (( churn_rounds < 10 || churn_rounds > 100 )); then echo "bench: CHURN_ROUNDS must be 10..100" >&2; exit 2; fi
# The churn rounds hold that many connections at once, on both sides.
if (( $(ulimit -n) < churn_connections + 100 )); then
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  if (( $(ulimit -n) < churn_connections + 100 )); then
    echo "bench: CHURN_CONNECTIONS=$churn_connections needs more open files than 'ulimit -n' allows ($(ulimit -n))" >&2; exit 2
  fi
fi
if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then echo "bench: BASELINE $baseline is not an executable" >&2; exit 2; fi
if [ ! -x "$server" ]; then
  echo "bench: $server is not built; build the release preset first:" >&2
  echo "  cmake --preset release && cmake --build --preset release --target quorvane-server" >&2
  exit 1
fi
for tool in wrk pgbench psql nginx curl ab; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-service.XXXXXX")
chmod 755 "$tmp"  # the cluster's owner (postgres, when run as root) must reach it
server_pid=""
baseline_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$baseline_pid" ] && kill "$baseline_pid" 2>/dev/null && wait "$baseline_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  "$top/scripts/dev-db" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

machine() { echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"; }
echo "== quorvane-server benchmarks ($(date -u '+%Y-%m-%d %H:%M:%S') UTC)"
machine

# --- the database --------------------------------------------------------------
env_lines=$("$top/scripts/dev-db" start "$tmp/pg")
PGHOST=$(sed -n 's/^PGHOST=//p' <<<"$env_lines")
PGPORT=$(sed -n 's/^PGPORT=//p' <<<"$env_lines")
PGUSER=postgres
PGDATABASE=bench
export PGHOST PGPORT PGUSER PGDATABASE
"$top/scripts/dev-db" createdb "$tmp/pg" bench --schema >/dev/null
url="postgresql://postgres@/bench?host=$PGHOST&port=$PGPORT"

# The change feed's state: 1000 agents, each with the same 5 pending bans (reported by a
# sixth agent after they registered). Listing does not change it.
psql -X -q -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
select create_or_update_agent('CN=seed', '127.0.0.1', now(), null, null, null);
select create_or_update_agent('CN=bench-' || g, '127.0.0.1', now(), null, null, null) from generate_series(1, 1000) g;
select create_ban(('192.0.2.' || g)::inet, 'sshd', now(), null,
                  (select id from agent where subject_dn = 'CN=seed'), '127.0.0.1', null)
  from generate_series(1, 5) g;
SQL

# --- the service -------------------------------------------------------------------
pg_pid=$(head -n 1 "$tmp/pg/data/postmaster.pid")
port=$(free_port)
base="http://127.0.0.1:$port"
admin_port=$(free_port)
admin="http://127.0.0.1:$admin_port"
baseline_port=$(free_port)
baseline_base="http://127.0.0.1:$baseline_port"
baseline_admin_port=$(free_port)
launch() {  # binary port workers admin_port -> sets launched_pid
  # The records go into a pipe that a reader empties, as when a supervisor collects them.
  APP_CONFIG="" APP_PORT=$2 APP_ADDRESS=127.0.0.1 APP_WORKERS=$3 APP_ADMIN_ADDRESS="127.0.0.1:$4" \
    APP_DATABASES="{ban_db = {url = \"$url\", min_connections = $connections, max_connections = $connections}}" \
    "$1" serve > >(cat >/dev/null) 2>>"$tmp/server.err" &
  launched_pid=$!
  local status
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$2/changes" 2>/dev/null && break
    kill -0 "$launched_pid" 2>/dev/null || break
    sleep 0.1
  done
  status=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-ssl-client-verify: SUCCESS' -H 'X-ssl-client-s-dn: CN=bench-1' \
           "http://127.0.0.1:$2/changes")
  if [ "$status" != 200 ]; then echo "bench: $1 answered $status" >&2; cat "$tmp/server.err" >&2; exit 1; fi
}
start_service() {  # workers
  stop_service
  launch "$server" "$port" "$1" "$admin_port"
  server_pid=$launched_pid
  if [ -n "$baseline" ]; then
    launch "$baseline" "$baseline_port" "$1" "$baseline_admin_port"
    baseline_pid=$launched_pid
  fi
}
stop_service() {
  local pid
  for pid in "$server_pid" "$baseline_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server_pid=""
  baseline_pid=""
}
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }

# --- scripts ------------------------------------------------------------------------
cat >"$tmp/ban.lua" <<'LUA'
-- POST /ban-ip from 1000 agents (their DN header), random addresses in 10.0.0.0/8.
math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
request = function()
  local n = math.random(1, 16000000)
  local ip = string.format("10.%d.%d.%d", math.floor(n / 65536) % 256, math.floor(n / 256) % 256, n % 256)
  return wrk.format("POST", "/ban-ip", {
    ["X-ssl-client-verify"] = "SUCCESS",
    ["X-ssl-client-s-dn"] = "CN=bench-" .. math.random(1, 1000),
    ["X-Forwarded-For"] = "127.0.0.1",
    ["Content-Type"] = "application/json",
  }, '{"destination_ip":"' .. ip .. '","jail":"sshd"}')
end
LUA
cat >"$tmp/ban.sql" <<'SQL'
\set a random(1, 1000)
\set n random(1, 16000000)
BEGIN;
SELECT create_or_update_agent('CN=bench-' || :a::text, '127.0.0.1', now(), NULL::int, NULL::int, NULL::int) AS id \gset
SELECT * FROM create_ban('10.0.0.0'::inet + :n::bigint, 'sshd', now(), NULL::timestamptz, :id::bigint, '127.0.0.1', NULL::text);
COMMIT;
SQL
cat >"$tmp/changes.lua" <<'LUA'
-- GET /changes from 1000 agents, each with 5 pending actions.
math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
request = function()
  return wrk.format("GET", "/changes", {
    ["X-ssl-client-verify"] = "SUCCESS",
    ["X-ssl-client-s-dn"] = "CN=bench-" .. math.random(1, 1000),
    ["X-Forwarded-For"] = "127.0.0.1",
  })
end
LUA
cat >"$tmp/changes.sql" <<'SQL'
\set a random(1, 1000)
BEGIN;
SELECT create_or_update_agent('CN=bench-' || :a::text, '127.0.0.1', now(), NULL::int, NULL::int, NULL::int) AS id \gset
SELECT * FROM list_changes_for_agent(:id::bigint);
COMMIT;
SQL
cat >"$tmp/unverified.lua" <<'LUA'
-- An unverified caller. With QV_LIMIT set, each thread stops after that many responses
-- and leaves a file QV_DONE-<thread> behind (wrk itself runs out its duration).
wrk.headers["X-ssl-client-verify"] = "NONE"
wrk.headers["X-ssl-client-s-dn"] = "CN=mallory"
local limit, done_file = tonumber(os.getenv("QV_LIMIT") or "0"), os.getenv("QV_DONE")
if limit > 0 then
  local threads = 0
  setup = function(thread)
    threads = threads + 1
    thread:set("id", threads)
  end
  local count = 0
  response = function()
    count = count + 1
    if count == limit then
      io.open(done_file .. "-" .. id, "w"):close()
      wrk.thread:stop()
    end
  end
end
LUA

# wrk: requests/s; warns when some answers had another status than `want`.
wrk_rps() {  # url seconds script want
  if [ "$4" = 2xx ]; then wrk_load "$tmp/rps.out" "$2" "$1" -s "$3"
  else WRK_WANT=$4 wrk_load "$tmp/rps.out" "$2" "$1" -s "$3"; fi
  echo "$wrk_rate"
}

# One measured load. Adds to the totals of `side` (service, baseline or pgbench): requests
# done, seconds, and CPU microseconds of the service process, the PostgreSQL server and
# the load tool (wrk, or pgbench itself).
declare -A done_n done_s cpu_self cpu_db cpu_tool
measure() {  # side seconds script
  local side=$1 seconds=$2 script=$3 pid="" url=$base self0=0 db0 tool n
  case $side in
    service) pid=$server_pid ;;
    baseline) pid=$baseline_pid; url=$baseline_base ;;
  esac
  [ -n "$pid" ] && self0=$(cpu_ticks "$pid")
  db0=$(tree_ticks "$pg_pid")
  if [ -n "$pid" ]; then
    wrk_load "$tmp/load.out" "$seconds" "$url" -s "$tmp/$script"
    tool=$wrk_cpu n=$wrk_requests
    cpu_self[$side]=$(( ${cpu_self[$side]:-0} + ($(cpu_ticks "$pid") - self0) * 1000000 / ticks_per_second ))
  else
    timed_cpu tool "$tmp/load.out" pgbench -n -M prepared -c "$connections" -j "$threads" -T "$seconds" \
      -f "$tmp/$script" || { echo "bench: pgbench failed:" >&2; cat "$tmp/load.out.err" >&2; exit 1; }
    n=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$tmp/load.out")
  fi
  cpu_db[$side]=$(( ${cpu_db[$side]:-0} + ($(tree_ticks "$pg_pid") - db0) * 1000000 / ticks_per_second ))
  cpu_tool[$side]=$(( ${cpu_tool[$side]:-0} + tool ))
  done_n[$side]=$(( ${done_n[$side]:-0} + n ))
  done_s[$side]=$(( ${done_s[$side]:-0} + seconds ))
}
# Service and pgbench alternately (service, [baseline,] pgbench, pgbench, [baseline,]
# service): table growth and drift weigh on all alike.
side_by_side() {  # name lua sql
  done_n=(); done_s=(); cpu_self=(); cpu_db=(); cpu_tool=()
  wrk_rps "$base" 2 "$tmp/$2" 2xx >/dev/null
  [ -z "$baseline" ] || wrk_rps "$baseline_base" 2 "$tmp/$2" 2xx >/dev/null
  pgbench -n -M prepared -c "$connections" -j "$threads" -T 2 -f "$tmp/$3" >/dev/null 2>&1
  measure service "$duration" "$2"
  [ -z "$baseline" ] || measure baseline "$duration" "$2"
  measure pgbench "$duration" "$3"
  measure pgbench "$duration" "$3"
  [ -z "$baseline" ] || measure baseline "$duration" "$2"
  measure service "$duration" "$2"
  awk -v n="$1" -v sn="${done_n[service]}" -v ss="${done_s[service]}" -v pn="${done_n[pgbench]}" \
      -v ps="${done_s[pgbench]}" -v self="${cpu_self[service]}" -v sdb="${cpu_db[service]}" \
      -v wrk="${cpu_tool[service]}" -v pdb="${cpu_db[pgbench]}" -v pgb="${cpu_tool[pgbench]}" \
      -v bn="${done_n[baseline]:-0}" -v bs="${done_s[baseline]:-0}" -v bself="${cpu_self[baseline]:-0}" 'BEGIN {
    s = sn / ss; p = pn / ps
    printf "%-14s service %7.0f req/s   pgbench %7.0f tps   ratio %.2f (goal >= 0.90)\n", n, s, p, s / p
    printf "%-14s CPU us per request: service %5.1f   pgbench client %5.1f   ratio %.2f (goal <= 0.60)\n", "",
           self / sn, pgb / pn, (self / sn) / (pgb / pn)
    printf "%-14s                     PostgreSQL %5.1f (under pgbench %5.1f)   wrk %5.1f\n", "",
           sdb / sn, pdb / pn, wrk / sn
    if (bn > 0)
      printf "%-14s baseline %7.0f req/s, CPU us per request %5.1f; this build over it: CPU %.2f, req/s %.2f\n", "",
             bn / bs, bself / bn, (self / sn) / (bself / bn), s / (bn / bs) }'
}

# --- (f) the cost of metrics ------------------------------------------------------------
# A scraper as Prometheus is one, every second, for `duration` seconds; the count of its
# 200 answers in $tmp/scrapes.
scraper() {
  local end=$((SECONDS + duration)) n=0
  while [ $SECONDS -lt $end ]; do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$admin/metrics")" = 200 ] && n=$((n + 1))
    sleep 1
  done
  echo "$n" >"$tmp/scrapes"
}
# The service it starts stays up for the parts that follow.
metrics_cost() {
  start_service "${workers_list##* }"
  echo
  echo "(f) GET /changes without and with a scraper polling /metrics every second, $connections connections, ${duration}s x 2 each"
  wrk_rps "$base/changes" 2 "$tmp/changes.lua" 2xx >/dev/null
  local off1 on1 on2 off2 s1 s2
  off1=$(wrk_rps "$base/changes" "$duration" "$tmp/changes.lua" 2xx)
  scraper & local sp=$!
  on1=$(wrk_rps "$base/changes" "$duration" "$tmp/changes.lua" 2xx)
  wait "$sp"; s1=$(cat "$tmp/scrapes")
  scraper & sp=$!
  on2=$(wrk_rps "$base/changes" "$duration" "$tmp/changes.lua" 2xx)
  wait "$sp"; s2=$(cat "$tmp/scrapes")
  off2=$(wrk_rps "$base/changes" "$duration" "$tmp/changes.lua" 2xx)
  awk -v a="$off1" -v b="$off2" -v c="$on1" -v d="$on2" -v s1="$s1" -v s2="$s2" 'BEGIN {
    off = (a + b) / 2; on = (c + d) / 2
    spread = (a > b ? a - b : b - a) / off
    printf "%-16s no scraper %8.0f req/s (%0.f, %0.f)   scraper %8.0f req/s (%0.f, %0.f)   ratio %.3f\n",
           "GET /changes", off, a, b, on, c, d, on / off
    printf "%-16s scrapes answered 200: %d, %d; spread of the runs without a scraper: %.1f%% (goal: |1 - ratio| within it)\n",
           "", s1, s2, spread * 100 }'
}
if [ "$parts" = f ]; then metrics_cost; machine; exit 0; fi

echo
echo "(a) service vs pgbench -M prepared, same transaction, $connections connections, ${duration}s x 2 each"
# Each endpoint with each worker count; the feed first, since the ban load adds to what
# every agent has pending.
for endpoint in changes ban; do
  for workers in $workers_list; do
    start_service "$workers"
    [ -z "${rss_start:-}" ] && rss_start=$(rss)
    if [ "$endpoint" = changes ]; then
      perf_pid=""
      if [ -n "$perf_out" ]; then
        # Starts with the warm-up and ends within the first measured load.
        perf record -q -e cpu-clock -F 999 -g -p "$server_pid" -o "$perf_out.$workers" -- sleep "$duration" \
          >/dev/null 2>&1 &
        perf_pid=$!
      fi
      side_by_side "GET /changes" changes.lua changes.sql
      [ -z "$perf_pid" ] || wait "$perf_pid" || true
      rss_after_feed=$(rss)
    else
      side_by_side "POST /ban-ip" ban.lua ban.sql
      rss_after_db=$(rss)
    fi
    echo "  (service workers: $workers)"
  done
done
[ "$parts" = a ] && { machine; exit 0; }
metrics_cost
machine

# --- (b) the 401 path vs nginx ----------------------------------------------------------
nginx_port=$(free_port)
start_nginx "$tmp/nginx" "$nginx_port" "$(nproc)" 'return 401;'
nginx_base="http://127.0.0.1:$nginx_port"
for b in "$base" "$nginx_base"; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-ssl-client-verify: NONE' "$b/changes")
  if [ "$status" != 401 ]; then echo "bench: $b answered $status, not 401" >&2; exit 1; fi
done
echo
echo "(b) 401 for an unverified caller: service vs nginx 'return 401', $connections connections, ${duration}s x 2 each"
wrk_rps "$base/changes" 2 "$tmp/unverified.lua" 401 >/dev/null
s1=$(wrk_rps "$base/changes" "$duration" "$tmp/unverified.lua" 401)
wrk_rps "$nginx_base/changes" 2 "$tmp/unverified.lua" 401 >/dev/null
n1=$(wrk_rps "$nginx_base/changes" "$duration" "$tmp/unverified.lua" 401)
n2=$(wrk_rps "$nginx_base/changes" "$duration" "$tmp/unverified.lua" 401)
s2=$(wrk_rps "$base/changes" "$duration" "$tmp/unverified.lua" 401)
awk -v s1="$s1" -v s2="$s2" -v n1="$n1" -v n2="$n2" 'BEGIN {
  s = (s1 + s2) / 2; n = (n1 + n2) / 2
  printf "%-16s service %8.0f req/s (%0.f, %0.f)   nginx   %8.0f req/s (%0.f, %0.f)   ratio %.2f (goal >= 1.00)\n",
         "GET /changes 401", s, s1, s2, n, n1, n2, s / n }'
stop_nginx

# --- (c) the sweep vs psql -------------------------------------------------------------
printf '[default.databases.ban_db]\nurl = "%s"\n' "$url" >"$tmp/App.toml"
statement="select unban_id from create_unban_expired()"
out=$("$server" -c "$tmp/App.toml" expired-cron 2>&1) || { echo "bench: the sweep failed: $out" >&2; exit 1; }
[ -z "$out" ] || { echo "bench: the sweep wrote: $out" >&2; exit 1; }
timed_runs() {  # command... -> mean milliseconds over $runs runs
  local start end
  start=$(date +%s%N)
  for _ in $(seq 1 "$runs"); do "$@" >/dev/null 2>&1 || { echo "bench: $* failed" >&2; exit 1; }; done
  end=$(date +%s%N)
  awk -v t=$(( end - start )) -v r="$runs" 'BEGIN { printf "%.1f", t / r / 1e6 }'
}
echo
echo "(c) expired-cron with nothing to do vs psql -c '$statement', $runs runs each (mean wall time)"
sweep1=$(timed_runs "$server" -c "$tmp/App.toml" expired-cron)
psql1=$(timed_runs psql -X -q -c "$statement")
psql2=$(timed_runs psql -X -q -c "$statement")
sweep2=$(timed_runs "$server" -c "$tmp/App.toml" expired-cron)
awk -v s1="$sweep1" -v s2="$sweep2" -v p1="$psql1" -v p2="$psql2" 'BEGIN {
  s = (s1 + s2) / 2; p = (p1 + p2) / 2
  printf "%-16s sweep %8.1f ms (%.1f, %.1f)   psql %8.1f ms (%.1f, %.1f)   ratio %.2f (goal <= 1.00)\n",
         "expired-cron", s, s1, s2, p, p1, p2, s / p }'

# --- (d) memory ------------------------------------------------------------------------
echo
echo "(d) resident memory of the service (VmRSS) around $requests requests of the 401 path (at most ${memory_seconds}s)"
rss_before=$(rss)
started=$(date +%s%N)
QV_LIMIT=$(( (requests + threads - 1) / threads )) QV_DONE="$tmp/done" \
  wrk -t"$threads" -c"$connections" -d"${memory_seconds}s" -s "$tmp/unverified.lua" "$base/changes" \
  >"$tmp/wrk-memory.out" &
wrk_pid=$!
# Every thread done (or the time limit): wrk reports on SIGINT.
while kill -0 "$wrk_pid" 2>/dev/null; do
  finished=$(find "$tmp" -maxdepth 1 -name 'done-*' | wc -l)
  if (( finished >= threads )); then kill -INT "$wrk_pid" 2>/dev/null || true; break; fi
  sleep 0.2
done
wait "$wrk_pid" || true
ended=$(date +%s%N)
out=$(cat "$tmp/wrk-memory.out")
done_requests=$(awk '/requests in/ { print $1 }' <<<"$out")
rss_after=$(rss)
echo "requests made: $done_requests in $(awk -v t=$(( ended - started )) 'BEGIN { printf "%.1f", t / 1e9 }') s"
echo "VmRSS kB: at start $rss_start, after the feed load $rss_after_feed, after the ban load $rss_after_db,"
echo "          before the run $rss_before, after the run $rss_after"
awk -v b="$rss_before" -v a="$rss_after" 'BEGIN { printf "growth over the run: %+d kB (%+.1f%%) (goal: flat)\n", a - b, (a - b) * 100 / b }'
kill -0 "$server_pid" 2>/dev/null || { echo "bench: the service died" >&2; exit 1; }
machine

# --- (e) memory under connection churn -------------------------------------------------
echo
echo "(e) resident memory under churn: rounds of $churn_connections connections at once, one 401 request each"
fds() { find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
fds_idle=$(fds)
rss_churn_start=$(rss)
churn_started=$(date +%s)
declare -A rss_at=()
failed=0
for ((round = 1; round <= churn_rounds; round++)); do
  ab -q -n "$churn_connections" -c "$churn_connections" -s 30 -H 'X-ssl-client-verify: NONE' \
    "$base/changes" >"$tmp/ab.out" 2>&1 || true
  failed=$(( failed + $(awk '/^Failed requests:/ { print $3 }' "$tmp/ab.out" | grep . || echo "$churn_connections") ))
  # Every connection of the round closed again (within 10 s).
  for _ in $(seq 1 100); do (( $(fds) <= fds_idle )) && break; sleep 0.1; done
  if (( round == 10 || round == 50 || round == 100 || round == churn_rounds )); then
    sleep 6  # the service hands memory back at most every 5 s
    rss_at[$round]=$(rss)
    echo "after round $round: VmRSS $(rss) kB, open descriptors $(fds) (idle: $fds_idle), $(( $(date +%s) - churn_started )) s"
  fi
done
(( failed == 0 )) || echo "bench: warning: $failed churn requests failed" >&2
awk -v s="$rss_churn_start" -v a="${rss_at[10]}" -v b="${rss_at[$churn_rounds]}" -v n="$churn_rounds" 'BEGIN {
  printf "VmRSS kB: before %d, after 10 rounds %d, after %d rounds %d\n", s, a, n, b
  printf "ratio %d vs 10 rounds %.2f (goal <= 1.10: levels off); after %d rounds vs before %.2f (goal <= 2.00: what the bursts leave)\n",
         n, b / a, n, b / s }'
kill -0 "$server_pid" 2>/dev/null || { echo "bench: the service died" >&2; exit 1; }
machine
