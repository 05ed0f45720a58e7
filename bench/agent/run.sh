#!/usr/bin/env bash
# A newcomer host joins a fleet with 100,000 active bans: one `quorvane-agent sync --once`
# against the real service, from start to every ban applied and confirmed, for
#   (a) the command backend, fail2ban, one fail2ban-client call per action (sampled on the
#       first SAMPLE_A actions and extrapolated),
#   (b) the command backend, fail2ban, batched ({ips}, apply_batch 500) (sampled on the
#       first SAMPLE_B actions and extrapolated when SAMPLE_B < BANS),
#   (c) the nftables backend (the whole list, in a network namespace of its own),
# printed side by side with the machine's CPU time over each run (service, PostgreSQL,
# fail2ban and the agent together) and fail2ban-server's own.
# The jails run fail2ban's dummy action and, as deployed, the quorvane report action
# (REPORT_ACTION=0 leaves it out: fail2ban runs every action once per address, so the
# report action is a large part of what batching cannot remove).
# Goals: (c) <= 10 s; (b) at least 20x faster than (a).
#
#   bench/agent/run.sh   env: BANS (100000), SAMPLE_A (1000), SAMPLE_B (BANS), REPORT_ACTION (1)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QV_BINARY_DIR:-$top/build/release}
BANS=${BANS:-100000}
SAMPLE_A=${SAMPLE_A:-1000}
SAMPLE_B=${SAMPLE_B:-$BANS}
REPORT_ACTION=${REPORT_ACTION:-1}
[ "$(id -u)" = 0 ] || { echo "needs root (network namespace, nftables)" >&2; exit 1; }

dir=$(mktemp -d /tmp/qv-bench-agent-XXXXXX)
chmod 755 "$dir"
ns=qv-bench-agent-$$
server_pid="" f2b_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$f2b_pid" ] && { fail2ban-client -s "$dir/f2b/f2b.sock" stop >/dev/null 2>&1; wait "$f2b_pid" 2>/dev/null; }
  ip netns del "$ns" 2>/dev/null || true
  "$top/scripts/dev-db" stop "$dir/pg" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
wait_for() { local end=$((SECONDS + $1)); shift; until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.2; done; }

# --- the service with BANS active bans, loaded through the schema's routines -------------
eval "$("$top/scripts/dev-db" start "$dir/pg" -c shared_buffers=256MB | grep '^PG')"
export PGHOST PGPORT PGUSER
"$top/scripts/dev-db" createdb "$dir/pg" qv --schema >/dev/null
echo "loading $BANS active bans through create_ban ..."
psql -X -q -v ON_ERROR_STOP=1 -d qv -v n="$BANS" <<'SQL'
select create_or_update_agent('CN=reporter', '198.51.100.1', now(), 1, 0, 0) as aid \gset
select count(*) from generate_series(0, :n - 1) g,
  lateral create_ban(('172.16.0.0'::inet + g), (array['sshd', 'web'])[1 + g % 2], now(),
                     case when g % 3 = 0 then now() + interval '30 days' end, :aid, '198.51.100.1', null);
SQL
cat >"$dir/App.toml" <<CONF
[default.databases.ban_db]
url = "postgresql://postgres@/qv?host=$PGHOST&port=$PGPORT"
CONF
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" env APP_CONFIG="$dir/App.toml" APP_PORT=8080 APP_ADDRESS=127.0.0.1 APP_ADMIN_ADDRESS="" "$bin/quorvane-server" serve \
  >"$dir/server.log" 2>&1 &
server_pid=$!
up() { ip netns exec "$ns" curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/changes; }
wait_for 30 up || { echo "the service did not start" >&2; tail "$dir/server.log" >&2; exit 1; }

