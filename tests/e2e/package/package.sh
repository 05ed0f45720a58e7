#!/usr/bin/env bash
# The Debian packages as an operator meets them: lintian finds no error and no warning
# that debian/*.lintian-overrides does not explain; dpkg -i installs them without starting
# or enabling anything; the files, the system user and the units are where the README
# says, and systemd-analyze verify accepts the installed units; the maintainer scripts
# restart only running units on an upgrade and stop everything on removal; an upgrade
# keeps an edited conffile; a purge leaves nothing but the operator's certificates.
#
# Packages: $QV_PACKAGE_DIR when set (already built), else scripts/package builds them.
# Runs as root and installs into this machine's system; whatever it installed is purged
# on every exit.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../deploy/lib.sh
. "$here/../deploy/lib.sh"

[ "$(id -u)" = 0 ] || skip "installs packages: needs root"
for tool in dpkg-deb lintian systemd-analyze unshare; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
packages=(quorvane-agent quorvane-server quorvane-admin)
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    echo "FAIL $p is already on this machine: not touching an installation of it"
    exit 1
  fi
done
[ ! -e /etc/quorvane ] && [ ! -e /var/lib/quorvane-agent ] ||
  { echo "FAIL /etc/quorvane or /var/lib/quorvane-agent exists already: not touching it"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-package.XXXXXX")
cleanup() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1
  rm -rf /etc/quorvane /var/lib/quorvane-agent "$tmp"
}
trap cleanup EXIT

debs="${QV_PACKAGE_DIR:-}"
if [ -z "$debs" ]; then
  debs="$tmp/dist"
  QV_DIST_DIR="$debs" "$QV_SOURCE_DIR/scripts/package" >"$tmp/package.log" 2>&1 ||
    { tail -50 "$tmp/package.log"; echo "FAIL scripts/package"; exit 1; }
fi
version=$(dpkg-parsechangelog -l "$QV_SOURCE_DIR/debian/changelog" -S Version)
files=()
for p in "${packages[@]}"; do
  f=$(ls "$debs/${p}_${version}_"*.deb 2>/dev/null | head -1)
  if [ -n "$f" ]; then files+=("$f"); else fail "no $p $version package in $debs"; fi
done
[ ${#files[@]} = 3 ] || { finish; exit 1; }

# --- lintian: no error, and every warning kept is listed with its reason in an override.
if out=$(lintian --fail-on error,warning --tag-display-limit 0 "${files[@]}" 2>&1); then
  ok "lintian: no error, no warning${out:+ ($out)}"
else
  fail "lintian: $out"
fi

# --- What each package holds (before anything is installed).
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's#^\./#/#'; }
declare -A must=(
  [quorvane-server]="/usr/bin/quorvane-server /lib/systemd/system/quorvane-server.service
    /lib/systemd/system/quorvane-server@.service /lib/systemd/system/quorvane-expired-cron.service
    /lib/systemd/system/quorvane-expired-cron.timer /lib/systemd/system/quorvane-history-prune.service
    /lib/systemd/system/quorvane-history-prune.timer /usr/lib/sysusers.d/quorvane.conf
    /etc/quorvane/App.toml /usr/share/man/man1/quorvane-server.1.gz
    /usr/share/quorvane-server/schema/001_ban_store.sql
    /usr/share/doc/quorvane-server/examples/nginx/quorvane.conf
    /usr/share/doc/quorvane-server/examples/nginx/snippets/quorvane-proxy.conf"
  [quorvane-admin]="/usr/bin/quorvane-admin /usr/share/man/man1/quorvane-admin.1.gz"
  [quorvane-agent]="/usr/bin/quorvane-agent /lib/systemd/system/quorvane-agent.service
    /etc/fail2ban/action.d/quorvane.conf /etc/quorvane/quorvane-drop.nft
    /usr/share/doc/quorvane-agent/examples/agent.toml /usr/share/man/man1/quorvane-agent.1.gz"
)
declare -A conffiles=(
  [quorvane-server]="/etc/quorvane/App.toml"
  [quorvane-admin]=""
  [quorvane-agent]="/etc/fail2ban/action.d/quorvane.conf /etc/quorvane/quorvane-drop.nft"
)
for f in "${files[@]}"; do
  p=$(dpkg-deb -f "$f" Package)
  listed=$(contents "$f")
  missing=$(for m in ${must[$p]}; do grep -qxF "$m" <<<"$listed" || echo "$m"; done)
  check "$p holds its files" "" "$missing"
  check "$p conffiles" "${conffiles[$p]}" \
    "$(dpkg-deb --ctrl-tarfile "$f" | tar -xOf - ./conffiles 2>/dev/null | sort | xargs)"
  # shlibs computed the libraries' packages (libpq for the server and the admin tool,
  # libcurl for the agent); nothing of the build machine's own paths.
  depends=$(dpkg-deb -f "$f" Depends)
  case "$p:$depends" in
    quorvane-agent:*libcurl*|quorvane-server:*libpq5*|quorvane-admin:*libpq5*) ok "$p Depends: $depends" ;;
    *) fail "$p Depends lacks its libraries: $depends" ;;
  esac
  if grep -q '^/usr/local\|^/opt' <<<"$listed"; then fail "$p installs into /usr/local or /opt"; fi
