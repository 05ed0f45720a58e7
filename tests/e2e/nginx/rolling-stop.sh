#!/usr/bin/env bash
# Two copies of the built service behind the shipped nginx site, under a steady load of
# agents through TLS with client certificates, restarted one after the other the way an
# operator rolls out a new version: SIGTERM to copy A, A started again, SIGTERM to copy B,
# each in the middle of the load. No agent may notice:
#   - every GET is answered 200 and every POST 201 (a stopping copy serves what reaches it
#     on connections it has, answers with "Connection: close", never closes a connection
#     under nginx, and resets none that nginx has made; nginx sends what finds no copy
#     listening to the other one);
#   - the database holds exactly the bans answered 201, each once.
# Every ban names its own address, so the report table shows each request it holds.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
need_tools nginx curl openssl ss psql

workers=${LOAD_WORKERS:-16}   # concurrent agents
batch=10                      # requests per curl process (one TLS connection)
max_batches=200               # per worker: the load ends by itself even if the test hangs

start_db
make_pki
port_a=$(free_port) || skip "no free port"
start_copy a "$port_a" 127.0.0.1 || { fail "copy A starts"; exit 1; }
port_b=$(free_port) || skip "no free port"
start_copy b "$port_b" 127.0.0.1 || { fail "copy B starts"; exit 1; }
NGINX_WORKERS=2 start_nginx "127.0.0.1:$port_a" "127.0.0.1:$port_b"
access=$tmp/nginx/logs/quorvane.access.log

# One worker: batches of requests until $tmp/stop appears. Request n is written as
# "STATUS METHOD n" to $tmp/load-W; a POST bans 10.x.y.z, the address numbered n.
load_worker() {
  local w=$1 b k n certs=(agent-a agent-b agent-c)
  local cert=${certs[w % 3]}
  for ((b = 0; b < max_batches; b++)); do
    [ -e "$tmp/stop" ] && return 0
    for ((k = 0; k < batch; k++)); do
      n=$((w * 100000 + b * batch + k))
      if ((k % 3 == 2)); then
        printf 'url = "%s/changes?n=%d"\n' "$url" "$n"
      else
        printf 'url = "%s/ban-ip?n=%d"\n' "$url" "$n"
        printf 'data = "{\\"destination_ip\\":\\"10.%d.%d.%d\\",\\"jail\\":\\"sshd\\"}"\n' \
          $((n >> 16)) $(((n >> 8) & 255)) $((n & 255))
        printf 'header = "Content-Type: application/json"\n'
      fi
      printf 'cacert = "%s"\ncert = "%s"\nkey = "%s"\n' \
        "$pki/server-ca.crt" "$pki/agents/$cert.crt" "$pki/agents/$cert.key"
      printf 'silent\nmax-time = 20\noutput = /dev/null\nwrite-out = "%%{http_code} %%{method} %d\\n"\n' "$n"
      ((k < batch - 1)) && echo next
    done >"$tmp/batch-$w.cfg"
    curl -K "$tmp/batch-$w.cfg" >>"$tmp/load-$w" 2>/dev/null
  done
}
answered() { cat "$tmp"/load-* 2>/dev/null | wc -l; }
# wait_answered N: until N more requests have been answered than at the call.
wait_answered() { local want=$(($(answered) + $1)); wait_for 60 bash -c "[ \$(cat $tmp/load-* | wc -l) -ge $want ]"; }
# The requests nginx logged so far (each a line of its access log).
logged() { wc -l <"$access"; }

# timed_stop NAME: stop_copy, and how long the stop took (ms) appended to $stop_times.
stop_times=""
timed_stop() {
  local start_ms=$(($(date +%s%N) / 1000000))
  stop_copy "$1"
  stop_times+="$(($(date +%s%N) / 1000000 - start_ms)) "
}

load_pids=()
for ((w = 1; w <= workers; w++)); do load_worker "$w" & load_pids+=($!); done

# 1. A rolling restart in quick succession, each step in the middle of the load.
wait_answered 150 || fail "the load runs"
a_stopped_at=$(logged)
timed_stop a
check "copy A ends with status 0 on SIGTERM" 0 "$copy_status"
start_copy a "$port_a" 127.0.0.1 || fail "copy A starts again"
wait_answered 150 || fail "the load goes on after A's stop"
b_stopped_at=$(logged)
timed_stop b
check "copy B ends with status 0 on SIGTERM" 0 "$copy_status"
wait_answered 150 || fail "the load goes on after B's stop"