# --- fail2ban: two jails with the dummy action and the quorvane action ---------------------
f=$dir/f2b
mkdir -p "$f/conf/action.d" "$f/conf/filter.d"
cp /etc/fail2ban/action.d/dummy.conf "$top/agent/fail2ban/action.d/quorvane.conf" "$f/conf/action.d/"
printf '[Definition]\nloglevel = WARNING\nlogtarget = %s/fail2ban.log\nsocket = %s/f2b.sock\npidfile = %s/f2b.pid\ndbfile = :memory:\n' \
  "$f" "$f" "$f" >"$f/conf/fail2ban.conf"
printf '[Definition]\nfailregex = ^never <HOST>$\ndatepattern = {NONE}\n' >"$f/conf/filter.d/none.conf"
: >"$f/none.log"
cat >"$f/jail.template" <<CONF
[DEFAULT]
backend = polling
bantime = 86400
filter = none
logpath = $f/none.log
action = dummy[target="$f/banned.txt"]
$([ "$REPORT_ACTION" = 1 ] && echo "         quorvane[agent=\"$bin/quorvane-agent\", agent_config=\"$dir/agent-JAILCONF.toml\", state_dir=\"$dir/state-JAILCONF\"]")
[sshd]
enabled = true
[web]
enabled = true
CONF
f2b() { fail2ban-client -s "$f/f2b.sock" "$@"; }
# Bans fail2ban has carried out so far: the dummy action writes "+ADDRESS" for each (cheap
# to read, unlike a fail2ban-client call, which would load the machine it measures).
banned_count() { grep -c '^+' "$f/banned.txt" 2>/dev/null || true; }

agent_config() {  # agent_config NAME BACKEND [BAN_PLACEHOLDER]
  local cfg=$dir/agent-$1.toml
  {
    echo "server_url = \"http://127.0.0.1:8080\""
    echo "insecure_plain_http_subject = \"CN=newcomer-$1\""
    echo "state_dir = \"$dir/state-$1\""
    echo "request_timeout = 120"
    echo "apply_timeout = 600"
    echo "backend = \"$2\""
    if [ "$2" = command ]; then
      echo "ban_command = [\"fail2ban-client\", \"-s\", \"$f/f2b.sock\", \"set\", \"{jail}\", \"banip\", \"$3\"]"
      echo "unban_command = [\"fail2ban-client\", \"-s\", \"$f/f2b.sock\", \"set\", \"{jail}\", \"unbanip\", \"$3\"]"
    fi
  } >"$cfg"
  echo "$cfg"
}
start_f2b() {  # a fresh fail2ban for each run, its report action reading that run's agent.toml
  [ -n "$f2b_pid" ] && { f2b stop >/dev/null 2>&1; wait "$f2b_pid" 2>/dev/null || true; }
  sed "s|agent-JAILCONF.toml|agent-$1.toml|; s|state-JAILCONF|state-$1|" "$f/jail.template" >"$f/conf/jail.conf"
  : >"$f/banned.txt"
  fail2ban-client -c "$f/conf" -x -f start >"$f/start.log" 2>&1 &
  f2b_pid=$!
  wait_for 60 f2b ping >/dev/null 2>&1 || { echo "fail2ban did not start" >&2; tail "$f/start.log" >&2; exit 1; }
}

busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8}' /proc/stat; }
proc_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# run_until NAME CONFIG TARGET: runs one sync; stops at TARGET bans in fail2ban (or the
# end of the sync when TARGET is empty). Sets ms, cpu_s, f2b_cpu_s, done_n.
run_until() {
  local name=$1 cfg=$2 target=$3 t0 c0 p0 pid f2b_server
  f2b_server=$(cat "$f/f2b.pid" 2>/dev/null || echo "")
  c0=$(busy_ticks); p0=$([ -n "$f2b_server" ] && proc_ticks "$f2b_server" || echo 0); t0=$(now_ms)
  ip netns exec "$ns" "$bin/quorvane-agent" --config "$cfg" sync --once >"$dir/sync-$name.log" 2>&1 &
  pid=$!
  if [ -n "$target" ]; then
    while kill -0 "$pid" 2>/dev/null && [ "$(banned_count)" -lt "$target" ]; do sleep 0.2; done
    ms=$(($(now_ms) - t0))
    kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    done_n=$(banned_count)
  else
    wait "$pid" || { echo "sync $name failed" >&2; tail -n 20 "$dir/sync-$name.log" >&2; exit 1; }
    ms=$(($(now_ms) - t0))
    done_n=$BANS
  fi
  cpu_s=$(awk -v t="$(($(busy_ticks) - c0))" -v hz="$hz" 'BEGIN {printf "%.1f", t / hz}')
  f2b_cpu_s=$(awk -v t="$(( $([ -n "$f2b_server" ] && proc_ticks "$f2b_server" || echo 0) - p0))" -v hz="$hz" 'BEGIN {printf "%.1f", t / hz}')
}