done

# --- The maintainer scripts, run with systemd seemingly up and every command that acts
# on units, users or file modes replaced by a recorder: a fresh install starts and
# enables nothing; an upgrade restarts only running units (try-restart), template
# copies included; a removal stops them all; an upgrade's prerm stops nothing.
mkdir -p "$tmp/fake" "$tmp/ctrl"
for c in systemctl deb-systemd-invoke deb-systemd-helper systemd-sysusers dpkg-statoverride; do
  # was-enabled and --list answer "no" (a unit the operator never enabled, no override).
  cat >"$tmp/fake/$c" <<EOF
#!/bin/sh
echo "$c \$*" >> "\$QV_CALLS"
case "\$*" in *was-enabled*|--list*) exit 1 ;; esac
exit 0
EOF
  chmod +x "$tmp/fake/$c"
done
# maint PACKAGE SCRIPT ARGS...: the calls it made, one a line.
maint() {
  local deb pkg=$1 script=$2 calls="$tmp/calls"
  deb=$(printf '%s\n' "${files[@]}" | grep "/${pkg}_")
  rm -rf "$tmp/ctrl/$pkg" && dpkg-deb -e "$deb" "$tmp/ctrl/$pkg"
  : >"$calls"
  shift 2
  unshare -m --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh \
    env QV_CALLS="$calls" PATH="$tmp/fake:$PATH" sh -e "$tmp/ctrl/$pkg/$script" "$@" >"$tmp/maint.log" 2>&1 ||
    echo "FAILED: $script $*: $(cat "$tmp/maint.log")" >>"$calls"
  cat "$calls"
}
server_units="quorvane-expired-cron.service quorvane-expired-cron.timer quorvane-history-prune.service quorvane-history-prune.timer quorvane-server.service"
calls=$(maint quorvane-server postinst configure)
if grep -Eq 'invoke (start|restart|try-restart)|helper enable|systemctl (start|enable)|FAILED' <<<"$calls"; then
  fail "server install starts or enables something: $calls"
else ok "server install starts and enables nothing"; fi
check "server install makes the user from sysusers" "systemd-sysusers quorvane.conf" \
  "$(grep -x 'systemd-sysusers quorvane.conf' <<<"$calls")"
check "server install gives App.toml to the group" \
  "dpkg-statoverride --update --add root quorvane 0640 /etc/quorvane/App.toml" \
  "$(grep -- '--add' <<<"$calls")"
calls=$(maint quorvane-server postinst configure 0.0.9)
check "server upgrade restarts the running units" "deb-systemd-invoke try-restart $server_units
deb-systemd-invoke try-restart quorvane-server@*.service" "$(grep 'invoke' <<<"$calls")"
calls=$(maint quorvane-server prerm remove)
check "server removal stops timers, services and copies" \
  "deb-systemd-invoke stop quorvane-expired-cron.timer quorvane-history-prune.timer quorvane-server.service quorvane-server@*.service quorvane-expired-cron.service quorvane-history-prune.service" \
  "$(grep 'invoke' <<<"$calls")"
