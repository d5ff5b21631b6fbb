#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite twice:
# the release build, and the AddressSanitizer + UndefinedBehaviorSanitizer
# build. Exits non-zero on any failure.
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

exit "$status"
