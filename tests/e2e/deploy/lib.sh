# shellcheck shell=bash
# Shared helpers of the deployment tests (sourced).

QV_SOURCE_DIR=${QV_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
failures=0
passes=0

ok() { passes=$((passes + 1)); echo "ok   $*"; }
fail() { failures=$((failures + 1)); echo "FAIL $*"; }

# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" == "$3" ]; then ok "$1"; else fail "$1: expected '$2', got '$3'"; fi
}

skip() { echo "SKIP: $*"; exit 77; }

finish() {
  echo "$passes passed, $failures failed"
  [ "$failures" = 0 ]
}
