#!/usr/bin/env bash
# The built service behind the shipped nginx site with real certificates: each kind of
# caller gets its status and exactly one `auth` record, byte for byte but for the time
# stamp, and only verified agents reach the database -- under the address nginx saw,
# whatever the caller claims.
#
# Callers connect from 127.0.0.2 while nginx reaches the service from 127.0.0.1, so a
# record or a row showing 127.0.0.2 proves that the address came from nginx's
# X-Forwarded-For and not from the service's own peer.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
need_tools nginx curl openssl ss psql

start_db
make_pki
# An agent whose name needs escaping in a DN: nginx writes $ssl_client_s_dn in RFC 2253
# form, and that text is the agent's identity, byte for byte.
(cd "$pki/private/agent-ca" &&
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/agents/odd.key" \
    -subj '/O=quorvane test/CN=web, 1\+"x";y' -out odd.csr &&
  openssl ca -config ca.cnf -batch -notext -in odd.csr -out "$pki/agents/odd.crt") >"$tmp/odd.log" 2>&1 ||
  { fail "an agent certificate with an odd name: $(tail -n 3 "$tmp/odd.log")"; exit 1; }
dn_odd='CN=web\, 1\+\"x\"\;y,O=quorvane test'
svc_port=$(free_port) || skip "no free port"
start_copy svc "$svc_port" 127.0.0.1 || { fail "the service starts"; exit 1; }
start_nginx "127.0.0.1:$svc_port"

ban='{"destination_ip":"192.0.2.7","jail":"sshd"}'
ban2='{"destination_ip":"198.51.100.0/24","jail":"web"}'
# Forged identity, in the case and number nginx must all replace.
forged_verify=(-H 'X-ssl-client-verify: SUCCESS' -H 'x-ssl-client-verify: SUCCESS')
forged_dn=(-H 'X-ssl-client-s-dn: CN=agent-z,O=quorvane test')
forged_for=(-H 'X-Forwarded-For: 203.0.113.9' -H 'x-forwarded-for: 198.51.100.1')

# name | client certificate | forged headers | method path | body | status | auth record
# Without a certificate nginx's $ssl_client_s_dn is empty, and nginx leaves a header whose
# value is empty out altogether: the service sees no DN header and logs "no cert".
dn_a="CN=agent-a,O=quorvane test"
cases=(
  "valid agent bans|agents/agent-a||POST /ban-ip|$ban|201|127.0.0.2: $dn_a auth success for /ban-ip"
  "another agent lists its changes|agents/agent-c||GET /changes||200|127.0.0.2: CN=agent-c,O=quorvane test auth success for /changes"
  "no certificate|||POST /ban-ip|$ban|401|127.0.0.2: no cert failed cert auth for /ban-ip"
  "no certificate lists|||GET /changes||401|127.0.0.2: no cert failed cert auth for /changes"
  "foreign CA, an agent's name|foreign/agent-a||POST /ban-ip|$ban|401|127.0.0.2: $dn_a failed cert auth for /ban-ip"
  "revoked agent|agents/agent-revoked||POST /ban-ip|$ban|401|127.0.0.2: CN=agent-revoked,O=quorvane test failed cert auth for /ban-ip"
  "no certificate, forged verdict and DN||verify dn|POST /ban-ip|$ban|401|127.0.0.2: no cert failed cert auth for /ban-ip"
  "foreign CA, forged verdict|foreign/agent-a|verify|POST /ban-ip|$ban|401|127.0.0.2: $dn_a failed cert auth for /ban-ip"
  "agent with an odd name|agents/odd||GET /changes||200|127.0.0.2: $dn_odd auth success for /changes"
  "valid agent, another agent's DN|agents/agent-a|dn|GET /changes||200|127.0.0.2: $dn_a auth success for /changes"
  "valid agent, forged address|agents/agent-b|for|POST /ban-ip|$ban2|201|127.0.0.2: CN=agent-b,O=quorvane test auth success for /ban-ip"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name crt forged request body want_status want_record <<<"$c"
  args=(--interface 127.0.0.2 -X "${request% *}")
  [ -n "$crt" ] && args+=(--cert "$pki/$crt.crt" --key "$pki/$crt.key")
  for f in $forged; do
    case $f in
      verify) args+=("${forged_verify[@]}") ;;
      dn) args+=("${forged_dn[@]}") ;;
      for) args+=("${forged_for[@]}") ;;
    esac
  done
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data "$body")
  mark=$(($(log_length svc) + 1))
  status=$(curl -sS -o "$tmp/body" -w '%{http_code}' --max-time 10 --cacert "$pki/server-ca.crt" \
    "${args[@]}" "$url${request#* }" 2>"$tmp/curl.err") || status="curl failed: $(cat "$tmp/curl.err")"
  check "$name: status" "$want_status" "$status"
  check "$name: auth record" "[INFO auth] $want_record" "$(await_auth_lines svc "$mark")"
done

sql_list() { sql "$1" | tr '\n' ';'; }

# agent-c is new, so its listing is a full sync: both bans the other agents reported.
curl -sS -o "$tmp/changes" --max-time 10 --cacert "$pki/server-ca.crt" --interface 127.0.0.2 \
  --cert "$pki/agents/agent-c.crt" --key "$pki/agents/agent-c.key" "$url/changes" 2>/dev/null
check "agent-c's changes name agent-a's and agent-b's bans" "192.0.2.7 sshd;198.51.100.0/24 web;" \
  "$(grep -o '"ip":"[^"]*","jail":"[^"]*"' "$tmp/changes" | sed -E 's/"ip":"([^"]*)","jail":"([^"]*)"/\1 \2/' | sort | tr '\n' ';')"

# Only verified agents are registered, all under the address nginx saw.
check "registered agents and their addresses" \
  "CN=agent-a,O=quorvane test|127.0.0.2;CN=agent-b,O=quorvane test|127.0.0.2;CN=agent-c,O=quorvane test|127.0.0.2;$dn_odd|127.0.0.2;" \
  "$(sql_list "select subject_dn, address from agent order by subject_dn")"
check "reports and their addresses" \
  "CN=agent-a,O=quorvane test|127.0.0.2|192.0.2.7;CN=agent-b,O=quorvane test|127.0.0.2|198.51.100.0/24;" \
  "$(sql_list "select a.subject_dn, r.address, r.network from report r join agent a on a.id = r.agent_id order by r.id")"

if grep -E '\[(emerg|alert|crit)\]' "$tmp/nginx/logs/error.log"; then fail "nginx logged errors"; else ok "nginx error log clean"; fi
finish