check "server upgrade's prerm stops nothing" "" "$(maint quorvane-server prerm upgrade "$version")"
calls=$(maint quorvane-agent postinst configure)
if grep -Eq 'invoke (start|restart|try-restart)|helper enable|systemctl (start|enable)|FAILED' <<<"$calls"; then
  fail "agent install starts or enables something: $calls"
else ok "agent install starts and enables nothing"; fi
check "agent upgrade restarts it if it runs" "deb-systemd-invoke try-restart quorvane-agent.service" \
  "$(maint quorvane-agent postinst configure 0.0.9 | grep invoke)"
check "agent removal stops it" "deb-systemd-invoke stop quorvane-agent.service" \
  "$(maint quorvane-agent prerm remove | grep invoke)"

# --- Install for real.
if dpkg -i "${files[@]}" </dev/null >"$tmp/install.log" 2>&1; then ok "dpkg -i"
else fail "dpkg -i: $(cat "$tmp/install.log")"; finish; exit 1; fi

for p in "${packages[@]}"; do
  check "$p installed" "install ok installed" "$(dpkg-query -W -f='${Status}' "$p")"
done
check "system user" "quorvane:/nonexistent:/usr/sbin/nologin" \
  "$(getent passwd quorvane | awk -F: '{print $1 ":" $6 ":" $7}')"
uid=$(id -u quorvane 2>/dev/null || echo 65535)
if [ "$uid" -lt 1000 ]; then ok "quorvane is a system user ($uid)"; else fail "quorvane uid $uid"; fi
check "App.toml: root, group quorvane, 0640" "root:quorvane 640" "$(stat -c '%U:%G %a' /etc/quorvane/App.toml)"
check "App.toml names the packaged paths" "" "$(grep -n '/opt/quorvane\|/usr/local' /etc/quorvane/App.toml)"
enabled=$(find /etc/systemd/system -name 'quorvane*' 2>/dev/null)
check "no unit enabled by the installation" "" "$enabled"

for b in quorvane-server quorvane-admin quorvane-agent; do
  [ -x "/usr/bin/$b" ] && ok "/usr/bin/$b" || fail "/usr/bin/$b missing"
done
out=$(cd / && /usr/bin/quorvane-server help 2>&1); rc=$?
case "$rc:$out" in 0:*expired-cron*) ok "quorvane-server help" ;; *) fail "quorvane-server help: $rc: $out" ;; esac
out=$(cd / && /usr/bin/quorvane-admin --help 2>&1); rc=$?
case "$rc:$out" in 0:*history*) ok "quorvane-admin --help" ;; *) fail "quorvane-admin --help: $rc: $out" ;; esac
out=$(cd / && /usr/bin/quorvane-agent --help 2>&1); rc=$?
case "$rc:$out" in 0:*sync*) ok "quorvane-agent --help" ;; *) fail "quorvane-agent --help: $rc: $out" ;; esac
for b in quorvane-server quorvane-admin quorvane-agent; do
  # The page is the command's own help plus its sections: both must be in it.
  page=$(zcat "/usr/share/man/man1/$b.1.gz")
  if grep -q '^\.SH "*EXIT STATUS' <<<"$page" && grep -q '^\.SH "*FILES' <<<"$page" &&
     grep -q 'help' <<<"$page"; then ok "man page $b"; else fail "man page $b lacks its sections"; fi
done

# The schema the package ships is the project's.
if diff -r "$QV_SOURCE_DIR/schema" /usr/share/quorvane-server/schema >/dev/null; then ok "schema shipped"
else fail "shipped schema differs from schema/"; fi

