#!/usr/bin/env bash
# The service through the shipped nginx site (TLS with a client certificate, keep-alive
# from the client and to the service) vs the service reached directly on loopback with
# the identity headers set by hand: the same load, side by side in one run.
#   (a) GET /changes of a verified agent (the agent refreshed, its pending bans listed)
#   (b) GET /changes of a caller without a certificate (401, no database work): the
#       proxy's cost alone, not hidden behind the database's
# The ratio nginx/direct is what a request pays for nginx; 1 - ratio is nginx's share.
#
# The load generator is `ab` (apache2-utils; wrk cannot present a client certificate),
# for both sides: CONNECTIONS kept-alive connections, HTTP/1.0 keep-alive.
#
# Uses what build/release has built (nothing is built here):
#   cmake --preset release && cmake --build --preset release --target quorvane-server
# Starts its own PostgreSQL (scripts/dev-db), certificates (scripts/pki) and nginx
# (tests/e2e/deploy/nginx-config.sh) in a temporary directory.
#
# Settings (environment):
#   DURATION=5       seconds of each measured load (1..60); measured twice per side,
#                    alternating, after a 2 s warm-up of each side
#   CONNECTIONS=8    concurrent connections = the service's pool size
#   NGINX_WORKERS    nginx worker processes (default: the CPUs, like `worker_processes auto`)
#   BUILD_DIR        the build with quorvane-server (default build/release)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/bench/lib.sh"
build=${BUILD_DIR:-$top/build/release}
server=$build/quorvane-server
duration=${DURATION:-5}
connections=${CONNECTIONS:-8}
export NGINX_WORKERS=${NGINX_WORKERS:-$(nproc)}

if (( duration < 1 || duration > 60 )); then echo "bench: DURATION must be 1..60" >&2; exit 2; fi
if (( connections < 1 || connections > 256 )); then echo "bench: CONNECTIONS must be 1..256" >&2; exit 2; fi
if [ ! -x "$server" ]; then
  echo "bench: $server is not built; build the release preset first:" >&2
  echo "  cmake --preset release && cmake --build --preset release --target quorvane-server" >&2
  exit 1
fi
for tool in ab nginx curl openssl psql ss; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-nginx.XXXXXX")
chmod 755 "$tmp"  # the cluster's owner (postgres, when run as root) must reach it
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  "$top/scripts/dev-db" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

listening() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }
wait_until() {  # wait_until SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.1; done
}

echo "== quorvane-server through nginx (mTLS, keep-alive) vs direct ($(date -u '+%Y-%m-%d %H:%M:%S') UTC)"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the database, the service, certificates, nginx ------------------------------------
env_lines=$("$top/scripts/dev-db" start "$tmp/pg")
pghost=$(sed -n 's/^PGHOST=//p' <<<"$env_lines")
pgport=$(sed -n 's/^PGPORT=//p' <<<"$env_lines")
"$top/scripts/dev-db" createdb "$tmp/pg" bench --schema >/dev/null
url="postgresql://postgres@/bench?host=$pghost&port=$pgport"

port=$(free_port)
# The auth records go to /dev/null: the lines are still formatted and written.
APP_CONFIG="" APP_PORT=$port APP_ADDRESS=127.0.0.1 APP_ADMIN_ADDRESS="" \
  APP_DATABASES="{ban_db = {url = \"$url\", min_connections = $connections, max_connections = $connections}}" \
  "$server" serve >/dev/null 2>"$tmp/server.err" &
server_pid=$!
wait_until 20 listening "$port" || { echo "bench: the service did not start:" >&2; cat "$tmp/server.err" >&2; exit 1; }
direct="http://127.0.0.1:$port"

pki=$tmp/pki
bash "$top/scripts/pki" init "$pki" >/dev/null 2>&1
cat "$pki/agents/agent-a.crt" "$pki/agents/agent-a.key" >"$tmp/agent-a.pem"
nginx_port=""
for _ in 1 2 3 4 5; do
  candidate=$(free_port)
  rm -rf "$tmp/nginx"; mkdir -p "$tmp/nginx"
  bash "$top/tests/e2e/deploy/nginx-config.sh" "$tmp/nginx" "$pki" "$candidate" "127.0.0.1:$port"
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" -g 'daemon off;' &
  nginx_pid=$!
  if wait_until 5 bash -c "ss -Htlnp 'sport = :$candidate' | grep -q 'pid=$nginx_pid,'"; then
    nginx_port=$candidate; break
  fi
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""
done
[ -n "$nginx_port" ] || { echo "bench: nginx did not start:" >&2; cat "$tmp/nginx/logs/error.log" >&2; exit 1; }
proxied="https://127.0.0.1:$nginx_port"

