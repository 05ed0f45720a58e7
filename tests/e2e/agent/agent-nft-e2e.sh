#!/usr/bin/env bash
# The nftables backend on a host that really drops traffic: two network namespaces made
# here, joined by a veth pair, "host" (192.0.2.1, running the service and the agent with
# the shipped drop rule) and "peer" (192.0.2.2 and 192.0.2.3). Another agent of the fleet
# bans 192.0.2.2; after one sync cycle on the host, 192.0.2.2 cannot connect to it while
# 192.0.2.3 still can; after the fleet's unban, 192.0.2.2 connects again.
# Exits 77 (skipped) with the reason when something it needs is missing.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${QV_SOURCE_DIR:-$(cd "$here/../../.." && pwd)}
bin=${QV_BINARY_DIR:-$src/build/release}
server=$bin/quorvane-server
agent=$bin/quorvane-agent

# ok / fail / check / skip / finish, need_tools, wait_for
# shellcheck source-path=SCRIPTDIR source=../deploy/lib.sh
. "$here/../deploy/lib.sh"

need_tools ip nft curl psql
for b in "$server" "$agent"; do [ -x "$b" ] || skip "$b is not built"; done
[ "$(id -u)" = 0 ] || skip "network namespaces need root"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-agent-nft-e2e.XXXXXX")
# The cluster this test starts stops when it ends, even when it is killed before its cleanup.
export QV_CLUSTER_OWNER=$$
chmod 755 "$tmp"
host=qv-nft-h$$ peer=qv-nft-p$$
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  ip netns del "$host" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  [ -d "$tmp/pg" ] && "$src/scripts/dev-db" stop "$tmp/pg" >/dev/null 2>&1
  if [ "$failures" != 0 ]; then
    for f in "$tmp"/*.log; do echo "--- $f"; tail -n 30 "$f"; done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$host" 2>"$tmp/ip.err" || skip "cannot create a network namespace: $(cat "$tmp/ip.err")"
ip netns add "$peer" || skip "cannot create a second network namespace"
ip -n "$host" link add eth0 type veth peer name eth0 netns "$peer" || skip "cannot create a veth pair"
ip -n "$host" addr add 192.0.2.1/24 dev eth0
ip -n "$peer" addr add 192.0.2.2/24 dev eth0
ip -n "$peer" addr add 192.0.2.3/24 dev eth0
for ns in "$host" "$peer"; do ip -n "$ns" link set lo up; ip -n "$ns" link set eth0 up; done
ip netns exec "$host" nft list ruleset >/dev/null 2>&1 || skip "nft does not work in a network namespace here"

# The service inside "host", on the database's unix socket (reachable from any namespace).
env_lines=$("$src/scripts/dev-db" start "$tmp/pg" 2>"$tmp/dev-db.log") || skip "no PostgreSQL cluster: $(tail -n 3 "$tmp/dev-db.log")"
pghost=$(sed -n 's/^PGHOST=//p' <<<"$env_lines")
pgport=$(sed -n 's/^PGPORT=//p' <<<"$env_lines")
"$src/scripts/dev-db" createdb "$tmp/pg" qv --schema >"$tmp/schema.log" 2>&1 || { fail "schema applies"; exit 1; }
cat >"$tmp/App.toml" <<CONF
[default.databases.ban_db]
url = "postgresql://postgres@/qv?host=$pghost&port=$pgport"
CONF
ip netns exec "$host" env APP_CONFIG="$tmp/App.toml" APP_PORT=8080 APP_ADDRESS=0.0.0.0 APP_ADMIN_ADDRESS="" "$server" serve >"$tmp/server.log" 2>&1 &
server_pid=$!
up() { ip netns exec "$host" curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/changes; }
wait_for 20 up || skip "the service did not start: $(tail -n 5 "$tmp/server.log")"

# Another agent of the fleet reports; loopback is a trusted proxy, so its headers count.
fleet() {  # fleet PATH BODY: the HTTP status
  ip netns exec "$host" curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H 'X-ssl-client-verify: SUCCESS' \
    -H 'X-ssl-client-s-dn: CN=host-a' -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:8080$1"
}
# From the peer, with a source address: "connected" when the host answered at all.
connects() {
  local code
  code=$(ip netns exec "$peer" curl -s -o /dev/null -w '%{http_code}' --interface "$1" --connect-timeout 2 \
    --max-time 3 http://192.0.2.1:8080/changes)
  if [ "$code" != 000 ]; then echo connected; else echo blocked; fi
}

cat >"$tmp/agent.toml" <<CONF
server_url = "http://127.0.0.1:8080"
insecure_plain_http_subject = "CN=host-b"
state_dir = "$tmp/state"
backend = "nftables"
[nftables]
rules_file = "$src/agent/nftables/quorvane-drop.nft"
CONF
sync_once() { ip netns exec "$host" "$agent" --config "$tmp/agent.toml" sync --once >>"$tmp/sync.log" 2>&1; }

sync_once
check "the host's first cycle succeeds" 0 $?
check "192.0.2.2 connects before any ban" connected "$(connects 192.0.2.2)"

check "the fleet bans 192.0.2.2" 201 "$(fleet /ban-ip '{"destination_ip":"192.0.2.2","jail":"sshd"}')"
sync_once
check "the host applies it" 0 $?
check "192.0.2.2 cannot connect" blocked "$(connects 192.0.2.2)"
check "192.0.2.3 still connects" connected "$(connects 192.0.2.3)"

check "the fleet unbans 192.0.2.2" 200 "$(fleet /unban-ip '{"destination_ip":"192.0.2.2"}')"
sync_once
check "192.0.2.2 connects again" connected "$(connects 192.0.2.2)"

finish
