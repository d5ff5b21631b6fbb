#!/usr/bin/env bash
# The long soak run: builds the release binary and the soak tests, runs
# every soak case of tests/soak at its long scale (hostile engines, slow
# and abusive clients, a failing cache, limiters under load) and prints
# all figures at the end: latencies, peak memory, descriptors, counts.
# All traffic stays on loopback; every case is bounded in time and count
# (the whole run takes about ten minutes). Exits non-zero if a case fails.
#
#   scripts/soak.sh                    # every case
#   scripts/soak.sh 'CacheFailure*'    # a GoogleTest filter
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" release quarn quarn_soak_test

export QUARN_SOAK_SCALE=long
export QUARN_BINARY="$ROOT/build/cmd/quarn/quarn"
log="$(mktemp /tmp/quarn-soak-XXXXXX.log)"
trap 'rm -f "$log"' EXIT

status=0
"$ROOT/build/tests/soak/quarn_soak_test" --gtest_filter="${1:-*}" 2>&1 | tee "$log" || status=$?

echo
echo "== soak figures =="
grep '^SOAK-FIGURE ' "$log" | sed 's/^SOAK-FIGURE //' || true
exit "$status"
