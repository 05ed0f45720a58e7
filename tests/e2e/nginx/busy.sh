#!/usr/bin/env bash
# The built service behind the shipped nginx site while its database connections are
# scarce (a pool of 2, waiting at most 3 s for one):
#   - callers without a certificate hold connections that announce a ban body and send
#     one byte of it: agents are still served at once;
#   - the pool is taken by agents whose work waits on a table lock: a caller without a
#     certificate still gets its 401, and an agent's malformed body its 400, at once --
#     neither waits for a database connection (which would end in 503);
#   - once the lock is gone, the agents that waited are answered 201.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
need_tools nginx curl openssl ss psql

start_db
make_pki
svc_port=$(free_port) || skip "no free port"
start_copy svc "$svc_port" 127.0.0.1 \
  APP_DATABASES="{ban_db = {url = \"$db_url\", max_connections = 2, connect_timeout = 3}}" ||
  { fail "the service starts"; exit 1; }
start_nginx "127.0.0.1:$svc_port"

declare -a held=()
lock_pid=""
stop_extra() {
  local p
  for p in "${held[@]}" $lock_pid; do kill "$p" 2>/dev/null; done
}
cleanup_extra=stop_extra

# agent_locks CONDITION: the number of locks on the agent table that meet it.
agent_locks() { sql "select count(*) from pg_locks where relation = 'agent'::regclass and $1"; }
lock_held() { [ "$(agent_locks "mode = 'AccessExclusiveLock' and granted")" = 1 ]; }
two_waiting() { [ "$(agent_locks "not granted")" = 2 ]; }
slow_callers_connected() { [ "$(ss -Htn state established "dport = :$nginx_port" | wc -l)" -ge 8 ]; }

ban() { printf '{"destination_ip":"192.0.2.%d","jail":"sshd"}' "$1"; }
# agent CERT BODY: POST /ban-ip with a client certificate; prints "STATUS SECONDS".
agent() {
  curl -sS -o /dev/null -w '%{http_code} %{time_total}' --max-time 20 --cacert "$pki/server-ca.crt" \
    --cert "$pki/agents/$1.crt" --key "$pki/agents/$1.key" \
    -H 'Content-Type: application/json' --data "$2" "$url/ban-ip" 2>/dev/null || echo "curl-failed 0"
}
# within SECONDS "STATUS TIME": the status, and "slow" in its place when it took longer.
within() { awk -v limit="$1" '{ print ($2 + 0 < limit + 0) ? $1 : $1 " slow (" $2 " s)" }' <<<"$2"; }

# --- Eight callers without a certificate hold their bodies back -------------------------
for _ in 1 2 3 4 5 6 7 8; do
  { printf 'POST /ban-ip HTTP/1.1\r\nHost: quorvane.example.org\r\nContent-Type: application/json\r\n'
    printf 'Content-Length: 100\r\n\r\n{'
    sleep 15; } 2>/dev/null | openssl s_client -quiet -connect "127.0.0.1:$nginx_port" >/dev/null 2>&1 &
  held+=($!)
done
wait_for 5 slow_callers_connected || fail "the eight slow callers are connected"
for n in 1 2 3 4; do
  check "agent $n is served while eight callers hold their bodies back" 201 "$(within 3 "$(agent agent-a "$(ban "$n")")")"
done
for p in "${held[@]}"; do kill "$p" 2>/dev/null; done
held=()

# --- The pool is taken by agents waiting on a lock ------------------------------------
# The lock holder starts first and keeps the agent table for 6 s; the two agents that
# follow each hold one of the pool's two connections while they wait.
sql "begin; lock table agent in access exclusive mode; select pg_sleep(6); commit" >/dev/null 2>&1 &
lock_pid=$!
wait_for 5 lock_held || fail "the lock is taken"
agent agent-b "$(ban 10)" >"$tmp/waiting-1" &
waiting_1=$!
agent agent-c "$(ban 11)" >"$tmp/waiting-2" &
waiting_2=$!
wait_for 5 two_waiting || fail "both agents wait on the lock"

mark=$(($(log_length svc) + 1))
status=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' --max-time 20 --cacert "$pki/server-ca.crt" \
  --interface 127.0.0.2 "$url/changes" 2>/dev/null || echo "curl-failed 0")
check "a caller without a certificate gets 401 at once while the pool is taken" 401 "$(within 2 "$status")"
check "its auth record" "[INFO auth] 127.0.0.2: no cert failed cert auth for /changes" "$(await_auth_lines svc "$mark")"
check "an agent's malformed body gets 400 at once while the pool is taken" 400 "$(within 2 "$(agent agent-a '{"jail":')")"

wait "$waiting_1" "$waiting_2"
check "the first waiting agent is answered once the lock is gone" 201 "$(cut -d' ' -f1 "$tmp/waiting-1")"
check "the second waiting agent is answered once the lock is gone" 201 "$(cut -d' ' -f1 "$tmp/waiting-2")"
wait "$lock_pid"
lock_pid=""
check "reports stored: the four agents first, the two that waited" "6" "$(sql "select count(*) from report")"

if grep -E '\[(emerg|alert|crit)\]' "$tmp/nginx/logs/error.log"; then fail "nginx logged errors"; else ok "nginx error log clean"; fi
finish
