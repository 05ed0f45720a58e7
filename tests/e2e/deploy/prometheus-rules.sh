#!/usr/bin/env bash
# The shipped Prometheus files: promtool accepts the scrape example and the rules, and
# the rules' own unit tests pass (an alert that fires when and only when it should).
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
command -v promtool >/dev/null 2>&1 || skip "promtool is not installed (package prometheus)"

dir=$QV_SOURCE_DIR/deploy/prometheus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# promtool resolves rule files from the file's directory; it writes nothing there.
for step in "check config prometheus.yml" "check rules quorvane-rules.yml" "test rules quorvane-rules.test.yml"; do
  # shellcheck disable=SC2086
  if out=$(cd "$dir" && promtool $step 2>&1); then ok "promtool $step"
  else fail "promtool $step: $out"; fi
done
# A rule that names a metric the service does not export would never fire: every
# quorvane_ name in the rules and the dashboard is one the service exports.
exported=$(grep -rhoE '"quorvane_[a-z_]+' "$QV_SOURCE_DIR/src" | tr -d '"' | sort -u)
for file in "$dir/quorvane-rules.yml" "$dir/grafana-dashboard.json"; do
  for name in $(grep -oE 'quorvane_[a-z_]+' "$file" | sed -E 's/_(bucket|count|sum)$//' | sort -u); do
    if grep -qx "$name" <<<"$exported"; then ok "$(basename "$file"): $name is exported"
    else fail "$(basename "$file"): $name is not exported by the service"; fi
  done
done
finish
