#!/usr/bin/env bash
# scripts/pki: the set it makes verifies as nginx will check it (CRL for the whole
# chain), re-running it never silently replaces a CA, and revoking works.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
command -v openssl >/dev/null 2>&1 || skip "openssl is not installed"

pki() { bash "$QV_SOURCE_DIR/scripts/pki" "$@" 2>"$tmp/pki.err"; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-pki.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
d="$tmp/set"

pki init "$d" agent-x agent-y
check "init" 0 $?

# verify CERT CA_FILE PURPOSE [CRL]: OK, or the first error of openssl verify by its
# number (20 unknown issuer, 23 revoked, 26 wrong purpose). With a CRL, the whole chain
# is checked against it, as nginx does.
verify() {
  local out
  if out=$(openssl verify -purpose "$3" -CAfile "$2" ${4:+-CRLfile "$4" -crl_check_all} "$1" 2>&1); then
    echo OK
  else
    grep -o 'error [0-9]*' <<<"$out" | head -1
  fi
}
while IFS='|' read -r name cert ca purpose crl expected; do
  check "$name" "$expected" "$(verify "$d/$cert" "$d/$ca" "$purpose" "${crl:+$d/$crl}")"
done <<'TABLE'
agent-x is a client|agents/agent-x.crt|agent-ca.crt|sslclient|agent-ca.crl|OK
agent-y is a client|agents/agent-y.crt|agent-ca.crt|sslclient|agent-ca.crl|OK
revoked agent|agents/agent-revoked.crt|agent-ca.crt|sslclient|agent-ca.crl|error 23
foreign agent-a|foreign/agent-a.crt|agent-ca.crt|sslclient|agent-ca.crl|error 20
server is a server|server.crt|server-ca.crt|sslserver||OK
server is no agent|server.crt|agent-ca.crt|sslclient|agent-ca.crl|error 20
agent is no server|agents/agent-x.crt|agent-ca.crt|sslserver|agent-ca.crl|error 26
TABLE
check "server names" "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1" \
  "$(openssl x509 -in "$d/server.crt" -noout -ext subjectAltName | tail -1 | sed 's/^ *//')"
check "private keys are private" "600 600 700" \
  "$(stat -c %a "$d/server.key" "$d/agents/agent-x.key" "$d/private" | tr '\n' ' ' | sed 's/ $//')"

# A second init refuses and leaves the set as it was; --force makes a new one.
before=$(sha256sum "$d/agent-ca.crt")
pki init "$d"
check "second init refuses" "1 $before" "$? $(sha256sum "$d/agent-ca.crt")"
touch "$d/operator-notes.txt"
pki init --force "$d"
check "--force replaces the set" 0 $?
if [ "$(sha256sum "$d/agent-ca.crt")" != "$before" ]; then ok "--force made a new CA"; else fail "--force kept the CA"; fi
if [ -e "$d/operator-notes.txt" ]; then ok "--force leaves other files alone"; else fail "--force removed a foreign file"; fi
check "old agents are gone after --force" "no" "$([ -e "$d/agents/agent-x.crt" ] && echo yes || echo no)"

# More agents, bad names, revocation.
pki agent "$d" agent-d
check "agent-d issued and valid" "0 OK" "$? $(verify "$d/agents/agent-d.crt" "$d/agent-ca.crt" sslclient "$d/agent-ca.crl")"
pki agent "$d" agent-d
check "issuing agent-d twice refuses" 1 $?
for bad in ../escape 'a/b' '-rf' 'x,CN=admin' ''; do
  pki agent "$d" "$bad"
  check "bad name '$bad' refused" 1 $?
done
check "no file made for a bad name" "" "$(find "$tmp" -name '*escape*' -o -name 'b.*' -o -name '*CN=admin*')"
pki revoke "$d" agent-a
check "revoke agent-a" "0 error 23" \
  "$? $(verify "$d/agents/agent-a.crt" "$d/agent-ca.crt" sslclient "$d/agent-ca.crl")"
check "agent-b still valid" OK "$(verify "$d/agents/agent-b.crt" "$d/agent-ca.crt" sslclient "$d/agent-ca.crl")"
pki crl "$d"
check "a fresh CRL keeps both revocations" "0 2" \
  "$? $(openssl crl -in "$d/agent-ca.crl" -noout -text | grep -c 'Serial Number')"

finish
