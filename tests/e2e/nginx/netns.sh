#!/usr/bin/env bash
# The service reached directly, not through nginx, from an address that is not a trusted
# proxy: a network namespace of its own joined to this machine by a veth pair on a
# private /30 that exists only here. Whatever identity headers such a caller sends, the
# service answers 401, logs the caller's real address and "no cert", and registers
# nothing. The same request from loopback (a trusted proxy) is believed: the control
# that shows the headers themselves would have passed.
# Exits 77 (skipped) where no namespace can be made (not root, no iproute2, no rights).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
need_tools curl ss psql ip
[ "$(id -u)" = 0 ] || skip "network namespaces need root"

ns=qv-e2e-$$
host_if=qvh$$ ns_if=qvn$$
remove_netns() {
  ip netns del "$ns" 2>/dev/null      # takes its end of the veth pair, and so the pair
  ip link del "$host_if" 2>/dev/null
}
cleanup_extra=remove_netns
ip netns add "$ns" 2>"$tmp/ip.err" || skip "cannot create a network namespace: $(cat "$tmp/ip.err")"
ip link add "$host_if" type veth peer name "$ns_if" netns "$ns" 2>"$tmp/ip.err" ||
  skip "cannot create a veth pair: $(cat "$tmp/ip.err")"

# A /30 in 10.231.0.0/16 that no interface here uses yet: .1 this machine, .2 the namespace.
host_ip="" ns_ip=""
for _ in $(seq 20); do
  net="10.231.$((RANDOM % 256)).$((4 * (RANDOM % 64)))"
  base=${net%.*} last=${net##*.}
  ip -4 -o addr show | grep -qE "inet $base\\.($last|$((last + 1))|$((last + 2))|$((last + 3)))/" && continue
  host_ip=$base.$((last + 1)) ns_ip=$base.$((last + 2))
  break
done
[ -n "$host_ip" ] || { fail "no free /30 in 10.231.0.0/16"; exit 1; }
if ! { ip addr add "$host_ip/30" dev "$host_if" && ip link set "$host_if" up &&
        ip -n "$ns" addr add "$ns_ip/30" dev "$ns_if" && ip -n "$ns" link set "$ns_if" up; }; then
  fail "the veth pair gets its addresses"; exit 1
fi

start_db
port=$(free_port) || skip "no free port"
# Listening on this machine's end of the veth only: reachable from the namespace and
# from this machine, from nowhere else.
start_copy svc "$port" "$host_ip" || { fail "the service starts on $host_ip"; exit 1; }
wait_for 10 ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$host_ip/$port" 2>/dev/null ||
  { fail "the namespace reaches $host_ip:$port"; exit 1; }

forged=(-H 'X-ssl-client-verify: SUCCESS' -H 'X-ssl-client-s-dn: CN=agent-z,O=quorvane test'
        -H 'X-Forwarded-For: 203.0.113.9')
body='{"destination_ip":"192.0.2.7","jail":"sshd"}'

# caller PLACE METHOD PATH: one request with the forged headers from PLACE (ns: the
# namespace; loopback: this machine from 127.0.0.1); the status in $status.
caller() {
  local where=$1 method=$2 path=$3 run=() args=(-H 'Content-Type: application/json' --data "$body")
  [ "$where" = ns ] && run=(ip netns exec "$ns")
  [ "$where" = loopback ] && args+=(--interface 127.0.0.1)
  [ "$method" = GET ] && args=(--get)
  status=$("${run[@]}" curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "${forged[@]}" "${args[@]}" \
    "http://$host_ip:$port$path" 2>"$tmp/curl.err") || status="curl failed: $(cat "$tmp/curl.err")"
}

# place | method path | status | auth record
cases=(
  "ns|POST /ban-ip|401|$ns_ip: no cert failed cert auth for /ban-ip"
  "ns|GET /changes|401|$ns_ip: no cert failed cert auth for /changes"
  "loopback|POST /ban-ip|201|203.0.113.9: CN=agent-z,O=quorvane test auth success for /ban-ip"
)
for c in "${cases[@]}"; do
  IFS='|' read -r where request want_status want_record <<<"$c"
  mark=$(($(log_length svc) + 1))
  caller "$where" "${request% *}" "${request#* }"
  check "$where, forged headers, $request: status" "$want_status" "$status"
  check "$where, forged headers, $request: auth record" "[INFO auth] $want_record" "$(await_auth_lines svc "$mark")"
  if [ "$where" = ns ]; then
    check "$where, forged headers, $request: nothing registered" 0 "$(sql 'select count(*) from agent')"
  fi
done
finish
