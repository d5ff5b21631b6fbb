#!/usr/bin/env bash
# HTTP load: quarn's server against nginx answering a fixed body, both on
# loopback, pinned to the same cores, measured by wrk with the same
# connections, threads and duration. Prints requests/s and p99 latency of
# both and the ratios. Builds nothing: it runs build/cmd/quarn/quarn (set
# QUARN_BINARY to use another build).
#
#   bench/http_load.sh              # defaults below
#   CORES=2 DURATION=10s CONNECTIONS=64 ROUNDS=3 bench/http_load.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
QUARN_BINARY="${QUARN_BINARY:-$ROOT/build/cmd/quarn/quarn}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
TARGET_PATH="${TARGET_PATH:-/healthz}"
NCPU="$(nproc)"
# Servers get CORES cores (default: half the machine, at most 4) and wrk the
# next ones, so the load generator does not steal the servers' time.
CORES="${CORES:-$(( NCPU / 2 < 1 ? 1 : (NCPU / 2 > 4 ? 4 : NCPU / 2) ))}"
WRK_THREADS="${WRK_THREADS:-$CORES}"
ROUNDS="${ROUNDS:-3}"

for tool in wrk nginx taskset python3; do
  command -v "$tool" >/dev/null || { echo "http_load: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
done
[ -x "$QUARN_BINARY" ] || { echo "http_load: no quarn binary at $QUARN_BINARY (build it first: scripts/build.sh release quarn)" >&2; exit 2; }

server_cpus="0-$(( CORES - 1 ))"
if [ $(( CORES + WRK_THREADS )) -le "$NCPU" ]; then
  wrk_cpus="$CORES-$(( CORES + WRK_THREADS - 1 ))"
else
  wrk_cpus="0-$(( NCPU - 1 ))"  # too few cores to keep them apart
fi

work="$(mktemp -d /tmp/quarn-http-load.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "http_load: nothing listens on port $1" >&2
  return 1
}

# CPU time (clock ticks, user + system) used so far by a process and its
# children that are still running (nginx's workers).
cpu_ticks() {
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
total = 0
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    # fields[1] is the parent pid; fields[11], fields[12] utime and stime
    if pid == root or fields[1] == root:
        total += int(fields[11]) + int(fields[12])
print(total)
PY
}

# Runs wrk against $1 while measuring the CPU of process $2 and prints
# "<requests/s> <p99 in microseconds> <socket errors> <CPU microseconds per request>".
measure() {
  local url="$1" pid="$2" out before after
  before="$(cpu_ticks "$pid")"
  out="$(taskset -c "$wrk_cpus" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$url")"
  after="$(cpu_ticks "$pid")"
  python3 - "$out" "$before" "$after" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text, before, after, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
total = int(re.search(r"(\d+) requests in", text).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
scale = {"us": 1, "ms": 1000, "s": 1000000}[m.group(2)]
errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
failed = sum(int(x) for x in errors.groups()) if errors else 0
cpu_us = (after - before) * 1e6 / hz / max(total, 1)
print(f"{rps:.0f} {float(m.group(1)) * scale:.0f} {failed} {cpu_us:.2f}")
PY
}

start_quarn() {
  qport="$(free_port)"
  PORT="$qport" taskset -c "$server_cpus" "$QUARN_BINARY" -config "$work/none.toml" >"$work/quarn.log" 2>&1 &
  qpid="$!"
  pids+=("$qpid")
  wait_port "$qport"
}

start_nginx() {
  nport="$(free_port)"
  sed -e "s|@WORKERS@|$CORES|g" -e "s|@PORT@|$nport|g" -e "s|@DIR@|$work|g" "$ROOT/bench/nginx.conf.in" >"$work/nginx.conf"
  taskset -c "$server_cpus" nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  npid="$!"
  pids+=("$npid")
  wait_port "$nport"
}

# Both servers stay up; rounds alternate between them so that a change in
# the machine's load touches both alike, and the median of each is kept.
start_quarn
start_nginx
q_url="http://127.0.0.1:$qport$TARGET_PATH"
n_url="http://127.0.0.1:$nport/"
for url in "$q_url" "$n_url"; do
  taskset -c "$wrk_cpus" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" -d 2s "$url" >/dev/null  # warm-up
done
: >"$work/quarn.runs"
: >"$work/nginx.runs"
for _ in $(seq 1 "$ROUNDS"); do
  measure "$q_url" "$qpid" >>"$work/quarn.runs"
  measure "$n_url" "$npid" >>"$work/nginx.runs"
done
median() {  # column $2 of file $1
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
q_rps="$(median "$work/quarn.runs" 1)"; q_p99="$(median "$work/quarn.runs" 2)"
n_rps="$(median "$work/nginx.runs" 1)"; n_p99="$(median "$work/nginx.runs" 2)"
q_cpu="$(median "$work/quarn.runs" 4)"; n_cpu="$(median "$work/nginx.runs" 4)"
q_err="$(awk '{ s += $3 } END { print s }' "$work/quarn.runs")"
n_err="$(awk '{ s += $3 } END { print s }' "$work/nginx.runs")"
echo "quarn runs (req/s, p99 us, socket errors, CPU us/request):" $(tr '\n' ';' <"$work/quarn.runs")
echo "nginx runs (req/s, p99 us, socket errors, CPU us/request):" $(tr '\n' ';' <"$work/nginx.runs")

python3 - "$q_rps" "$q_p99" "$n_rps" "$n_p99" "$q_cpu" "$n_cpu" "$CORES" "$CONNECTIONS" "$DURATION" "$q_err" "$n_err" <<'PY'
import sys
q_rps, q_p99, n_rps, n_p99, q_cpu, n_cpu = map(float, sys.argv[1:7])
cores, conns, dur, q_err, n_err = sys.argv[7:12]
rps_ratio = q_rps / n_rps
p99_ratio = q_p99 / n_p99 if n_p99 > 0 else float("inf")
cpu_ratio = q_cpu / n_cpu if n_cpu > 0 else float("inf")
print(f"HTTP load: {cores} server cores, {conns} connections, {dur} per run, median of the runs")
print(f"  quarn  {q_rps:>10.0f} req/s   p99 {q_p99 / 1000:>7.3f} ms   CPU {q_cpu:>6.2f} us/req   socket errors {q_err}")
print(f"  nginx  {n_rps:>10.0f} req/s   p99 {n_p99 / 1000:>7.3f} ms   CPU {n_cpu:>6.2f} us/req   socket errors {n_err}")
print(f"  ratio  {rps_ratio:>10.2f}x req/s p99 {p99_ratio:>7.2f}x      CPU {cpu_ratio:>6.2f}x")
ok = rps_ratio >= 0.8 and p99_ratio <= 2.0
print("  target (>= 0.8x req/s, p99 <= 2x):", "met" if ok else "NOT met")
PY
