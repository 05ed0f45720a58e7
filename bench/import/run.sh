#!/usr/bin/env bash
# quorvane-admin import of a 1,000,000-line blocklist vs a plain COPY of the same rows
# into a scratch table, measured side by side on one throwaway cluster (goal: the import
# runs at >= 0.5x the rate of the COPY).
#
# Each round imports the file into a fresh database made from a template with the schema
# (so every line opens a ban, as a first import does), then COPYs the same lines, with the
# ban's other columns filled from defaults, into an unindexed scratch table in another
# fresh database; the two alternate so that the machine's load weighs on both alike.
# Also printed: the same COPY into a scratch table with the ban table's indexes (what
# maintaining them costs, which no import can avoid), and the rate of importing the same
# file again a little later (every line already banned, its expiry extended).
#
#   bench/import/run.sh [LINES] [ROUNDS] [BATCH]     (defaults 1000000 3 5000)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
lines=${1:-1000000}
rounds=${2:-3}
batch=${3:-5000}
admin="$top/build/release/quorvane-admin"
[ -x "$admin" ] || { echo "build quorvane-admin first (cmake --build --preset release)" >&2; exit 1; }

dir=$(mktemp -d /tmp/qv-bench-import-XXXXXX)
chmod 755 "$dir"
cleanup() { "$top/scripts/dev-db" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"; }
trap cleanup EXIT
eval "$("$top/scripts/dev-db" start "$dir" -c shared_buffers=256MB -c max_wal_size=4GB | grep '^PG')"
export PGHOST PGPORT PGUSER
"$top/scripts/dev-db" createdb "$dir" template_bans --schema >/dev/null

# Distinct addresses in 11.0.0.0/8 upward, in a shuffled order (a real list is not sorted).
file="$dir/blocklist.txt"
awk -v n="$lines" 'BEGIN { srand(7); for (i = 0; i < n; i++) { a = 184549376 + int(i * 7919 % n) * 3 + 1;
  printf "%d.%d.%d.%d\n", int(a / 16777216) % 256, int(a / 65536) % 256, int(a / 256) % 256, a % 256 } }' > "$file"
[ "$(sort -u "$file" | wc -l)" -eq "$lines" ] || { echo "the generated lines are not distinct" >&2; exit 1; }
chmod 644 "$file"

now() { date +%s.%N; }
fresh() { psql -X -q -d postgres -c "create database $1 template template_bans" >/dev/null; }
drop() { psql -X -q -d postgres -c "drop database $1" >/dev/null; }

import_run() {  # DB FIELD -> seconds; the summary must count every line under FIELD
  local t0 t1 out
  t0=$(now)
  out=$("$admin" --database-url "postgresql:///$1" --json import "$file" --jail sshd --for 30d --batch "$batch")
  t1=$(now)
  case "$out" in *"\"$2\":$lines,"*) ;; *) echo "import into $1: $out" >&2; exit 1 ;; esac
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
copy_once() {  # DB [indexed] -> seconds
  local t0 t1 n
  psql -X -q -d "$1" -c "create table scratch (id bigint generated always as identity, network inet not null,
      jail text not null default 'sshd', opened_at timestamptz not null default now(),
      expires_at timestamptz default now() + interval '30 days', last_report_at timestamptz not null default now())"
  if [ "${2:-}" = indexed ]; then
    # Every index of ban, on the same columns and conditions.
    psql -X -q -d "$1" -c "alter table scratch add column opened_by bigint, add column unban_id bigint, add column lifted_report bigint" \
      -c "select indexdef from pg_indexes where tablename = 'ban'" -tA |
      sed -e 's/ ON public\.ban / ON public.scratch /' -e 's/INDEX [a-z_]* ON/INDEX ON/' -e 's/$/;/' |
      psql -X -q -d "$1" >/dev/null
  fi
  t0=$(now)
  psql -X -q -d "$1" -c "\\copy scratch (network) from '$file'"
  t1=$(now)
  n=$(psql -X -A -t -d "$1" -c "select count(*) from scratch")
  [ "$n" -eq "$lines" ] || { echo "copy loaded $n rows" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

printf 'import of %d lines, batches of %d, vs plain COPY into a scratch table (%d rounds)\n' \
  "$lines" "$batch" "$rounds"
printf '%-6s %10s %10s %12s %14s %14s %10s\n' round import_s copy_s copy_idx_s import/copy import/copy_idx again_s
best_ratio=0
for r in $(seq 1 "$rounds"); do
  fresh "imp$r"; fresh "cpy$r"; fresh "cpx$r"
  if [ $((r % 2)) -eq 1 ]; then
    ti=$(import_run "imp$r" added); tc=$(copy_once "cpy$r"); tx=$(copy_once "cpx$r" indexed)
  else
    tx=$(copy_once "cpx$r" indexed); tc=$(copy_once "cpy$r"); ti=$(import_run "imp$r" added)
  fi
  ta=$(import_run "imp$r" already_banned)
  ratio=$(awk -v c="$tc" -v i="$ti" 'BEGIN { print c / i }')
  ratio_idx=$(awk -v c="$tx" -v i="$ti" 'BEGIN { print c / i }')
  printf '%-6s %10.2f %10.2f %12.2f %13.3fx %13.3fx %10.2f\n' "$r" "$ti" "$tc" "$tx" "$ratio" "$ratio_idx" "$ta"
  best_ratio=$(awk -v r="$ratio" -v b="$best_ratio" 'BEGIN { print (r > b ? r : b) }')
  drop "imp$r"; drop "cpy$r"; drop "cpx$r"
done
printf 'import rate / COPY rate, best of %d rounds: %.3f (goal >= 0.5)\n' "$rounds" "$best_ratio"
