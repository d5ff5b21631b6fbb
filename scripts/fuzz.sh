#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, AddressSanitizer + UBSan) and fuzzes
# them for as long as asked. Corpora grown here are kept in
# build-sanitize/fuzz/long/<target>/corpus and reused by the next run; crashing,
# leaking and slow inputs land in build-sanitize/fuzz/long/<target>/artifacts.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [TARGET...]
#     -t  time per target; 0 runs until interrupted (default 300)
#     -j  targets fuzzed at once (default: the number of cores)
#     TARGET  names such as json_reader or google (default: all);
#             `scripts/fuzz.sh -l` lists them.
# Exits non-zero when any target found a failing input.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-sanitize"
seconds=300
parallel="$(nproc)"
list=0
while getopts "t:j:l" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    l) list=1 ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

all_targets() {
  sed -n 's/^quarn_fuzzer(\([a-z0-9_]*\) .*/\1/p' "$ROOT/fuzz/CMakeLists.txt"
}
if [ "$list" = 1 ]; then all_targets; exit 0; fi

"$ROOT/scripts/build.sh" sanitize fuzzers

if [ "$#" -eq 0 ]; then
  mapfile -t targets < <(all_targets)
else
  targets=("$@")
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local name="$1" bin="$BUILD/fuzz/fuzz_$1" seeds="$ROOT/fuzz/corpus/$1"
  local work="$BUILD/fuzz/long/$1"
  if [ ! -x "$bin" ]; then echo "fuzz: no target $name" >&2; return 2; fi
  mkdir -p "$work/corpus" "$work/artifacts"
  local args=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/" -print_final_stats=1)
  if [ "$seconds" != 0 ]; then args+=(-max_total_time="$seconds"); fi
  local dict
  dict="$(sed -n "s/^quarn_fuzzer($name .*DICT \([a-z0-9_.]*\)).*/\1/p" "$ROOT/fuzz/CMakeLists.txt")"
  if [ -n "$dict" ]; then args+=(-dict="$ROOT/fuzz/dict/$dict"); fi
  if "$bin" "${args[@]}" "$work/corpus" "$seeds" >"$work/log" 2>&1; then
    echo "fuzz: $name ok ($(find "$work/corpus" -type f | wc -l) inputs in its corpus)"
  else
    echo "fuzz: $name FAILED, see $work/log and $work/artifacts/" >&2
    return 1
  fi
}

failed="$(mktemp)"
trap 'rm -f "$failed"' EXIT
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  (run_one "$name" || echo "$name" >>"$failed") &
done
wait
if [ -s "$failed" ]; then
  echo "fuzz: failing targets: $(tr '\n' ' ' <"$failed")" >&2
  exit 1
fi
