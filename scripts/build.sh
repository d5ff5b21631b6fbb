#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [release|sanitize|tsan|fuzz] [ninja targets...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
shift || true
case "$kind" in
  release) dir="$ROOT/build"; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) dir="$ROOT/build-sanitize"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=ON) ;;
  tsan) dir="$ROOT/build-tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TSAN=ON) ;;
  fuzz) dir="$ROOT/build-fuzz"
    # Without precompiled headers here, a source that leans on one for a
    # header it does not include still fails somewhere.
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_TOOLCHAIN_FILE=$ROOT/fuzz/toolchain.cmake" -DQUARN_FUZZ=ON
      -DQUARN_PCH=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# Compiler cache hits across checkouts in other folders (CI clones afresh):
# paths below the checkout are hashed relative to it, the working directory
# not at all. The tests share a precompiled header, which the cache can only
# serve with these sloppiness settings; a header new to the cache is fine.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$ROOT" -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -- "$@"
