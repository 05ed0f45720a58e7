#!/usr/bin/env bash
# The shipped nginx site with real certificates, in front of a stand-in upstream that
# echoes what it receives: what does a service copy get to see for each kind of caller,
# and can a caller put words into nginx's mouth?
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

for tool in nginx curl openssl perl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-nginx.XXXXXX")
nginx_pid="" upstream_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  if [ -n "$upstream_pid" ]; then kill -TERM "$upstream_pid" 2>/dev/null; wait "$upstream_pid" 2>/dev/null; fi
  if [ "$failures" != 0 ] && [ -d "$tmp/nginx/logs" ]; then
    echo "--- nginx error log"; tail -n 40 "$tmp/nginx/logs/error.log" "$tmp/nginx/logs/quorvane.error.log" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

pki="$tmp/pki"
bash "$QV_SOURCE_DIR/scripts/pki" init "$pki" 2>/dev/null || { fail "scripts/pki init"; exit 1; }

# The stand-in upstream picks its own free port.
perl "$here/echo-upstream.pl" "$tmp/upstream.port" &
upstream_pid=$!
for _ in $(seq 50); do [ -s "$tmp/upstream.port" ] && break; sleep 0.1; done
[ -s "$tmp/upstream.port" ] || { fail "echo upstream did not start"; exit 1; }
upstream_port=$(cat "$tmp/upstream.port")

# nginx on a free loopback port; another process may take the port between the look
# and the bind, so a bind failure picks another one.
listening() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }
port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  listening "$candidate" && continue
  rm -rf "$tmp/nginx"; mkdir -p "$tmp/nginx"
  bash "$here/nginx-config.sh" "$tmp/nginx" "$pki" "$candidate" "127.0.0.1:$upstream_port" ||
    { fail "nginx-config.sh"; exit 1; }
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    listening "$candidate" && { port=$candidate; break; }
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""
  grep -q "Address already in use" "$tmp/nginx/logs/error.log" 2>/dev/null || break
done
[ -n "$port" ] || { fail "nginx did not start"; cat "$tmp/nginx/logs/error.log" 2>/dev/null; exit 1; }
url="https://127.0.0.1:$port"

# call [curl args...]: status code in $status, the upstream's echo in $tmp/out.
call() {
  status=$(curl -sS -o "$tmp/out" -w '%{http_code}' --max-time 10 --cacert "$pki/server-ca.crt" "$@" 2>"$tmp/curl.err")
  [ -n "$status" ] || status=000
}
# The values of every header line NAME (any letter case) that reached the upstream, one per line.
received() { sed -n "s/^header //p" "$tmp/out" | awk -v n="$(tr '[:upper:]' '[:lower:]' <<<"$1")" \
  'BEGIN{FS=": "} { if (tolower($1) == n) { sub(/^[^:]*: /, ""); print } }'; }
line() { sed -n "s/^$1 //p" "$tmp/out"; }

# call_as CERT [curl args...]: call with the client certificate CERT of the set.
call_as() { local c=$1; shift; call --cert "$pki/$c.crt" --key "$pki/$c.key" "$@"; }
forged=(
  -H 'X-ssl-client-verify: SUCCESS' -H 'x-SSL-CLIENT-VERIFY: SUCCESS'
  -H 'X-ssl-client-s-dn: CN=agent-z,O=quorvane test'
  -H 'X-Forwarded-For: 203.0.113.9' -H 'x-forwarded-for: 198.51.100.1, 127.0.0.1'
  -H 'X-Real-IP: 203.0.113.9' -H 'Forwarded: for=203.0.113.9' -H 'Connection: close'
)
body='{"destination_ip":"192.0.2.7","jail":"sshd","expire_time":"2027-01-01T00:00:00Z"}'

