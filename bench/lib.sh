# shellcheck shell=bash disable=SC2034,SC2154  # sets and reads variables of the script that sources it
# Shared pieces of the benchmark scripts; source it: . "$top/bench/lib.sh"
#
#   free_port                      a TCP port on 127.0.0.1 that nothing listens on
#   cpu_ticks PID...               user + system time of these processes, in clock ticks
#   tree_ticks PID                 the same for a process and all its children, those that
#                                  have ended included (a PostgreSQL server: the postmaster
#                                  and every backend, also the ones closed during a load)
#   timed_cpu VAR OUT CMD...       runs CMD with its standard output into the file OUT (its
#                                  errors into OUT.err) and sets VAR to the microseconds
#                                  of CPU it used (user + system)
#   wrk_load OUT SECONDS URL [OPTION...]
#                                  wrk with $threads threads and $connections connections
#                                  for SECONDS against URL (OPTIONs: more of wrk's), its
#                                  report in OUT; sets wrk_requests (completed), wrk_rate
#                                  (per second) and wrk_cpu (microseconds of CPU wrk used);
#                                  warns of socket errors, and of answers other than 2xx
#                                  and 3xx unless WRK_WANT names another status
#   start_nginx DIR PORT WORKERS LOCATION
#                                  nginx on 127.0.0.1:PORT with one `location /` whose
#                                  body is LOCATION, files under DIR; sets nginx_pid and
#                                  waits until it answers
#   stop_nginx

ticks_per_second=$(getconf CLK_TCK)

# A port below the kernel's range for outgoing connections: a port in that range can be
# taken at any moment as the source port of some connection (the load tools open
# thousands), and the service's bind would then fail.
free_port() {
  local port lo
  read -r lo _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || lo=32768
  (( lo > 12000 )) || lo=32768
  for _ in $(seq 1 50); do
    port=$(( 10000 + RANDOM % (lo - 10000) ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  echo "bench: no free port found" >&2
  exit 1
}

cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$(( total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat") ))
  done
  echo "$total"
}

tree_ticks() {
  # Ended children's time is in the parent's cutime + cstime once they are reaped; the
  # live ones are read one by one (one that ends between the two reads is missed once).
  local own children
  own=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat")
  children=$(pgrep -P "$1" | while read -r pid; do awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null; done |
             awk '{ s += $1 } END { print s + 0 }')
  echo $(( own + children ))
}

timed_cpu() {
  local var=$1 out=$2 times
  shift 2
  times=$( { TIMEFORMAT='%U %S'; time "$@" >"$out" 2>>"$out.err"; } 2>&1 ) || return 1
  # The times are the last line (anything the shell itself printed comes before them).
  printf -v "$var" '%s' "$(awk 'END { printf "%.0f", ($1 + $2) * 1e6 }' <<<"$times")"
}

wrk_load() {
  local out=$1 seconds=$2 url=$3 bad
  shift 3
  timed_cpu wrk_cpu "$out" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@" "$url" ||
    { echo "bench: wrk failed:" >&2; cat "$out.err" >&2; exit 1; }
  wrk_requests=$(awk '/ requests in / { print $1 }' "$out")
  wrk_rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$out")
  if [ -n "$bad" ] && [ -z "${WRK_WANT:-}" ]; then echo "bench: warning: $bad answers were not 2xx or 3xx" >&2; fi
  if grep -q "Socket errors" "$out"; then echo "bench: warning: $(grep 'Socket errors' "$out")" >&2; fi
}

start_nginx() {
  local dir=$1 port=$2 workers=$3 location=$4 user_line=""
  mkdir -p "$dir/logs"
  if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
  cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_timeout 5s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location / { $location }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: nginx did not start:" >&2
  cat "$dir/logs/error.log" >&2
  exit 1
}

stop_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
