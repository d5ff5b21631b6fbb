#!/bin/sh
# Runs one fuzz target briefly from its seeds alone, as the test command
# does: a fresh working corpus each time (the seed directory is only read),
# a fixed random seed so the same inputs run on every machine, and a cap on
# both the number of inputs and the time.
#   run_seeds.sh <fuzzer> <seed dir> <work dir> <runs> <seconds> [dictionary]
set -eu
fuzzer=$1 seeds=$2 work=$3 runs=$4 seconds=$5
dict=${6:-}
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
set -- -runs="$runs" -max_total_time="$seconds" -seed=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1
if [ -n "$dict" ]; then set -- "$@" -dict="$dict"; fi
exec "$fuzzer" "$@" "$work/corpus" "$seeds"
