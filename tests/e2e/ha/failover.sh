#!/usr/bin/env bash
# The database fails over under load. A pg_auto_failover cluster (scripts/ha-db: a monitor,
# a primary and a synchronous secondary), two copies of the built service on its multi-host
# URL behind the shipped nginx site, and a small fleet (fleet_load: agents reporting bans,
# listing and confirming without pause) through
#   (a) a planned switchover, and then
#   (b) SIGKILL of the primary's postgres and keeper, the secondary promoted.
# Afterwards, on the new primary: every ban answered 201 is there, every confirmation
# answered 201 is recorded (none of its actions is due again), no agent was listed an
# action again after its confirmation was answered 201, and both copies ran throughout.
# Then a waiting listing is woken by a ban that quorvane-admin makes on the same URL
# (the change feed's listening connection and the command line, after the failover).
# Prints the figures: acknowledged writes lost, failed requests by status, the time from
# the kill (and from the switchover) to the first answered report.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../nginx/lib.sh
. "$here/../nginx/lib.sh"
need_tools nginx curl openssl ss psql pg_autoctl
fleet_load=${FLEET_LOAD:-$bin/tests/e2e/ha/fleet_load}
admin=$bin/quorvane-admin
[ -x "$fleet_load" ] || { fail "$fleet_load is not built"; exit 1; }
[ -x "$admin" ] || { fail "$admin is not built"; exit 1; }
agents=agent-a,agent-b,agent-c,agent-d

