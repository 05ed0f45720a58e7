#!/usr/bin/env bash
# The ban store at fleet scale: 10,000 agents, 1,000,000 reports of history,
# 100,000 active bans, loaded with generate_series into a throwaway cluster.
# Prints, measured side by side in this run:
#   - an up-to-date agent's list_changes_for_agent vs "select 1"   (goal: within 2x)
#   - that cost at 10,000 and at 1,000,000 reports of history      (goal: flat within 20%)
#   - a new agent's full sync vs a plain select of 100,000 rows of the same shape (goal: within 3x)
#   - confirming the whole sync in one call
#   - an agent with one action it never confirms and 100,000 later confirmed actions vs an
#     up-to-date agent: listing and confirming                     (goal: within 1.2x)
#   - history retention on 1,000,000 reports, 90% past the horizon: its time and its longest
#     batch (the longest it holds any lock), vs deleting the same rows in one transaction
#   - the fleet figures of the operators' metrics (src/database/fleet_*.sql, as the service
#     runs them) vs select 1: the fleet up to date, just after a ban (every agent behind by
#     under a minute), two minutes after it (every agent behind), and with a newcomer two
#     minutes into its full sync besides; the active bans by jail also vs a bare count of
#     the active bans (what any exact count of them costs)     (goal: each under 50 ms)
#
# FLEET_ONLY=1 loads the fleet database alone, measures the fleet figures and stops.
#
# The two history sizes live in two databases of one cluster and are measured in
# alternation, so the machine's load weighs on both alike.
#
#   bench/schema/run.sh [SECONDS_PER_RUN]      (default 2; each comparison runs 5 rounds)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-2}
rounds=5

dir=$(mktemp -d /tmp/qv-bench-schema-XXXXXX)
cleanup() { "$top/scripts/dev-db" stop "$dir" || true; rm -rf "$dir"; }
trap cleanup EXIT
eval "$("$top/scripts/dev-db" start "$dir" -c shared_buffers=256MB -c max_wal_size=4GB | grep '^PG')"
export PGHOST PGPORT PGUSER
"$top/scripts/dev-db" createdb "$dir" small --schema
"$top/scripts/dev-db" createdb "$dir" bench --schema
"$top/scripts/dev-db" createdb "$dir" prune --schema
pgbin=$(dirname "$(command -v pg_ctl 2>/dev/null || echo /usr/lib/postgresql/15/bin/pg_ctl)")
[ -x "$pgbin/pgbench" ] || pgbin=/usr/lib/postgresql/15/bin

db=bench
sql() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$db" "$@"; }

# load_history ACTIVE LIFTED [DAYS]: appends ACTIVE active bans and LIFTED lifted ones,
# spread evenly over the log, opened DAYS (default 30) days ago and lifted a day later, with
# their reports (one per active ban, two per lifted one: its own and the unban's).
load_history() {
  sql -v active="$1" -v lifted="$2" -v days="${3:-30}" <<'SQL'
begin;
-- Bulk load: foreign keys are known to hold, skip their per-row checks.
set local session_replication_role = replica;
create temp table h as
select g,
       (g::bigint * :active / (:active + :lifted)) <> ((g - 1)::bigint * :active / (:active + :lifted)) as is_active,
       (select coalesce(max(greatest(id, coalesce(unban_id, 0))), 0) from ban) + 2 * g - 1 as ban_id,
       1 + (g % 10000) as agent_id,
       1 + ((g + 7) % 10000) as lifter_id
  from generate_series(1, :active + :lifted) g;
insert into ban (id, network, jail, opened_by, opened_at, expires_at, last_report_at,
                 unban_id, lifted_at, lifted_by, lift_reason)
select h.ban_id,
       case when h.is_active then '172.16.0.0'::inet else '10.0.0.0'::inet end + h.ban_id,
       (array['sshd', 'nginx', 'postfix', 'dovecot'])[1 + h.g % 4],
       h.agent_id, now() - make_interval(days => :days), case when h.g % 3 = 0 then now() + interval '30 days' end,
       now() - make_interval(days => :days),
       case when not h.is_active then h.ban_id + 1 end,
       case when not h.is_active then now() - make_interval(days => :days - 1) end,
       case when not h.is_active then h.lifter_id end,
       case when not h.is_active then 'unban' end
  from h;
insert into report (kind, outcome, agent_id, address, reported_at, network, jail, expires_at, description, ban_id)
select 'ban', 'opened', b.opened_by, '198.51.100.1', b.opened_at, b.network, b.jail, b.expires_at, 'sshd brute force', b.id
  from h join ban b on b.id = h.ban_id;
insert into report (kind, outcome, agent_id, address, reported_at, recorded_at, network)
select 'unban', 'lifted', b.lifted_by, '198.51.100.2', b.lifted_at, b.lifted_at, b.network
  from h join ban b on b.id = h.ban_id where not h.is_active;
update ban b set lifted_report = r.id
  from h, report r
 where b.id = h.ban_id and not h.is_active and r.kind = 'unban' and r.network = b.network;
update report r set recorded_at = r.reported_at from h where r.ban_id = h.ban_id;
select setval('action_id_seq', (select max(greatest(id, coalesce(unban_id, 0))) from ban)) as qv_seq \gset
commit;
SQL
  sql -c "vacuum analyze"
}