declare -A T CPU F2B N
cfg_c=$(agent_config c nftables)
echo "(c) nftables backend, the whole list ..."
run_until c "$cfg_c" ""
confirmed=$(psql -X -q -tA -d qv -c "select count(*) from list_changes_for_agent((select id from agent where subject_dn = 'CN=newcomer-c'))")
[ "$confirmed" = 0 ] || { echo "(c) left $confirmed actions unconfirmed" >&2; exit 1; }
elements=$(ip netns exec "$ns" nft -j list table inet quorvane |
  python3 -c 'import json, sys; print(sum(len(x["set"].get("elem", [])) for x in json.load(sys.stdin)["nftables"] if "set" in x))')
T[c]=$ms CPU[c]=$cpu_s F2B[c]=- N[c]=$done_n
echo "    $ms ms, all $BANS applied and confirmed"

cfg_a=$(agent_config a command "{ip}")
start_f2b a
echo "(a) fail2ban, one call per action, first $SAMPLE_A ..."
run_until a "$cfg_a" "$SAMPLE_A"
T[a]=$ms CPU[a]=$cpu_s F2B[a]=$f2b_cpu_s N[a]=$done_n

cfg_b=$(agent_config b command "{ips}")
start_f2b b
echo "(b) fail2ban, batched, $([ "$SAMPLE_B" -lt "$BANS" ] && echo "first $SAMPLE_B" || echo "the whole list") ..."
if [ "$SAMPLE_B" -lt "$BANS" ]; then run_until b "$cfg_b" "$SAMPLE_B"; else run_until b "$cfg_b" ""; fi
T[b]=$ms CPU[b]=$cpu_s F2B[b]=$f2b_cpu_s N[b]=$done_n

echo
echo "jail actions: dummy$([ "$REPORT_ACTION" = 1 ] && echo " + quorvane report action")"
printf '%-38s %10s %12s %14s %14s %12s\n' "newcomer sync of $BANS bans" measured "on (bans)" "for all (s)" "machine CPU s" "fail2ban s"
for k in a b c; do
  label=$(case $k in a) echo "(a) fail2ban, one call per action";; b) echo "(b) fail2ban, batched ({ips}, 500)";; c) echo "(c) nftables, one transaction";; esac)
  full=$(awk -v ms="${T[$k]}" -v n="${N[$k]}" -v all="$BANS" 'BEGIN {printf "%.1f", ms / 1000 * all / n}')
  printf '%-38s %8.1f s %12s %14s %14s %12s\n' "$label" "$(awk -v ms="${T[$k]}" 'BEGIN {print ms / 1000}')" "${N[$k]}" "$full" "${CPU[$k]}" "${F2B[$k]}"
done
ra=$(awk -v a="${T[a]}" -v na="${N[a]}" 'BEGIN {print a / na}')
rb=$(awk -v b="${T[b]}" -v nb="${N[b]}" 'BEGIN {print b / nb}')
echo
awk -v ra="$ra" -v rb="$rb" 'BEGIN {printf "(b) is %.1fx faster than (a) per action (goal: at least 20x)\n", ra / rb}'
awk -v c="${T[c]}" 'BEGIN {printf "(c) applied and confirmed everything in %.1f s (goal: at most 10 s)\n", c / 1000}'
echo "(c) the sets hold $elements elements"