# Every installed unit: verify says nothing, and the commands are the installed ones.
mkdir "$tmp/units"
ln -s /lib/systemd/system/quorvane-server@.service "$tmp/units/quorvane-server@8001.service"
for u in $server_units quorvane-agent.service "$tmp/units/quorvane-server@8001.service"; do
  case "$u" in /*) path=$u ;; *) path=/lib/systemd/system/$u ;; esac
  out=$(cd "$tmp" && systemd-analyze verify "$path" 2>&1); rc=$?
  if [ $rc = 0 ] && [ -z "$out" ]; then ok "verify $(basename "$u")"; else fail "verify $u ($rc): $out"; fi
done
check "units run the installed commands" "" \
  "$(grep -h '^ExecStart=' /lib/systemd/system/quorvane-* | grep -v '^ExecStart=/usr/bin/quorvane-')"
check "units read the packaged configuration" "" \
  "$(grep -hn '/opt/quorvane\|/usr/local' /lib/systemd/system/quorvane-* /etc/fail2ban/action.d/quorvane.conf)"

# --- Upgrades keep an edited conffile, without asking (standard input is closed): the
# same version built twice (installed again) and a newer build of the same files.
echo '# edited by the operator' >>/etc/quorvane/App.toml
echo '# edited by the operator' >>/etc/fail2ban/action.d/quorvane.conf
newer="$tmp/newer"
mkdir -p "$newer"
for f in "${files[@]}"; do
  rm -rf "$tmp/unpacked" && dpkg-deb -R "$f" "$tmp/unpacked"
  sed -i -e "s/^Version: .*/Version: ${version}+1/" \
    -e "s/(= ${version})/(= ${version}+1)/g" "$tmp/unpacked/DEBIAN/control"
  dpkg-deb -b "$tmp/unpacked" "$newer/" >/dev/null
done
for round in "again:${files[*]}" "newer:$(echo "$newer"/*.deb)"; do
  name=${round%%:*}
  # shellcheck disable=SC2086  # the package files, one word each
  if dpkg -i ${round#*:} </dev/null >"$tmp/upgrade.log" 2>&1; then ok "upgrade ($name)"
  else fail "upgrade ($name): $(cat "$tmp/upgrade.log")"; continue; fi
  check "edited App.toml kept ($name)" "# edited by the operator" "$(tail -1 /etc/quorvane/App.toml)"
  check "edited fail2ban action kept ($name)" "# edited by the operator" \
    "$(tail -1 /etc/fail2ban/action.d/quorvane.conf)"
  check "App.toml mode kept ($name)" "root:quorvane 640" "$(stat -c '%U:%G %a' /etc/quorvane/App.toml)"
  check "no unit enabled ($name)" "" "$(find /etc/systemd/system -name 'quorvane*' 2>/dev/null)"
done
check "newer version installed" "${version}+1" "$(dpkg-query -W -f='${Version}' quorvane-server)"

# --- Purge: the state and the secrets go; the operator's certificate stays.
mkdir -p /var/lib/quorvane-agent/queue
echo report >/var/lib/quorvane-agent/queue/1
echo 'server_url = "https://x"' >/etc/quorvane/agent.toml
echo 'PGPASSWORD=x' >/etc/quorvane/database.env
echo cert >/etc/quorvane/agent.crt
installed=$(for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u)
if dpkg --purge "${packages[@]}" </dev/null >"$tmp/purge.log" 2>&1; then ok "dpkg --purge"
else fail "dpkg --purge: $(cat "$tmp/purge.log")"; fi
for p in "${packages[@]}"; do
  check "$p gone" "" "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -v not-installed)"
done
# Directories shared with other packages (/usr/bin, /etc/fail2ban/action.d, ...) stay.
left=$(while read -r f; do { [ -f "$f" ] || [ -L "$f" ]; } && [ ! -d "$f" ] && echo "$f"; done <<<"$installed")
check "no installed file left" "" "$left"
check "only the operator's certificate left in /etc/quorvane" "agent.crt" "$(ls -A /etc/quorvane 2>&1)"
check "agent state removed" "" "$(ls -d /var/lib/quorvane-agent 2>/dev/null)"
check "statoverride removed" "" "$(dpkg-statoverride --list /etc/quorvane/App.toml)"
check "no unit left" "" "$(ls /lib/systemd/system/quorvane* /etc/systemd/system/*/quorvane* 2>/dev/null)"

finish