# Runs a pgbench script for $secs seconds; prints the average latency in ms.
bench_ms() {
  local script=$1; shift
  "$pgbin/pgbench" -n -M prepared -c 1 -T "$secs" -f "$script" "$@" "$db" 2>&1 \
    | awk '/latency average/ {print $4; found=1} END {if (!found) exit 1}'
}

# best_of NAME SCRIPT [pgbench args]: fastest of $rounds runs, stored in RESULT_NAME.
declare -A best
measure() {
  local name=$1 script=$2; shift 2
  local ms
  ms=$(bench_ms "$script" "$@")
  if [ -z "${best[$name]:-}" ] || awk -v a="$ms" -v b="${best[$name]}" 'BEGIN {exit !(a < b)}'; then
    best[$name]=$ms
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

work=$dir/scripts
mkdir -p "$work"
echo 'select 1;' > "$work/select1.sql"
echo 'select * from list_changes_for_agent(:aid);' > "$work/list.sql"
echo 'select id, action, ip, jail from sync_shape;' > "$work/plain.sql"

# Bring an agent up to date: list everything pending and confirm it in one call.
catch_up() {
  sql -v aid="$1" <<'SQL'
select array_agg(id) is null as nothing from list_changes_for_agent(:aid) \gset
\if :nothing
\else
select array_agg(id)::text as ids from list_changes_for_agent(:aid) \gset
call confirm_actions(:aid, :'ids'::bigint[], now());
\endif
SQL
  [ "$(sql -c "select count(*) from list_changes_for_agent($1)")" = 0 ] || { echo "agent $1 not up to date" >&2; exit 1; }
}

started=$(date +%s)
add_agents() {
  sql -c "insert into agent (subject_dn, address, first_seen, last_seen, cursor_id, sync_from, sync_to)
          select 'CN=host' || g || '.fleet', '198.51.100.' || (g % 250), now(), now(), 0, 0, 0
            from generate_series(1, 10000) g"
}
# The fleet has caught up with the history just loaded.
agents_caught_up() {
  sql -c "update agent set cursor_id = (select last_value from action_id_seq) where subject_dn like 'CN=host%.fleet'"
}
if [ -z "${FLEET_ONLY:-}" ]; then
echo "loading 10,000 agents and 10,000 reports of history (database small) ..."
db=small
add_agents
load_history 1000 4500
agents_caught_up
up_small=$(sql -c "select create_or_update_agent('CN=up-to-date', '198.51.100.7', now(), 1, 0, 0)")
catch_up "$up_small"
fi

echo "loading 10,000 agents and 1,000,000 reports of history (database bench) ..."
db=bench
t1=$(date +%s)
add_agents
load_history 1000 4500
load_history 99000 445500
agents_caught_up
echo "(loaded in $(( $(date +%s) - t1 ))s)"
up=$(sql -c "select create_or_update_agent('CN=up-to-date', '198.51.100.7', now(), 1, 0, 0)")
catch_up "$up"
sql -c "select 'history: ' || (select count(*) from report) || ' reports, ' ||
               (select count(*) from ban where unban_id is null) || ' active bans, ' ||
               (select count(*) from agent) || ' agents'"

# The fleet figures, as the service reads them (no JIT, no parallel workers: both cost
# more than they save at this size, and the service's own bounds on the agents a read
# checks), in four states of the fleet. Every agent was seen just now (the load can take
# longer than the 5 minutes that make an agent recently seen).
checks=$(sed -n 's/^ *std::int64_t agents = \([0-9]*\);$/\1/p' "$top/src/database/fleet.hpp")
syncs=$(sed -n 's/^ *std::int64_t full_syncs = \([0-9]*\);$/\1/p' "$top/src/database/fleet.hpp")
[ -n "$checks" ] && [ -n "$syncs" ] || { echo "no bounds of the fleet read in src/database/fleet.hpp" >&2; exit 1; }
sed "s/\\\$1/$checks/g; s/\\\$2/$syncs/g" "$top/src/database/fleet_agents.sql" > "$work/fleet_agents.sql"
echo 'select count(*) from ban b where b.unban_id is null;' > "$work/active_bans.sql"
sql -c "update agent set last_seen = now()"
fleet_sql() { PGOPTIONS="-c jit=off -c max_parallel_workers_per_gather=0" bench_ms "$@"; }
declare -A fleet_best
fleet_measure() {
  local name=$1 ms; shift
  for r in $(seq $rounds); do
    measure select1 "$work/select1.sql"
    ms=$(fleet_sql "$@")
    if [ -z "${fleet_best[$name]:-}" ] || awk -v a="$ms" -v b="${fleet_best[$name]}" 'BEGIN {exit !(a < b)}'; then
      fleet_best[$name]=$ms
    fi
  done
}
fleet_figures() {
  fleet_measure "$1 agents" "$work/fleet_agents.sql"
  fleet_measure "$1 bans" "$top/src/database/fleet_bans.sql"
}
fleet_row() { psql -X -q -A -t -F '|' -d "$db" -c "set jit = off" -f "$work/fleet_agents.sql" | tail -1; }
fleet_figures "up to date:"
fleet_measure "bare count of the active bans" "$work/active_bans.sql"
# A newcomer that arrived two minutes ago and has confirmed nothing of its full sync.
sql -c "insert into agent (subject_dn, address, first_seen, last_seen, cursor_id, sync_from, sync_to)
        select 'CN=newcomer.fleet', '198.51.100.9', now() - interval '2 minutes', now(), e, 0, e
          from action_log_settled_end() e" >/dev/null
fleet_figures "a newcomer 2 minutes into its full sync:"
newcomer=$(fleet_row)
sql -c "delete from agent where subject_dn = 'CN=newcomer.fleet'" >/dev/null
fresh=$(sql -c "select ban_id from create_ban('192.0.2.250', 'sshd', now(), null, 1, '198.51.100.1', null)")
fleet_figures "a ban just now:"
sql -c "update ban set opened_at = opened_at - interval '2 minutes' where id = $fresh"
fleet_figures "2 minutes later:"
behind=$(fleet_row)
print_fleet() {
  echo
  echo "== fleet figures, 10,000 agents, 1,000,000 reports, 100,000 active bans (best of $rounds runs of ${secs}s) =="
  echo "   (a read checks at most $checks agents that can be behind, $syncs of them in a full sync)"
  printf '%-58s %10s %10s %8s  %s\n' "measurement" "ms" "select 1" "ratio" "goal"
  for name in "up to date: agents" "up to date: bans" \
              "a newcomer 2 minutes into its full sync: agents" "a newcomer 2 minutes into its full sync: bans" \
              "a ban just now: agents" "a ban just now: bans" "2 minutes later: agents" "2 minutes later: bans"; do
    printf '%-58s %10s %10s %8s  %s\n' "$name" "${fleet_best[$name]}" "${best[select1]}" \
      "$(ratio "${fleet_best[$name]}" "${best[select1]}")" "< 50 ms"
  done
  local bare="bare count of the active bans"
  printf '%-58s %10s %10s %8s\n' "up to date: bans vs $bare" "${fleet_best[up to date: bans]}" \
    "${fleet_best[$bare]}" "$(ratio "${fleet_best[up to date: bans]}" "${fleet_best[$bare]}")"
  echo "(agents|recent|today|behind|due|lag_ms|reports|unchecked: a newcomer: $newcomer;"
  echo " 2 minutes later: $behind; load average: $(cut -d' ' -f1-3 /proc/loadavg))"
}
if [ -n "${FLEET_ONLY:-}" ]; then print_fleet; exit 0; fi
# The rest of the benchmark expects the fleet up to date with the log.
catch_up "$up"
agents_caught_up

for r in $(seq $rounds); do
  db=bench; measure select1 "$work/select1.sql"
  db=small; measure small_list "$work/list.sql" -D aid="$up_small"
  db=bench; measure large_list "$work/list.sql" -D aid="$up"
done

# Full sync of a new agent vs a plain select of the same number of rows of the same shape.
new=$(sql -c "select create_or_update_agent('CN=new-agent', '198.51.100.8', now(), 1, 0, 0)")
sql -c "create table sync_shape as select id, 'ban'::text as action, ip, jail from list_changes_for_agent($new);
        "
sql -c "vacuum analyze sync_shape"
rows=$(sql -c "select count(*) from sync_shape")
for r in $(seq $rounds); do
  measure plain "$work/plain.sql"
  measure sync "$work/list.sql" -D aid="$new"
done

# Confirming the whole sync in one call (each run with a fresh agent).
confirm_ms=()
for r in $(seq $rounds); do
  agent=$(sql -c "select create_or_update_agent('CN=confirming-$r', '198.51.100.9', now(), 1, 0, 0)")
  ms=$(sql -v aid="$agent" <<'SQL' | awk '/^Time:/ {print $2}'
select array_agg(id)::text as ids from list_changes_for_agent(:aid) \gset
\timing on
call confirm_actions(:aid, :'ids'::bigint[], now());
\timing off
SQL
)
  confirm_ms+=("$ms")
  left=$(sql -c "select count(*) from list_changes_for_agent($agent)")
  [ "$left" = 0 ] || { echo "confirm left $left actions pending" >&2; exit 1; }
done
confirm_best=$(printf '%s\n' "${confirm_ms[@]}" | sort -g | head -1)

# An agent that never confirms one action (a jail its host lacks), then confirms 100,000
# later ones, vs the up-to-date agent: both list and confirm side by side.
stuck=$(sql -c "select create_or_update_agent('CN=stuck', '198.51.100.10', now(), 1, 0, 0)")
catch_up "$stuck"
sql -c "select create_ban('192.0.2.1', 'nojail', now(), null, 1, '198.51.100.1', null)" >/dev/null
load_history 100000 0
sql -v aid="$stuck" <<'SQL'
select array_agg(id)::text as ids from list_changes_for_agent(:aid) where jail <> 'nojail' \gset
call confirm_actions(:aid, :'ids'::bigint[], now());
SQL
catch_up "$up"
state=$(sql -c "select (select count(*) from agent_ban where agent_id = $stuck) || ' row, ' ||
                       (select count(*) from list_changes_for_agent($stuck)) || ' due'")
[ "$state" = "1 row, 1 due" ] || { echo "the stuck agent has $state, expected 1 row, 1 due" >&2; exit 1; }
# Both confirm again a ban they hold: the whole pass over their rows and the confirmed id.
held=$(sql -c "select max(id) from ban where unban_id is null and jail <> 'nojail'")
echo 'call confirm_actions(:aid, array[:cid]::bigint[], now());' > "$work/confirm.sql"
for r in $(seq $rounds); do
  measure up_list "$work/list.sql" -D aid="$up"
  measure stuck_list "$work/list.sql" -D aid="$stuck"
  measure up_confirm "$work/confirm.sql" -D aid="$up" -D cid="$held"
  measure stuck_confirm "$work/confirm.sql" -D aid="$stuck" -D cid="$held"
done

# History retention on 1,000,000 reports: 450,000 bans lifted a month ago (900,000 reports)
# and 100,000 active bans of yesterday; the fleet has caught up. The routine, in batches,
# vs the same deletions in one transaction on a copy.
echo "loading 1,000,000 reports for retention (database prune) ..."
db=prune
add_agents
load_history 0 450000 30
load_history 100000 0 1
agents_caught_up
(db=postgres; sql -c "create database prune_bulk template prune")
counts() { sql -c "select (select count(*) from ban) || ' bans, ' || (select count(*) from report) || ' reports'"; }
before=$(counts)
t0=$(date +%s%N)
pruned=$(sql -c "call prune_history('7 days', 1000, null, null, null)")
t1=$(date +%s%N)
prune_ms=$(( (t1 - t0) / 1000000 ))
after=$(counts)
longest_ms=$(sql -c "select round(extract(epoch from '$(cut -d'|' -f3 <<<"$pruned")'::interval) * 1000, 1)")
db=prune_bulk
t0=$(date +%s%N)
sql <<'SQL'
begin;
delete from report r using ban b
 where r.ban_id = b.id and b.unban_id is not null and b.lifted_at < now() - interval '7 days';
delete from ban b where b.unban_id is not null and b.lifted_at < now() - interval '7 days';
delete from report r
 where r.ban_id is null and r.recorded_at < now() - interval '7 days'
   and not exists (select 1 from ban b where b.lifted_report = r.id);
commit;
SQL
t1=$(date +%s%N)
bulk_ms=$(( (t1 - t0) / 1000000 ))
[ "$(counts)" = "$after" ] || { echo "retention left $after, the bulk deletion $(counts)" >&2; exit 1; }

echo
echo "== ban store at fleet scale (best of $rounds runs of ${secs}s, one connection, latency in ms) =="
printf '%-58s %10s %10s %8s  %s\n' "measurement" "ms" "baseline" "ratio" "goal"
printf '%-58s %10s %10s %8s  %s\n' "up-to-date list, 10,000 reports vs select 1" \
  "${best[small_list]}" "${best[select1]}" "$(ratio "${best[small_list]}" "${best[select1]}")" "<= 2"
printf '%-58s %10s %10s %8s  %s\n' "up-to-date list, 1,000,000 reports vs select 1" \
  "${best[large_list]}" "${best[select1]}" "$(ratio "${best[large_list]}" "${best[select1]}")" "<= 2"
printf '%-58s %10s %10s %8s  %s\n' "up-to-date list, 1,000,000 vs 10,000 reports of history" \
  "${best[large_list]}" "${best[small_list]}" "$(ratio "${best[large_list]}" "${best[small_list]}")" "<= 1.2"
printf '%-58s %10s %10s %8s  %s\n' "new agent full sync ($rows rows) vs plain select of as many" \
  "${best[sync]}" "${best[plain]}" "$(ratio "${best[sync]}" "${best[plain]}")" "<= 3"
printf '%-58s %10s %10s %8s  %s\n' "confirming the whole sync in one call vs the sync itself" \
  "$confirm_best" "${best[sync]}" "$(ratio "$confirm_best" "${best[sync]}")" "-"
printf '%-58s %10s %10s %8s  %s\n' "list: one unconfirmed + 100,000 confirmed vs up-to-date" \
  "${best[stuck_list]}" "${best[up_list]}" "$(ratio "${best[stuck_list]}" "${best[up_list]}")" "<= 1.2"
printf '%-58s %10s %10s %8s  %s\n' "confirm: one unconfirmed + 100,000 confirmed vs up-to-date" \
  "${best[stuck_confirm]}" "${best[up_confirm]}" "$(ratio "${best[stuck_confirm]}" "${best[up_confirm]}")" "<= 1.2"
printf '%-58s %10s %10s %8s  %s\n' "retention, batches of 1,000 vs one bulk transaction" \
  "$prune_ms" "$bulk_ms" "$(ratio "$prune_ms" "$bulk_ms")" "-"
printf '%-58s %10s %10s %8s  %s\n' "retention: its longest batch (longest lock held)" "$longest_ms" "-" "-" "-"
echo "(retention: $before before, $after after; removed bans|reports|longest batch: $pruned)"
echo "(confirm runs: ${confirm_ms[*]} ms; total bench time $(( $(date +%s) - started ))s)"
print_fleet
