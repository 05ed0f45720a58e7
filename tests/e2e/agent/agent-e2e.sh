#!/usr/bin/env bash
# Two hosts with real fail2ban servers and quorvane-agent, the real service behind the
# shipped nginx site with real certificates, on a throwaway PostgreSQL cluster:
#   - a ban on host A reaches host B's jail, and so does its unban;
#   - what B applies for the fleet, and B's own end of such a ban, never come back;
#   - with the service stopped, A's reports queue, fail2ban is not held up, and after
#     the service returns they all arrive, in order.
# Exits 77 (skipped) with the reason when a tool is missing or the service cannot start.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${QV_SOURCE_DIR:-$(cd "$here/../../.." && pwd)}
bin=${QV_BINARY_DIR:-$src/build/release}
server=$bin/quorvane-server
agent=$bin/quorvane-agent

# ok / fail / check / skip / finish, need_tools, free_port, wait_for, start_nginx
# shellcheck source-path=SCRIPTDIR source=../deploy/lib.sh
. "$here/../deploy/lib.sh"

need_tools fail2ban-server fail2ban-client nginx openssl ss psql
for b in "$server" "$agent"; do [ -x "$b" ] || skip "$b is not built"; done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-agent-e2e.XXXXXX")
# The cluster this test starts stops when it ends, even when it is killed before its cleanup.
export QV_CLUSTER_OWNER=$$
chmod 755 "$tmp"  # the cluster runs as user postgres when we are root
server_pid="" nginx_pid="" a_f2b_pid="" b_f2b_pid=""

