#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite twice:
# the release build, and the AddressSanitizer + UndefinedBehaviorSanitizer
# build, clang 16 (the page tests in headless chromium and the short soak
# tests run in both); then runs every fuzz target of that tree briefly from
# its seeds (see fuzz/README.md), and the concurrency tests (HTTP client, cache, rate
# limiters, search service) under ThreadSanitizer. Each stage ends with one
# line of its counts and times, the run with one line of the totals.
# Exits non-zero on any failure.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh" || exit 1
jobs="$(nproc)"
passed=0
failed=0
summary=()
started=$SECONDS

span() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# stage NAME BUILD_KIND "NINJA TARGETS" TEST_DIR [CTEST ARGS...]
# Builds, runs ctest in TEST_DIR, and prints the stage's closing line. A
# build that fails counts as one failure and its tests are not run.
stage() {
  local name="$1" kind="$2" targets="$3" dir="$4"
  shift 4
  local t0=$SECONDS build_rc test_rc ok=0 bad=0 build_time test_time line log
  # shellcheck disable=SC2086
  "$ROOT/scripts/build.sh" "$kind" $targets
  build_rc=$?
  build_time=$((SECONDS - t0))
  t0=$SECONDS
  if [ "$build_rc" -ne 0 ]; then
    bad=1
    line="$name: build failed"
  else
    log="$(mktemp)"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log"
    test_rc=${PIPESTATUS[0]}
    # ctest closes with "N% tests passed, F tests failed out of T".
    if read -r total fails < <(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/p' "$log" | tail -n 1); then
      ok=$((total - fails))
      bad=$fails
    fi
    if [ "$test_rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
    rm -f "$log"
    line="$name: $ok passed, $bad failed"
  fi
  test_time=$((SECONDS - t0))
  line="$line (build $(span "$build_time"), tests $(span "$test_time"))"
  echo "== stage $line"
  summary+=("$line")
  passed=$((passed + ok))
  failed=$((failed + bad))
}

stage release release "" "$ROOT/build" --timeout 300

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
stage sanitize sanitize "" "$ROOT/build-sanitize" --timeout 600 -LE fuzz

# Fuzz stage: each target from its seeds alone, a fixed number of inputs.
# The sanitizer tree holds the targets, so its build has already made them.
stage fuzz fuzz fuzzers "$ROOT/build-sanitize" -L fuzz

# ThreadSanitizer stage: only the test programs of the code that shares
# state between threads, and of those only the suites that exercise it.
tsan_binaries="quarn_http_test quarn_cache_test quarn_middleware_test quarn_search_test"
tsan_suites='ClientTest|ServerTest|ServerListen|Cache|CacheOnServer|ValkeyClient|RateLimit|IPLimiter|GlobalRateLimit|GlobalLimiter|BurstRateLimit|BurstLimiter|PeriodicTask|ProtectionChain|Search|CachedSearch|Coalescing|NewService'
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
stage tsan tsan "$tsan_binaries" "$ROOT/build-tsan" --timeout 600 -R "^($tsan_suites)\." -E '_NOT_BUILT$'

echo
for line in "${summary[@]}"; do echo "   $line"; done
echo "$passed passed, $failed failed ($(span $((SECONDS - started))) in all)"
[ "$failed" -eq 0 ]