# Callers: name | client certificate | verdict the upstream must get (a regex) | DN
cases=(
  "valid agent|agents/agent-a|^SUCCESS\$|CN=agent-a,O=quorvane test"
  "no certificate||^NONE\$|"
  "foreign CA, an agent's name|foreign/agent-a|^FAILED:|CN=agent-a,O=quorvane test"
  "revoked agent|agents/agent-revoked|^FAILED:certificate revoked\$|CN=agent-revoked,O=quorvane test"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name crt verdict dn <<<"$c"
  args=()
  [ -n "$crt" ] && args=(--cert "$pki/$crt.crt" --key "$pki/$crt.key")
  for with_forged in 0 1; do
    extra=()
    label=$name
    if [ $with_forged = 1 ]; then extra=("${forged[@]}"); label="$name + forged headers"; fi
    call "${args[@]}" "${extra[@]}" -H 'Content-Type: application/json' --data "$body" "$url/ban-ip"
    check "$label: reaches the upstream" 200 "$status"
    check "$label: method and body arrive unchanged" "POST /ban-ip HTTP/1.1|${#body}" \
      "$(line request)|$(line body-bytes)"
    v=$(received X-ssl-client-verify)
    if [ "$(wc -l <<<"$v")" = 1 ] && [[ "$v" =~ $verdict ]]; then ok "$label: verdict '$v'"
    else fail "$label: verdict lines '$v', expected one matching $verdict"; fi
    check "$label: subject DN" "$dn" "$(received X-ssl-client-s-dn)"
    check "$label: X-Forwarded-For" 127.0.0.1 "$(received X-Forwarded-For)"
    check "$label: X-Real-IP" 127.0.0.1 "$(received X-Real-IP)"
    check "$label: no Forwarded, no Connection" "" "$(received Forwarded)$(received Connection)"
  done
done

# Keep-alive to the upstream: consecutive callers share one upstream connection.
call_as agents/agent-b "$url/changes"
call_as agents/agent-b "$url/changes"
check "GET passes; upstream connection reused" "200 GET /changes HTTP/1.1 reused" \
  "$status $(line request) $([ "$(line connection-request)" -ge 2 ] && echo reused)"

# A waiting listing outlives the other routes' read timeout (15 s): the stand-in answers
# "Prefer: wait=17" after 17 s, as the service does when nothing wakes the agent.
started=$SECONDS
status=$(curl -sS -o "$tmp/out" -w '%{http_code}' --max-time 40 --cacert "$pki/server-ca.crt" \
  --cert "$pki/agents/agent-a.crt" --key "$pki/agents/agent-a.key" -H 'Prefer: wait=17' "$url/changes" 2>"$tmp/curl.err")
check "a waiting /changes is answered after its 17 s, not cut at 15 s" "200 waited" \
  "$status $( ((SECONDS - started >= 16)) && echo waited)"
check "the Prefer header reaches the copy" "wait=17" "$(received Prefer)"

# Protocols and ciphers.
call_as agents/agent-a --tlsv1.3 "$url/changes"
check "TLS 1.3" 200 "$status"
call_as agents/agent-a --tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256 "$url/changes"
check "TLS 1.2 with an AEAD suite" 200 "$status"
call_as agents/agent-a --tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-SHA "$url/changes"
check "TLS 1.2 with a CBC suite is refused" 000 "$status"

# Body limit: 1 MiB passes, one byte more is refused by nginx itself.
head -c 1048576 /dev/zero | tr '\0' 'x' > "$tmp/1m"
call_as agents/agent-a --data-binary "@$tmp/1m" "$url/ban-ip"
check "1 MiB body" "200 1048576" "$status $(line body-bytes)"
printf 'x' >> "$tmp/1m"
call_as agents/agent-a --data-binary "@$tmp/1m" "$url/ban-ip"
check "1 MiB + 1 body is refused" 413 "$status"

# Revocation as an operator does it: revoke, reload nginx, the agent is out.
call_as agents/agent-b "$url/changes"
check "agent-b before revocation" SUCCESS "$(received X-ssl-client-verify)"
bash "$QV_SOURCE_DIR/scripts/pki" revoke "$pki" agent-b
kill -HUP "$nginx_pid"
verdict=""
for _ in $(seq 50); do
  call_as agents/agent-b "$url/changes"
  verdict=$(received X-ssl-client-verify)
  [ "$verdict" = "FAILED:certificate revoked" ] && break
  sleep 0.1
done
check "agent-b after revocation and reload" "FAILED:certificate revoked" "$verdict"
call_as agents/agent-a "$url/changes"
check "agent-a after the reload" SUCCESS "$(received X-ssl-client-verify)"

if grep -E '\[(emerg|alert|crit)\]' "$tmp/nginx/logs/error.log"; then fail "nginx logged errors"; else ok "nginx error log clean"; fi
finish
