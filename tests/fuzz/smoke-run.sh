#!/bin/sh
# One short libFuzzer run: smoke-run.sh FUZZER CORPUS WORKDIR SECONDS [DICT]
# Exits 77 (skipped) when the fuzzer has not been built.
fuzzer=$1 corpus=$2 work=$3 seconds=$4 dict=$5
if [ ! -x "$fuzzer" ]; then
  echo "SKIPPED: $fuzzer is not built; it needs clang-14 and libFuzzer:"
  echo "  cmake --preset fuzz && cmake --build --preset fuzz"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work/new" || exit 1
set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/"
if [ -n "$dict" ]; then set -- "$@" -dict="$dict"; fi
# New inputs go to the scratch directory; the committed seeds are only read.
exec "$fuzzer" "$@" "$work/new" "$corpus"
