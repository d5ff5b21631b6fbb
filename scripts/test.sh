#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite twice:
# the release build, and the AddressSanitizer + UndefinedBehaviorSanitizer
# build; then runs every fuzz target briefly from its seeds (clang 16, see
# fuzz/README.md), and the concurrency tests (HTTP client, cache, rate
# limiters, search service) under ThreadSanitizer. Exits non-zero on any
# failure.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
jobs="$(nproc)"
status=0

"$ROOT/scripts/build.sh" release
(cd "$ROOT/build" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$ROOT/scripts/build.sh" sanitize
(cd "$ROOT/build-sanitize" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

# Fuzz stage: each target from its seeds alone, a fixed number of inputs.
if [ ! -f "$ROOT/build-fuzz/build.ninja" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/fuzz/toolchain.cmake" -DQUARN_FUZZ=ON
fi
cmake --build "$ROOT/build-fuzz" --target fuzzers
(cd "$ROOT/build-fuzz" && ctest -L fuzz --output-on-failure -j "$jobs") || status=1

# ThreadSanitizer stage: only the test programs of the code that shares
# state between threads, and of those only the suites that exercise it.
tsan_binaries=(quarn_http_test quarn_cache_test quarn_middleware_test quarn_search_test)
tsan_suites='ClientTest|ServerTest|ServerListen|Cache|ValkeyClient|RateLimit|IPLimiter|GlobalRateLimit|GlobalLimiter|BurstRateLimit|BurstLimiter|PeriodicTask|ProtectionChain|Search|CachedSearch|NewService'
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"$ROOT/scripts/build.sh" tsan "${tsan_binaries[@]}"
(cd "$ROOT/build-tsan" && ctest --output-on-failure -j "$jobs" --timeout 600 \
  -R "^($tsan_suites)\." -E '_NOT_BUILT$') || status=1

exit "$status"
