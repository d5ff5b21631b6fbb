#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [release|sanitize|tsan|fuzz] [ninja targets...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
shift || true
case "$kind" in
  release) dir="$ROOT/build"; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  # One clang tree runs the tests under the sanitizers and builds the fuzz
  # targets from the same module objects (`fuzz` names that tree too). Its
  # modules build without the precompiled header, so a source that leans on
  # it for a header it does not include still fails somewhere.
  sanitize | fuzz) dir="$ROOT/build-sanitize"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/clang_toolchain.cmake"
      -DQUARN_SANITIZE=ON -DQUARN_FUZZ=ON -DQUARN_MODULE_PCH=OFF) ;;
  tsan) dir="$ROOT/build-tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TSAN=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# Compiler cache hits across checkouts in other folders (CI clones afresh):
# paths below the checkout are hashed relative to it, the working directory
# not at all. The tests share a precompiled header, which the cache can only
# serve with these sloppiness settings; a header new to the cache is fine.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
# A tree configured with other settings (an older checkout's, or another
# compiler) is configured afresh rather than patched.
if [ -f "$dir/CMakeCache.txt" ]; then
  for flag in "${flags[@]}"; do
    setting="${flag#-D}"
    if ! grep -qxF -e "${setting%%=*}:BOOL=${setting#*=}" -e "${setting%%=*}:STRING=${setting#*=}" \
      -e "${setting%%=*}:FILEPATH=${setting#*=}" -e "${setting%%=*}:UNINITIALIZED=${setting#*=}" "$dir/CMakeCache.txt"; then
      rm -rf "$dir"
      break
    fi
  done
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$ROOT" -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -- "$@"
