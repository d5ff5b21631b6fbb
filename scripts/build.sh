#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [release|sanitize|tsan] [ninja targets...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
shift || true
case "$kind" in
  release) dir="$ROOT/build"; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) dir="$ROOT/build-sanitize"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=ON) ;;
  tsan) dir="$ROOT/build-tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TSAN=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# Compiler cache hits across checkouts in other folders (CI clones afresh).
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$ROOT" -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -- "$@"