# agent-a, as nginx forwards it, has five bans of agent-b to apply: listing them changes
# nothing (only a confirmation would).
for i in 1 2 3 4 5; do
  curl -sS -o /dev/null --cacert "$pki/server-ca.crt" --cert "$pki/agents/agent-b.crt" --key "$pki/agents/agent-b.key" \
    -H 'Content-Type: application/json' -d "{\"destination_ip\":\"192.0.2.$i\",\"jail\":\"sshd\"}" "$proxied/ban-ip"
done
verified=(-H 'X-ssl-client-verify: SUCCESS' -H 'X-ssl-client-s-dn: CN=agent-a,O=quorvane test'
          -H 'X-Forwarded-For: 127.0.0.1')
via_nginx=$(curl -sS --cacert "$pki/server-ca.crt" --cert "$pki/agents/agent-a.crt" --key "$pki/agents/agent-a.key" \
  "$proxied/changes")
by_hand=$(curl -sS "${verified[@]}" "$direct/changes")
if [ "$via_nginx" != "$by_hand" ] || [ "$(grep -o '"action":"ban"' <<<"$via_nginx" | wc -l)" != 5 ]; then
  echo "bench: the two sides do not list the same five bans:" >&2
  echo "  nginx:  $via_nginx" >&2; echo "  direct: $by_hand" >&2
  exit 1
fi

# ab_rps SECONDS EXPECTED URL [ab args...]: requests per second; every answer must have
# status EXPECTED (200: no non-2xx answer; 401: all of them) and none may fail.
ab_rps() {
  local seconds=$1 expected=$2 target=$3 out complete failed non2xx
  shift 3
  out=$(ab -q -k -c "$connections" -t "$seconds" -n 100000000 "$@" "$target" 2>&1) ||
    { echo "bench: ab failed: $out" >&2; exit 1; }
  complete=$(awk '/^Complete requests:/ { print $3 }' <<<"$out")
  # ab ends at its time limit with requests in flight; they count as failed (exceptions).
  failed=$(awk '/^Failed requests:/ { print $3 }' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses:/ { print $3 }' <<<"$out")
  if [ "${failed:-0}" -gt "$connections" ]; then echo "bench: $failed requests failed: $out" >&2; exit 1; fi
  if [ "$expected" = 200 ] && [ -n "$non2xx" ]; then echo "bench: $non2xx answers were not 2xx" >&2; exit 1; fi
  if [ "$expected" = 401 ] && [ "${non2xx:-0}" != "$complete" ]; then
    echo "bench: only ${non2xx:-0} of $complete answers were not 2xx" >&2; exit 1
  fi
  awk '/^Requests per second:/ { print $4 }' <<<"$out"
}

# side_by_side LABEL EXPECTED DIRECT_ARGS NGINX_ARGS: warm-up, then direct, nginx, nginx,
# direct (so that a drift of the machine falls on both sides alike).
side_by_side() {
  local label=$1 expected=$2 d1 d2 n1 n2
  local -n dargs=$3 nargs=$4
  ab_rps 2 "$expected" "$direct/changes" "${dargs[@]}" >/dev/null
  ab_rps 2 "$expected" "$proxied/changes" "${nargs[@]}" >/dev/null
  d1=$(ab_rps "$duration" "$expected" "$direct/changes" "${dargs[@]}")
  n1=$(ab_rps "$duration" "$expected" "$proxied/changes" "${nargs[@]}")
  n2=$(ab_rps "$duration" "$expected" "$proxied/changes" "${nargs[@]}")
  d2=$(ab_rps "$duration" "$expected" "$direct/changes" "${dargs[@]}")
  awk -v l="$label" -v d1="$d1" -v d2="$d2" -v n1="$n1" -v n2="$n2" 'BEGIN {
    d = (d1 + d2) / 2; n = (n1 + n2) / 2
    printf "%-28s direct %8.0f req/s (%.0f, %.0f)   nginx %8.0f req/s (%.0f, %.0f)   ratio %.2f  nginx share %.0f%%\n",
           l, d, d1, d2, n, n1, n2, n / d, (1 - n / d) * 100 }'
}

echo
echo "GET /changes, $connections kept-alive connections, ${duration}s x 2 per side; nginx $NGINX_WORKERS worker(s), TLS 1.3"
# shellcheck disable=SC2034  # passed by name
{
  direct_verified=("${verified[@]}")
  nginx_verified=(-E "$tmp/agent-a.pem")
  none=()
}
side_by_side "(a) verified agent, 200" 200 direct_verified nginx_verified
side_by_side "(b) no certificate, 401" 401 none none