stop_f2b() {  # stop_f2b HOST PID
  [ -n "$2" ] || return 0
  fail2ban-client -s "$tmp/$1/f2b.sock" stop >/dev/null 2>&1
  for _ in $(seq 50); do kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$2" 2>/dev/null
  wait "$2" 2>/dev/null
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
cleanup() {
  if [ -n "${b_sync_pid:-}" ]; then kill -TERM "$b_sync_pid" 2>/dev/null; wait "$b_sync_pid" 2>/dev/null; fi
  stop_f2b a "$a_f2b_pid"
  stop_f2b b "$b_f2b_pid"
  stop_server
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  [ -d "$tmp/pg" ] && "$src/scripts/dev-db" stop "$tmp/pg" >/dev/null 2>&1
  if [ "$failures" != 0 ]; then
    for f in "$tmp"/server*.log "$tmp"/a/fail2ban.log "$tmp"/b/fail2ban.log "$tmp"/*/sync*.log; do
      [ -f "$f" ] || continue
      echo "--- $f"; grep -v ' DEBUG \+Set \| DEBUG \+\(Starting\|Ending\) ' "$f" | tail -n 40
    done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- database ----------------------------------------------------------------------------
env_lines=$("$src/scripts/dev-db" start "$tmp/pg" 2>"$tmp/dev-db.err") ||
  skip "no PostgreSQL cluster could be started: $(tail -n 3 "$tmp/dev-db.err")"
pghost=$(sed -n 's/^PGHOST=//p' <<<"$env_lines")
pgport=$(sed -n 's/^PGPORT=//p' <<<"$env_lines")
"$src/scripts/dev-db" createdb "$tmp/pg" qv --schema >"$tmp/schema.log" 2>&1 ||
  { fail "schema applies"; cat "$tmp/schema.log"; exit 1; }
sql() { PGHOST=$pghost PGPORT=$pgport PGUSER=postgres psql -X -q -tA -d qv -c "$1"; }
# Every report the service recorded, in the order it recorded them: "host kind address jail".
reports() {
  sql "select split_part(a.subject_dn, ',', 1) || ' ' || r.kind || ' ' || host(r.network) || ' ' || coalesce(r.jail, '-')
         from report r join agent a on a.id = r.agent_id order by r.id" | sed 's/^CN=//'
}
reports_of() { reports | grep -c "^$1 " ; }
# The reporter's limit for delivering a report before it queues it. Generous, so that a
# loaded machine does not turn a delivery into a queued report; the outage below is
# answered at once by nginx and does not wait for it.
report_timeout=10

# --- the service ---------------------------------------------------------------------------
cat >"$tmp/App.toml" <<EOF
[default.databases.ban_db]
url = "postgresql://postgres@/qv?host=$pghost&port=$pgport"
EOF
svc_port=$(free_port) || skip "no free port"
start_server() {
  APP_CONFIG="$tmp/App.toml" APP_PORT=$svc_port APP_ADDRESS=127.0.0.1 APP_ADMIN_ADDRESS=127.0.0.1:0 "$server" serve >>"$tmp/server.log" 2>&1 &
  server_pid=$!
  wait_for 20 listening "$svc_port"
}
start_server || skip "the service did not start listening: $(tail -n 5 "$tmp/server.log")"
probe=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 5 -d '{}' "http://127.0.0.1:$svc_port/ban-ip" 2>/dev/null)
case "$probe" in
  401 | 422) ;;
  *) skip "the service does not serve POST /ban-ip yet (answer '$probe')" ;;
esac

# --- certificates and nginx (the shipped site) -------------------------------------------
pki="$tmp/pki"
bash "$src/scripts/pki" init "$pki" host-a host-b >"$tmp/pki.log" 2>&1 || { fail "scripts/pki init"; cat "$tmp/pki.log"; exit 1; }
start_nginx "127.0.0.1:$svc_port"

# --- two hosts: fail2ban with the dummy action and the quorvane action, and an agent -----
# host NAME WEB_BANTIME: fail2ban and agent configuration in $tmp/NAME; certificate host-NAME.
host() {
  local h=$1 web_bantime=$2 d="$tmp/$1"
  mkdir -p "$d/conf/action.d" "$d/conf/filter.d"
  cp /etc/fail2ban/action.d/dummy.conf "$d/conf/action.d/" 2>/dev/null ||
    skip "fail2ban's dummy action (/etc/fail2ban/action.d/dummy.conf) is missing"
  cp "$src/agent/fail2ban/action.d/quorvane.conf" "$d/conf/action.d/"
  # Runs after the other actions of a ban or unban (a jail runs them one after the other,
  # in the order listed): its line says that the report action for it has finished.
  cat >"$d/conf/action.d/e2e-done.conf" <<'CONF'
[Definition]
actionban = printf '%%s\n' "ban <name> <ip>" >> <target>
actionunban = printf '%%s\n' "unban <name> <ip>" >> <target>
CONF
  cat >"$d/conf/fail2ban.conf" <<CONF
[Definition]
loglevel = DEBUG
logtarget = $d/fail2ban.log
socket = $d/f2b.sock
pidfile = $d/f2b.pid
dbfile = :memory:
CONF
  cat >"$d/conf/filter.d/e2e-auth.conf" <<'CONF'
[Definition]
failregex = ^authentication failure from <HOST>$
datepattern = {NONE}
CONF
  : >"$d/auth.log"
  : >"$d/web.log"
  cat >"$d/conf/jail.conf" <<CONF
[DEFAULT]
backend = polling
maxretry = 1
findtime = 600
bantime = 600
action = dummy[target="$d/banned.txt"]
         quorvane[agent="$agent", agent_config="$d/agent.toml", state_dir="$d/state"]
         e2e-done[target="$d/done.txt"]

[sshd]
enabled = true
filter = e2e-auth
logpath = $d/auth.log

[web-auth]
enabled = true
filter = e2e-auth
logpath = $d/web.log
bantime = $web_bantime
CONF
  local client="\"fail2ban-client\", \"-s\", \"$d/f2b.sock\", \"set\", \"{jail}\""
  cat >"$d/agent.toml" <<CONF
server_url = "https://127.0.0.1:$nginx_port"
client_cert = "$pki/agents/host-$h.crt"
client_key = "$pki/agents/host-$h.key"
ca_file = "$pki/server-ca.crt"
state_dir = "$d/state"
interval = 1
max_backoff = 2
connect_timeout = 2
request_timeout = 5
report_timeout = $report_timeout
apply_timeout = 20
ban_command = [$client, "banip", "{ips}"]
unban_command = [$client, "unbanip", "{ips}"]
CONF
  fail2ban-client -c "$d/conf" -x -f start >"$d/f2b.out" 2>&1 &
  if [ "$h" = a ]; then a_f2b_pid=$!; else b_f2b_pid=$!; fi
  wait_for 20 f2b "$h" ping ||
    skip "fail2ban-server cannot start here: $(tail -n 5 "$d/f2b.out" "$d/fail2ban.log" 2>/dev/null)"
}
# acted HOST "ban|unban JAIL ADDRESS": the host's jail has run every action for it, the
# report action included (a jail lists a ban, and drops an unbanned address, before its
# actions run).
acted() { grep -qxF "$2" "$tmp/$1/done.txt" 2>/dev/null; }
# recorded "host kind address jail": the service has recorded that report.
recorded() { reports | grep -qxF "$1"; }
f2b() { local h=$1; shift; fail2ban-client -s "$tmp/$h/f2b.sock" "$@" >/dev/null 2>&1; }
banned() {  # banned HOST JAIL: the jail's banned addresses, sorted, space-separated
  fail2ban-client -s "$tmp/$1/f2b.sock" get "$2" banip 2>/dev/null | tr ' \t' '\n\n' | grep -v '^$' | sort |
    tr '\n' ' ' | sed 's/ $//'
}
queued() { find "$tmp/$1/state/queue" -maxdepth 1 -name '*.report' 2>/dev/null | wc -l; }
marks() { find "$tmp/$1/state/marks" -maxdepth 1 -type f -name '*@*' 2>/dev/null | wc -l; }
# Actions the host's sync program applied so far, from its cycle summaries.
applied_count() {
  sed -n 's/.*cycle: [0-9]* listed, \([0-9]*\) applied.*/\1/p' "$tmp/$1/sync.log" 2>/dev/null | awk '{n += $1} END {print n + 0}'
}
sync_once() {  # sync_once HOST: one cycle of the sync program; its exit status
  echo "--- sync $(date +%T)" >>"$tmp/$1/sync.log"
  "$agent" --config "$tmp/$1/agent.toml" sync --once >>"$tmp/$1/sync.log" 2>&1
}
timed() {  # timed COMMAND...: runs it and sets $took to its wall time in ms
  local t0 t1 rc
  t0=$(date +%s%N)
  "$@"
  rc=$?
  t1=$(date +%s%N)
  took=$(((t1 - t0) / 1000000))
  return $rc
}
joined() { tr '\n' '|' | sed 's/|$//'; }

# B's web-auth bantime is short (its end is waited for twice below) but long enough that
# the fleet's ban of it is still active when the other host syncs on a loaded machine
# (section 6 lengthens it by what a ban's way from one host to the other took in section 3).
b_web_bantime=20
host a 600
host b $b_web_bantime

# --- 1. A host's own bans reach the other host --------------------------------------------
f2b a set sshd banip 192.0.2.10
echo "authentication failure from 192.0.2.11" >>"$tmp/a/auth.log"
a_has_both() { [ "$(banned a sshd)" = "192.0.2.10 192.0.2.11" ] && acted a "ban sshd 192.0.2.11"; }
wait_for 30 a_has_both
check "A bans two addresses (by hand, and from its log)" "192.0.2.10 192.0.2.11" "$(banned a sshd)"
check "A's reports were delivered at once" 0 "$(queued a)"
check "the service recorded both, with the jail" "host-a ban 192.0.2.10 sshd|host-a ban 192.0.2.11 sshd" \
  "$(reports | joined)"
check "each ban ends at fail2ban's <time> + <bantime>" "t" \
  "$(sql "select bool_and(abs(extract(epoch from expires_at - opened_at) - 600) < 5) from ban where jail = 'sshd'")"

sync_once b
check "B's sync cycle succeeds" 0 $?
check "B's jail has A's bans" "192.0.2.10 192.0.2.11" "$(banned b sshd)"
check "B applied both with one banip" 1 "$(grep -c 'applied 2 actions in one run: ban 192.0.2.1[01], 192.0.2.1[01] in jail sshd' "$tmp/b/sync.log")"
check "B's blocking action ran for them" "+192.0.2.10|+192.0.2.11" "$(grep -E '^\+' "$tmp/b/banned.txt" | sort | joined)"
check "B reported nothing back" 0 "$(reports_of host-b)"
if grep -q "Failed to execute ban jail 'sshd' action 'quorvane'" "$tmp/b/fail2ban.log"; then
  fail "B's report action failed for the fleet's bans"
else
  ok "B's report action ran for the fleet's bans and recognised them"
fi
sync_once b
check "the next cycle applies nothing again" 2 "$(applied_count b)"

# --- 2. An unban travels the same way -----------------------------------------------------
f2b a set sshd unbanip 192.0.2.10
check "A's unban was delivered" "host-a unban 192.0.2.10 -" "$(reports | tail -n 1)"
sync_once b
check "B's jail lost the address" "192.0.2.11" "$(banned b sshd)"
check "B still reported nothing" 0 "$(reports_of host-b)"

# --- 3. B's own end of a fleet ban (web-auth's bantime is short on B) is not reported -----
t0=$(date +%s%N)
f2b a set web-auth banip 198.51.100.7
wait_for 20 recorded "host-a ban 198.51.100.7 web-auth"
sync_once b
check "B applied the web-auth ban" "198.51.100.7" "$(banned b web-auth)"
way_s=$((($(date +%s%N) - t0 + 999999999) / 1000000000))  # A's ban until B applied it, whole seconds
b_web_ended() { [ -z "$(banned b web-auth)" ] && acted b "unban web-auth 198.51.100.7"; }
wait_for $((b_web_bantime + 40)) b_web_ended
check "B's fail2ban lifted it at the end of its bantime" "" "$(banned b web-auth)"
check "B did not report that unban" 0 "$(reports_of host-b)"
check "the fleet's ban is still active" 1 \
  "$(sql "select count(*) from ban where host(network) = '198.51.100.7' and unban_id is null")"
sync_once a
check "A still has it" "198.51.100.7" "$(banned a web-auth)"

# --- 4. The service is down: A's reports queue, fail2ban is not held up ------------------
stop_server
before=$(reports | wc -l)
timed f2b a set sshd banip 192.0.2.20; t1=$took
timed f2b a set sshd banip 192.0.2.21; t2=$took
timed f2b a set sshd unbanip 192.0.2.20; t3=$took
echo "     with the service down, fail2ban's ban, ban, unban took $t1, $t2, $t3 ms (reporter limit ${report_timeout} s)"
if [ "$t1" -lt 15000 ] && [ "$t2" -lt 15000 ] && [ "$t3" -lt 15000 ]; then ok "fail2ban was not held up"
else fail "fail2ban was held up: $t1, $t2, $t3 ms"; fi
check "A's three reports are queued" 3 "$(queued a)"
sync_once a
check "A's sync cycle fails while the service is down" 1 $?
check "and the queue stays" 3 "$(queued a)"

start_server || { fail "the service restarts"; exit 1; }
sync_once a
check "A's sync cycle succeeds once the service is back" 0 $?
check "A's queue is empty" 0 "$(queued a)"
check "the three reports arrived, in order" \
  "host-a ban 192.0.2.20 sshd|host-a ban 192.0.2.21 sshd|host-a unban 192.0.2.20 -" \
  "$(reports | tail -n +$((before + 1)) | joined)"
sync_once b
check "B's jail ends as A decided" "192.0.2.11 192.0.2.21" "$(banned b sshd)"

# --- 5. No echo anywhere ----------------------------------------------------------------
sync_once a
sync_once b
check "B never reported anything" 0 "$(reports_of host-b)"
# A's own unbans come back to it (the service cannot know which of its jails are clear):
# its jail no longer held them, and fail2ban takes that as done.
check "A applied no ban (nobody else decided one)" 0 \
  "$(grep -cE 'applied (action [0-9]+: ban |[0-9]+ actions in one run: ban )' "$tmp/a/sync.log")"
check "A applied two actions: the unbans of its own two unbans" 2 "$(applied_count a)"
check "A holds no marks" 0 "$(marks a)"
check "B's marks: the fleet bans it still holds" 2 "$(marks b)"
check "nothing waits in B's queue" 0 "$(queued b)"

# --- 6. A host's own bantime ending lifts nothing in the fleet ----------------------------
# B's web-auth ban is short, A's sshd ban of the same address lasts 600 s. When B's ends, B
# does not report it; the fleet's web-auth ban ends by its own expiry, the sshd ban stays.
x=203.0.113.50
# From B's ban until A syncs, two reports and a sync run: twice the way a ban took in
# section 3 on top of the short bantime, so that a slow machine does not end it before A syncs.
x_bantime=$((b_web_bantime + 2 * way_s))
f2b b set web-auth bantime $x_bantime || fail "B's web-auth bantime is set to $x_bantime s"
f2b b set web-auth banip $x
f2b a set sshd banip $x
both_recorded() { recorded "host-b ban $x web-auth" && recorded "host-a ban $x sshd"; }
wait_for 20 both_recorded
check "both hosts' bans of the address are recorded before A syncs" "host-a ban $x sshd|host-b ban $x web-auth" \
  "$(reports | grep " $x " | sort | joined)"
sync_once a
sync_once b
check "A holds B's web-auth ban and its own sshd ban" "$x|$x" "$(banned a web-auth | tr ' ' '\n' | grep -x $x)|$(banned a sshd | tr ' ' '\n' | grep -x $x)"
b_web_without_x() { ! banned b web-auth | tr ' ' '\n' | grep -qx $x && acted b "unban web-auth $x"; }
wait_for $((x_bantime + 40)) b_web_without_x
check "B's fail2ban ended its ${x_bantime} s ban" "" "$(banned b web-auth | tr ' ' '\n' | grep -x $x)"
check "B reported its ban and not its end" "host-b ban $x web-auth" "$(reports | grep "^host-b .* $x " | joined)"
web_expired() { [ "$(sql "select count(*) from ban where host(network) = '$x' and jail = 'web-auth' and expires_at <= now()")" = 1 ]; }
wait_for 20 web_expired
"$server" -c "$tmp/App.toml" expired-cron >>"$tmp/server.log" 2>&1
check "the sweep lifted the web-auth ban" 0 $?
check "the fleet's sshd ban of the address is still active" "sshd" \
  "$(sql "select string_agg(jail, ',') from ban where host(network) = '$x' and unban_id is null")"
sync_once a
check "A's sync cycle succeeds" 0 $?
sync_once b
check "B's sync cycle succeeds (an unban of what its jail no longer holds counts as applied)" 0 $?
check "A's web-auth jail lost the address" "" "$(banned a web-auth | tr ' ' '\n' | grep -x $x)"
check "A's sshd jail keeps it" "$x" "$(banned a sshd | tr ' ' '\n' | grep -x $x)"
check "B's sshd jail has it (applied for the fleet)" "$x" "$(banned b sshd | tr ' ' '\n' | grep -x $x)"
before_b=$(applied_count b)
sync_once b
check "nothing is left for B" "$before_b" "$(applied_count b)"

# --- 7. The host that unbans receives the unbans of its other jails -----------------------
# A bans y in web-auth, B in sshd; A applies B's sshd ban. A unbans y by hand in web-auth:
# the report lifts y in every jail, and A must clear its sshd jail too.
y=203.0.113.60
f2b a set web-auth banip $y
f2b b set sshd banip $y
wait_for 20 recorded "host-b ban $y sshd"
sync_once a
check "A applied B's sshd ban" "$y" "$(banned a sshd | tr ' ' '\n' | grep -x $y)"
f2b a set web-auth unbanip $y
check "A's unban by hand was reported" "host-a unban $y -" "$(reports | tail -n 1)"
check "it lifted both bans" 0 "$(sql "select count(*) from ban where host(network) = '$y' and unban_id is null")"
sync_once a
check "A's sync cycle succeeds" 0 $?
check "A's sshd jail lost the address" "" "$(banned a sshd | tr ' ' '\n' | grep -x $y)"
sync_once b
check "B's sshd jail lost it too" "" "$(banned b sshd | tr ' ' '\n' | grep -x $y)"
check "neither host reported an echo" "host-a ban $y web-auth|host-b ban $y sshd|host-a unban $y -" \
  "$(reports | grep " $y " | joined)"

# --- 8. The sync program on the waiting feed: a ban reaches the other host at once -------
# B's sync program runs as it does in production (interval 20 s, which is also its wait),
# and stamps the time it starts applying. A bans an address: from the ban's transaction
# (its start, so a little before its commit) until B runs its ban command must take less
# than a second, and B must not have waited out its 20 s.
cat >"$tmp/stamp" <<'STAMP'
#!/bin/sh
f=$1; shift
date +%s%N >>"$f"
exec "$@"
STAMP
chmod +x "$tmp/stamp"
sed -e 's/^interval = .*/interval = 20/' \
    -e "s|^ban_command = \[|ban_command = [\"$tmp/stamp\", \"$tmp/b/applied-at\", |" \
    "$tmp/b/agent.toml" >"$tmp/b/agent-wait.toml"
"$agent" --config "$tmp/b/agent-wait.toml" sync >>"$tmp/b/sync-wait.log" 2>&1 &
b_sync_pid=$!
b_started() { grep -q 'syncing with' "$tmp/b/sync-wait.log"; }
wait_for 10 b_started
sleep 1  # its first cycle is done (nothing was due): it waits now
z=192.0.2.77
f2b a set sshd banip $z
has_stamp() { [ -s "$tmp/b/applied-at" ]; }
if wait_for 10 has_stamp; then
  applied_ms=$(($(head -n 1 "$tmp/b/applied-at") / 1000000))
  opened_ms=$(sql "select (extract(epoch from opened_at) * 1000)::bigint from ban where host(network) = '$z' and jail = 'sshd'")
  took=$((applied_ms - opened_ms))
  echo "B started applying A's ban ${took} ms after its transaction began"
  check "B applies A's ban within a second of its commit" 1 "$([ "$took" -ge 0 ] && [ "$took" -lt 1000 ] && echo 1 || echo 0)"
else
  fail "B's waiting sync program never applied A's ban"
fi
b_in_jail() { banned b sshd | tr ' ' '\n' | grep -qx $z; }
wait_for 10 b_in_jail
check "B's jail has it" $z "$(banned b sshd | tr ' ' '\n' | grep -x $z)"
# A stop while it waits: the sync program ends at once, not after its wait.
timed_stop() { kill -TERM "$b_sync_pid"; wait "$b_sync_pid"; }
timed timed_stop
check "B's sync program stops within 3 s while waiting (took ${took} ms)" 1 "$([ "$took" -lt 3000 ] && echo 1 || echo 0)"
b_sync_pid=""

finish