# 2. A planned stop: copy A is taken out of the upstream (marked down, nginx reloaded)
# and stopped once nginx's old workers, the last to know it, are gone.
start_copy b "$port_b" 127.0.0.1 || fail "copy B starts again"
wait_answered 100 || fail "the load goes on after B's start"
sed -i -E "s#^( *server 127\.0\.0\.1:$port_a)( [^;]*)?;#\1\2 down;#" "$tmp/nginx/site.conf"
old_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
drained_at=$(logged)
kill -HUP "$nginx_pid"
gone() { local p; for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }
# shellcheck disable=SC2086  # a list of process ids
wait_for 30 gone $old_workers || fail "nginx's old workers finish"
wait_answered 50 || fail "the load goes on after the reload"
a_drained_at=$(logged)
timed_stop a
check "copy A, out of the upstream, ends with status 0 on SIGTERM" 0 "$copy_status"
wait_answered 150 || fail "the load goes on after A's planned stop"
touch "$tmp/stop"
wait "${load_pids[@]}"

cat "$tmp"/load-* >"$tmp/results"
total=$(wc -l <"$tmp/results")
echo "requests: $total; answers: $(awk '{print $2 " " $1}' "$tmp/results" | sort | uniq -c | tr -s ' \n' ' ')"
echo "note: the stops took (ms): $stop_times"
# nginx writes a request's access log line after its answer has gone out.
logged_at_least() { [ "$(logged)" -ge "$1" ]; }
wait_for 10 logged_at_least "$total"
check "nginx logged every request" "$total" "$(logged)"
served_by() {  # served_by PORT FROM TO: requests of access log lines FROM..TO that PORT answered
  sed -n "$2,$3p" "$access" | grep -c "127\.0\.0\.1:$1[ ,]"
}
check "every stop came in the middle of the load" yes "$(
  [ "$(served_by "$port_a" 1 "$a_stopped_at")" -ge 20 ] && [ "$(served_by "$port_b" 1 "$b_stopped_at")" -ge 20 ] &&
  [ "$(served_by "$port_a" "$((a_stopped_at + 1))" "$b_stopped_at")" -ge 20 ] &&
  [ "$(served_by "$port_b" "$((a_drained_at + 1))" '$')" -ge 100 ] && echo yes)"

# What each request got: nothing but 2xx.
check "every GET answered 200" "" "$(awk '$2 == "GET" && $1 != 200' "$tmp/results" | head -n 5)"
check "every POST answered 201" "" "$(awk '$2 == "POST" && $1 != 201' "$tmp/results" | head -n 5)"
for n in $(awk '$2 == "POST" && $1 != 201 {print $3}' "$tmp/results" | head -n 5); do
  echo "note: POST n=$n: $(grep -F "?n=$n " "$tmp/nginx/logs/quorvane.error.log" | sed -E 's/^.*\[error\] [0-9#]+: \*[0-9]+ //; s/, client:.*$//' | head -n 2)"
done
if grep -q 'no live upstreams' "$tmp/nginx/logs/quorvane.error.log"; then
  fail "nginx found no copy to send to: $(grep -c 'no live upstreams' "$tmp/nginx/logs/quorvane.error.log") times"
else
  ok "nginx always had a copy to send to"
fi

# What the stops cost in time: requests that nginx sent on to the other copy after a
# failed try, and requests that took over 0.9 s (a connection request that a stopping copy
# ignored is asked again a second later, and then refused).
echo "note: requests nginx tried on both copies: $(grep -c '"[^"]*" [0-9]\{3\} [0-9]* [0-9.]* [0-9.:]*, ' "$access"); over 0.9 s: $(awk '$9 + 0 > 0.9' "$access" | wc -l)"

# Taken out of the upstream first, a copy's stop is not noticed at all.
statuses_after() { tail -n "+$(($1 + 1))" "$access" | sed -E 's/^[^"]*"[^"]*" ([0-9]{3}) .*$/\1/'; }
check "after the reload that took A out: every request 2xx ($(statuses_after "$drained_at" | wc -l))" "" \
  "$(statuses_after "$drained_at" | grep -v '^20[01]$' | sort | uniq -c)"

# Nothing but log records from the copies (no crash report, no sanitizer finding).
check "the copies wrote only log records" "" \
  "$(cat "$tmp"/copy-*.log | grep -vE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [A-Z]+ [^]]+\] ' | head -n 5)"

# The database: exactly the bans answered 201, each once.
address() { echo "10.$(($1 >> 16)).$((($1 >> 8) & 255)).$(($1 & 255))"; }
while read -r status method n; do
  [ "$method" = POST ] && [ "$status" = 201 ] && address "$n"
done <"$tmp/results" | sort >"$tmp/acknowledged"
sql "select host(network) from report order by 1" | sort >"$tmp/recorded"
check "reports recorded = POSTs answered 201 ($(wc -l <"$tmp/acknowledged"))" "" \
  "$(diff "$tmp/acknowledged" "$tmp/recorded" | grep '^[<>]' | head -n 5)"
check "no report recorded twice" "" "$(uniq -d "$tmp/recorded" | head -n 5)"

finish
