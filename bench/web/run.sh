#!/usr/bin/env bash
# Requests per second of the HTTP framework layer against nginx, side by side in one run:
# both answer an unknown path with 404 and the same JSON error document, on loopback,
# with the same wrk connections, threads, duration and keep-alive.
#
# Uses what build/release has built (nothing is built here):
#   cmake --preset release && cmake --build --preset release --target web_test_server
#
# Settings (environment):
#   DURATION=10      seconds of load per server (at most 60), in ROUNDS=5 turns, after
#                    a 1 s warm-up each
#   CONNECTIONS=64   wrk connections        THREADS=1   wrk threads
#   WORKERS=1        worker threads of the service = nginx worker processes
#   SERVER=...       the service binary (default: the web test server); it must announce
#                    "listening on http://ADDR:PORT" on standard output
#   SERVER_ARGS=...  its arguments (default for the test server: --port=0 --workers=$WORKERS)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build/release}
server=${SERVER:-$build/tests/e2e/web/web_test_server}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-1}
workers=${WORKERS:-1}
server_args=${SERVER_ARGS:---port=0 --workers=$workers}
path=/no-such-path

if (( duration < 1 || duration > 60 )); then echo "bench: DURATION must be 1..60" >&2; exit 2; fi
if [ ! -x "$server" ]; then
  echo "bench: $server is not built; build the release preset first:" >&2
  echo "  cmake --preset release && cmake --build --preset release --target web_test_server" >&2
  exit 1
fi
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-web.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the service -----------------------------------------------------------
# shellcheck disable=SC2086
"$server" $server_args >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
server_port=""
for _ in $(seq 1 100); do
  server_port=$(sed -n 's|.*listening on http://[^ ]*:\([0-9][0-9]*\)$|\1|p' "$tmp/server.out" | head -n1)
  [ -n "$server_port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$server_port" ]; then
  echo "bench: the service did not start:" >&2
  cat "$tmp/server.out" "$tmp/server.err" >&2
  exit 1
fi
server_url="http://127.0.0.1:$server_port$path"
body=$(curl -s -H 'Accept: application/json' "$server_url")
status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Accept: application/json' "$server_url")
if [ "$status" != 404 ] || [ -z "$body" ]; then echo "bench: the service answered $status" >&2; exit 1; fi

# --- nginx with the same answer ----------------------------------------------
nginx_port=$(free_port)
escaped_body=${body//\'/\\\'}
start_nginx "$tmp/nginx" "$nginx_port" "$workers" "
      default_type application/json;
      add_header X-Content-Type-Options nosniff always;
      add_header X-Frame-Options SAMEORIGIN always;
      add_header Permissions-Policy \"interest-cohort=()\" always;
      return 404 '$escaped_body';"
nginx_url="http://127.0.0.1:$nginx_port$path"
nginx_body=$(curl -s "$nginx_url")
if [ "$nginx_body" != "$body" ]; then
  echo "bench: nginx does not answer like the service" >&2
  cat "$tmp/nginx/logs/error.log" >&2
  exit 1
fi

# --- load ---------------------------------------------------------------------
# The two servers take turns in short rounds, so that a change in the machine's other
# load hits both alike. Besides requests per second, the CPU time each server used per
# request (user + system, from /proc) is printed: it depends far less on that load.
rounds=${ROUNDS:-5}
round_seconds=$(( (duration + rounds - 1) / rounds ))
ticks=$ticks_per_second
load() {  # url seconds -> requests completed
  WRK_WANT=404 wrk_load "$tmp/load.out" "$2" "$1" -H 'Accept: application/json'
  echo "$wrk_requests"
}
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
[ -n "$nginx_workers" ] || nginx_workers=$nginx_pid

echo "404 + JSON error document ($(printf %s "$body" | wc -c) bytes), keep-alive, loopback"
echo "wrk: $threads thread(s), $connections connections; $rounds rounds of ${round_seconds}s per server, taking turns"
echo "service workers = nginx workers = $workers"
load "$server_url" 1 >/dev/null
load "$nginx_url" 1 >/dev/null
service_requests=0; nginx_requests=0; service_cpu=0; nginx_cpu=0
for _ in $(seq 1 "$rounds"); do
  before=$(cpu_ticks "$server_pid")
  service_requests=$(( service_requests + $(load "$server_url" "$round_seconds") ))
  service_cpu=$(( service_cpu + $(cpu_ticks "$server_pid") - before ))
  # shellcheck disable=SC2086
  before=$(cpu_ticks $nginx_workers)
  nginx_requests=$(( nginx_requests + $(load "$nginx_url" "$round_seconds") ))
  # shellcheck disable=SC2086
  nginx_cpu=$(( nginx_cpu + $(cpu_ticks $nginx_workers) - before ))
done
seconds=$(( rounds * round_seconds ))
awk -v sr="$service_requests" -v nr="$nginx_requests" -v sc="$service_cpu" -v nc="$nginx_cpu" \
    -v t="$seconds" -v hz="$ticks" 'BEGIN {
  s = sr / t; n = nr / t
  printf "service: %10.0f requests/s  %6.2f us CPU per request\n", s, sc / hz * 1e6 / sr
  printf "nginx:   %10.0f requests/s  %6.2f us CPU per request\n", n, nc / hz * 1e6 / nr
  printf "ratio service/nginx: %.2f (requests/s), %.2f (nginx CPU per request / service CPU per request)\n",
         s / n, (nc / nr) / (sc / sr)
}'