ha=$tmp/ha
fleet_pid=""
stop_ha() {
  if [ -n "$fleet_pid" ]; then kill -TERM "$fleet_pid" 2>/dev/null; wait "$fleet_pid" 2>/dev/null; fi
  if [ "$failures" != 0 ]; then
    local f
    for f in "$ha"/*.log; do [ -s "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }; done
  fi
  "$src/scripts/ha-db" stop "$ha" >/dev/null 2>&1
}
cleanup_extra=stop_ha
now_ms() { date +%s%3N; }

"$src/scripts/ha-db" start "$ha" >"$tmp/ha-start.log" 2>&1 ||
  { fail "scripts/ha-db start: $(tail -n 5 "$tmp/ha-start.log")"; exit 1; }
db_url=$("$src/scripts/ha-db" url "$ha")
sql() { psql -X -q -tA -v ON_ERROR_STOP=1 -d "$db_url" -c "$1"; }
echo "database: $db_url"

make_pki
bash "$src/scripts/pki" agent "$pki" agent-d >>"$tmp/pki.log" 2>&1 || { fail "scripts/pki agent"; exit 1; }
port_a=$(free_port) || skip "no free port"
start_copy a "$port_a" 127.0.0.1 || { fail "copy A starts"; exit 1; }
port_b=$(free_port) || skip "no free port"
start_copy b "$port_b" 127.0.0.1 || { fail "copy B starts"; exit 1; }
pid_a=${copy_pid[a]} pid_b=${copy_pid[b]}
NGINX_WORKERS=2 start_nginx "127.0.0.1:$port_a" "127.0.0.1:$port_b"

out=$tmp/requests
"$fleet_load" --url "$url" --ca "$pki/server-ca.crt" --certs "$pki/agents" --agents "$agents" \
  --out "$out" --stop "$tmp/stop" --seconds 200 --max-rounds 20000 2>"$tmp/fleet.err" &
fleet_pid=$!
answered() { [ -f "$out" ] && wc -l <"$out" || echo 0; }
# wait_answered N: until N more requests have been answered than at the call.
answered_at_least() { [ "$(answered)" -ge "$1" ]; }
wait_answered() { wait_for 90 answered_at_least "$(($(answered) + $1))"; }
# first_ban_after MS: the end of the first ban answered 201 that was sent at or after MS.
first_ban_after() { awk -v t="$1" '$4 == "ban" && $5 == 201 && $1 >= t { print $2; exit }' "$out"; }
ban_after() { [ -n "$(first_ban_after "$1")" ]; }

wait_answered 100 || fail "the fleet runs"

# (a) A planned switchover.
switch_at=$(now_ms)
"$src/scripts/ha-db" switchover "$ha" >"$tmp/switchover.log" 2>&1 ||
  fail "the switchover: $(tail -n 5 "$tmp/switchover.log")"
switched_at=$(now_ms)
wait_for 60 ban_after "$switched_at" || fail "reports are answered 201 after the switchover"
"$src/scripts/ha-db" wait "$ha" 120 >"$tmp/wait.log" 2>&1 || fail "the old primary follows: $(cat "$tmp/wait.log")"
wait_answered 100 || fail "the fleet goes on after the switchover"

# (b) The primary killed.
killed_port=$("$src/scripts/ha-db" primary "$ha")
"$src/scripts/ha-db" failover "$ha" >"$tmp/failover.log" 2>&1 || { fail "the kill: $(cat "$tmp/failover.log")"; exit 1; }
kill_at=$(awk '{ print $2 }' "$tmp/failover.log")
wait_for 90 ban_after "$kill_at" || fail "reports are answered 201 after the kill"
wait_answered 100 || fail "the fleet goes on after the failover"
touch "$tmp/stop"
wait "$fleet_pid"; fleet_status=$?; fleet_pid=""
check "the fleet ends by itself" 0 "$fleet_status"
check "the fleet wrote no error" "" "$(head -n 5 "$tmp/fleet.err")"
new_port=$("$src/scripts/ha-db" primary "$ha")
check "the primary moved away from the killed node (port $killed_port)" yes \
  "$([ -n "$new_port" ] && [ "$new_port" != "$killed_port" ] && echo yes)"

# The figures: requests by kind and status, in each window and in all.
# window FROM TO: the requests answered otherwise than 200/201 that ended in [FROM, TO).
failed_in() {
  awk -v a="$1" -v b="$2" '$2 >= a && $2 < b && $4 != "again" && $5 != 200 && $5 != 201 { print $4 " " $5 }' "$out" |
    sort | uniq -c | awk '{ printf "%s%s %s x%s", sep, $2, $3, $1; sep = ", " }'
}
end_ms=$(now_ms)
# longest_gap FROM TO: the longest time in [FROM, TO) in which no report was answered 201.
longest_gap() {
  awk -v a="$1" -v b="$2" '$4 == "ban" && $5 == 201 && $2 >= a && $2 < b { print $2 }' "$out" | sort -n |
    awk -v a="$1" -v b="$2" 'BEGIN { last = a } { if ($1 - last > gap) gap = $1 - last; last = $1 }
      END { if (b - last > gap) gap = b - last; print gap + 0 }'
}
echo "requests: $(awk '$4 != "again"' "$out" | wc -l); by kind and status: $(awk '$4 != "again" { print $4 " " $5 }' "$out" | sort | uniq -c | awk '{ printf "%s%s %s x%s", sep, $2, $3, $1; sep = ", " }')"
echo "switchover: took $((switched_at - switch_at)) ms; longest time without a report answered 201: $(longest_gap "$switch_at" "$switched_at") ms; failed meanwhile: $(failed_in "$switch_at" "$kill_at")"
kill_to_2xx=$(($(first_ban_after "$kill_at") - kill_at))
echo "kill: first report sent after the kill answered 201 $kill_to_2xx ms after it; longest time without one answered 201: $(longest_gap "$kill_at" "$end_ms") ms; failed: $(failed_in "$kill_at" "$end_ms")"
echo "the copies' errors: $(cat "$tmp"/copy-*.log | grep -E ' (ERROR|WARN) ' | sed -E 's/^\[[^]]*\] //; s/[0-9]+/N/g' | cut -c1-260 | sort | uniq -c | sort -rn | head -n 8)"
check "every failed request got 500, 502 or 503 (no answer: 0; others would be wrong)" "" \
  "$(awk '$4 != "again" && $5 != 200 && $5 != 201 && $5 != 500 && $5 != 502 && $5 != 503 { print }' "$out" | head -n 5)"
check "no request failed outside the switchover and the failover" "" \
  "$(awk -v a="$switch_at" '$2 < a && $5 != 200 && $5 != 201 { print }' "$out" | head -n 5)"

# Ground truth on the new primary.
awk '$4 == "ban" && $5 == 201 { print $6 }' "$out" | sort -u >"$tmp/acknowledged"
sql "select host(network) from ban where network << '10.0.0.0/8' and unban_id is null" | sort -u >"$tmp/banned"
lost=$(comm -23 "$tmp/acknowledged" "$tmp/banned" | wc -l)
echo "acknowledged reports: $(wc -l <"$tmp/acknowledged"); lost: $lost"
check "every ban answered 201 is active on the new primary" "" "$(comm -23 "$tmp/acknowledged" "$tmp/banned" | head -n 5)"
# A confirmation answered 201 is recorded when none of its actions is due for the agent.
awk '$4 == "confirm" && $5 == 201 { n = split($6, ids, ","); for (i = 1; i <= n; i++) print $3 " " ids[i] }' "$out" |
  sort -u >"$tmp/confirmed"
# (the subject "CN=agent-a,O=..." names agent-a)
sql "select split_part(split_part(g.subject_dn, ',', 1), '=', 2) || ' ' || p.id
       from agent g, pending_actions(array(select id from agent)) p where p.agent_id = g.id" | sort -u >"$tmp/due"
check "the agents' names, as compared here, are the fleet's" "$agents" \
  "$(sql "select string_agg(split_part(split_part(subject_dn, ',', 1), '=', 2), ',' order by subject_dn) from agent")"
unrecorded=$(comm -12 "$tmp/confirmed" "$tmp/due" | wc -l)
echo "confirmed actions: $(wc -l <"$tmp/confirmed"); due again: $unrecorded"
check "every confirmation answered 201 is recorded on the new primary" "" "$(comm -12 "$tmp/confirmed" "$tmp/due" | head -n 5)"
echo "acknowledged writes lost: $((lost + unrecorded))"
check "no action was listed again after its confirmation was answered 201" "" \
  "$(awk '$4 == "again"' "$out" | head -n 5)"
check "the agents confirmed actions in every phase" yes "$(
  awk -v a="$switch_at" -v b="$kill_at" '$4 == "confirm" && $5 == 201 { p = ($1 < a) ? 0 : ($1 < b) ? 1 : 2; seen[p] = 1 }
    END { if (seen[0] && seen[1] && seen[2]) print "yes" }' "$out")"

# Both copies ran throughout: the same processes, started once.
check "both copies still run" yes "$(kill -0 "$pid_a" 2>/dev/null && kill -0 "$pid_b" 2>/dev/null && echo yes)"
check "each copy started once" "1 1" \
  "$(grep -c 'listening on http://' "$tmp/copy-a.log") $(grep -c 'listening on http://' "$tmp/copy-b.log")"
check "the copies wrote only log records" "" \
  "$(cat "$tmp"/copy-*.log | grep -vE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [A-Z]+ [^]]+\] ' | head -n 5)"

# After the failover: agent-a, up to date, waits for its next action; quorvane-admin bans
# an address on the multi-host URL; the waiting listing brings it.
agent_curl() {  # agent_curl ARGS...: curl as agent-a through nginx
  curl -s --cacert "$pki/server-ca.crt" --cert "$pki/agents/agent-a.crt" --key "$pki/agents/agent-a.key" "$@"
}
ids=$(agent_curl "$url/changes" | grep -oE '"id":[0-9]+' | cut -d: -f2 | paste -sd,)
if [ -n "$ids" ]; then
  check "agent-a confirms what it was due" 201 \
    "$(agent_curl -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d "{\"ids\":[$ids]}" "$url/confirm-action")"
fi
asked() { cat "$tmp"/copy-*.log | grep -c 'CN=agent-a,.* auth success for /changes$'; }
asked_before=$(asked)
agent_curl -H 'Prefer: wait=50' -w '\n%{http_code} %{time_total}\n' "$url/changes" >"$tmp/waited" &
waiter=$!
asked_more() { [ "$(asked)" -gt "$asked_before" ]; }
wait_for 20 asked_more || fail "the waiting listing reaches a copy"
sleep 1  # past its first listing, into its wait
APP_DATABASES="" "$admin" --database-url "$db_url" ban 192.0.2.77 --jail sshd --for 1h >"$tmp/admin.out" 2>&1
check "quorvane-admin bans on the multi-host URL" "0" "$?"
wait "$waiter"
echo "waiting listing: $(tr '\n' ' ' <"$tmp/waited")"
check "the waiting listing brings the admin's ban" yes "$(grep -q '"ip":"192.0.2.77"' "$tmp/waited" && echo yes)"
check "it was woken, not ended by its wait" yes \
  "$(awk 'END { if ($1 == 200 && $2 < 30) print "yes" }' "$tmp/waited")"

echo "figure: acknowledged writes lost $((lost + unrecorded)); kill to first 2xx report $kill_to_2xx ms"
finish
