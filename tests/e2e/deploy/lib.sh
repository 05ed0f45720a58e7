# shellcheck shell=bash
# Shared helpers of the end-to-end shell tests (sourced): results, free ports, waiting
# with a deadline, and the shipped nginx site started in front of the service.

QV_SOURCE_DIR=${QV_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
failures=0
passes=0

ok() { passes=$((passes + 1)); echo "ok   $*"; }
fail() { failures=$((failures + 1)); echo "FAIL $*"; }

# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" == "$3" ]; then ok "$1"; else fail "$1: expected '$2', got '$3'"; fi
}

skip() { echo "SKIP: $*"; exit 77; }

finish() {
  echo "$passes passed, $failures failed"
  [ "$failures" = 0 ]
}

# need_tools TOOL...: skips the test when one of them is missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
  done
}

listening() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }
listening_by() { ss -Htlnp "sport = :$1" 2>/dev/null | grep -q "pid=$2,"; }  # PORT PID
# A port below the kernel's range for outgoing connections: any port in that range may
# be taken at any moment by some process's connection (thousands on a busy machine),
# and the service's bind would then fail.
free_port() {
  local p lo
  read -r lo _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || lo=32768
  (( lo > 12000 )) || lo=32768
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % (lo - 10000)))
    listening "$p" || { echo "$p"; return 0; }
  done
  return 1
}
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.1; done
}

# start_nginx UPSTREAM...: the shipped site on a free loopback port in front of the
# upstreams (127.0.0.1:PORT), with the certificate set in $pki, under $tmp/nginx; sets
# nginx_pid (the caller's cleanup stops it), nginx_port and url. NGINX_WORKERS as
# nginx-config.sh takes it.
# shellcheck disable=SC2034,SC2154  # uses $tmp and $pki of the test, sets its url
start_nginx() {
  local candidate
  nginx_port=""
  for _ in 1 2 3 4 5; do
    candidate=$(free_port) || break
    rm -rf "$tmp/nginx"; mkdir -p "$tmp/nginx"
    bash "$QV_SOURCE_DIR/tests/e2e/deploy/nginx-config.sh" "$tmp/nginx" "$pki" "$candidate" "$@" ||
      { fail "nginx-config.sh"; exit 1; }
    nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" -g 'daemon off;' &
    nginx_pid=$!
    if wait_for 5 listening_by "$candidate" "$nginx_pid"; then nginx_port=$candidate; break; fi
    kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""
    grep -q "Address already in use" "$tmp/nginx/logs/error.log" 2>/dev/null || break
  done
  [ -n "$nginx_port" ] || { fail "nginx did not start: $(tail -n 5 "$tmp/nginx/logs/error.log" 2>/dev/null)"; exit 1; }
  url="https://127.0.0.1:$nginx_port"
}
