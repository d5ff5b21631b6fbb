#!/usr/bin/env bash
# HTTP load: quarn's server against nginx answering a fixed body, both on
# loopback, pinned to the same cores, measured by wrk with the same
# connections, threads and duration, for each connection count in turn.
# Prints requests/s, p99 latency and CPU per request of both and the
# ratios. Builds nothing: it runs build/cmd/quarn/quarn (set QUARN_BINARY
# to use another build; QUARN_REFERENCE adds a second quarn binary, say an
# older build, measured in the same rounds).
#
#   bench/http_load.sh              # defaults below
#   CORES=2 DURATION=10s CONNECTIONS="16 64 256" ROUNDS=3 bench/http_load.sh
#   SERVER_CPUS=11,12 WRK_CPUS=0-10 bench/http_load.sh   # explicit pinning
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
QUARN_BINARY="${QUARN_BINARY:-$ROOT/build/cmd/quarn/quarn}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-16 64 256}"
QUARN_REFERENCE="${QUARN_REFERENCE:-}"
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

server_cpus="${SERVER_CPUS:-0-$(( CORES - 1 ))}"
if [ -n "${WRK_CPUS:-}" ]; then
  wrk_cpus="$WRK_CPUS"
elif [ $(( CORES + WRK_THREADS )) -le "$NCPU" ]; then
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
  local url="$1" pid="$2" conns="$3" out before after
  before="$(cpu_ticks "$pid")"
  out="$(taskset -c "$wrk_cpus" wrk -t "$WRK_THREADS" -c "$conns" -d "$DURATION" --latency "$url")"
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

# start_quarn BINARY NAME: sets ${NAME}_port and ${NAME}_pid.
start_quarn() {
  local port pid
  port="$(free_port)"
  PORT="$port" taskset -c "$server_cpus" "$1" -config "$work/none.toml" >"$work/$2.log" 2>&1 &
  pid="$!"
  pids+=("$pid")
  wait_port "$port"
  printf -v "${2}_port" '%s' "$port"
  printf -v "${2}_pid" '%s' "$pid"
}

start_nginx() {
  nport="$(free_port)"
  sed -e "s|@WORKERS@|$CORES|g" -e "s|@PORT@|$nport|g" -e "s|@DIR@|$work|g" "$ROOT/bench/nginx.conf.in" >"$work/nginx.conf"
  taskset -c "$server_cpus" nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  npid="$!"
  pids+=("$npid")
  wait_port "$nport"
}

# The servers stay up; rounds alternate between them so that a change in
# the machine's load touches all alike, and the median of each is kept.
start_quarn "$QUARN_BINARY" quarn
if [ -n "$QUARN_REFERENCE" ]; then start_quarn "$QUARN_REFERENCE" reference; fi
start_nginx
declare -A url pid
url[quarn]="http://127.0.0.1:$quarn_port$TARGET_PATH"; pid[quarn]="$quarn_pid"
url[nginx]="http://127.0.0.1:$nport/"; pid[nginx]="$npid"
names=(quarn nginx)
if [ -n "$QUARN_REFERENCE" ]; then
  url[reference]="http://127.0.0.1:$reference_port$TARGET_PATH"; pid[reference]="$reference_pid"
  names=(quarn reference nginx)
fi
median() {  # column $2 of file $1
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
echo "HTTP load on $TARGET_PATH: servers on CPUs $server_cpus, wrk ($WRK_THREADS threads) on $wrk_cpus, $DURATION per run, median of $ROUNDS rounds"
printf '  %-10s %6s %11s %10s %9s %7s %10s %10s %10s\n' server conns "req/s" "p99 ms" "CPU us/r" errors "vs nginx" "p99 ratio" "CPU ratio"
for conns in $CONNECTIONS; do
  for n in "${names[@]}"; do
    taskset -c "$wrk_cpus" wrk -t "$WRK_THREADS" -c "$conns" -d 2s "${url[$n]}" >/dev/null  # warm-up
    : >"$work/$n.runs"
  done
  for _ in $(seq 1 "$ROUNDS"); do
    for n in "${names[@]}"; do measure "${url[$n]}" "${pid[$n]}" "$conns" >>"$work/$n.runs"; done
  done
  n_rps="$(median "$work/nginx.runs" 1)"; n_p99="$(median "$work/nginx.runs" 2)"; n_cpu="$(median "$work/nginx.runs" 4)"
  for n in "${names[@]}"; do
    python3 - "$n" "$conns" "$(median "$work/$n.runs" 1)" "$(median "$work/$n.runs" 2)" "$(median "$work/$n.runs" 4)" \
      "$(awk '{ s += $3 } END { print s }' "$work/$n.runs")" "$n_rps" "$n_p99" "$n_cpu" <<'PY'
import sys
name, conns = sys.argv[1:3]
rps, p99, cpu = map(float, sys.argv[3:6])
errors = sys.argv[6]
n_rps, n_p99, n_cpu = map(float, sys.argv[7:10])
ratio = lambda a, b: a / b if b > 0 else float("inf")
print(f"  {name:<10} {conns:>6} {rps:>11.0f} {p99 / 1000:>10.3f} {cpu:>9.2f} {errors:>7} {ratio(rps, n_rps):>9.2f}x {ratio(p99, n_p99):>9.2f}x {ratio(cpu, n_cpu):>9.2f}x")
PY
  done
done
echo "  target: quarn >= 0.9x nginx's req/s at every connection count"
