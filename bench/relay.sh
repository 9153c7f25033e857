#!/usr/bin/env bash
# Relay cost: iperf3 through ss-tunnel to ss_test_server, then the same through shadowsocks-libev's
# ss-server, per cipher and direction. Prints the server's CPU seconds per GB and the throughput.
#   bench/relay.sh [BUILD_DIR]        (or BUILD_DIR=...; default: build)
# Environment: CIPHERS (default "aes-256-gcm chacha20-ietf-poly1305"), DURATION seconds per run
# (default 10), THREADS for ss_test_server (default: nproc).
set -euo pipefail

BUILD_DIR=${1:-${BUILD_DIR:-build}}
SERVER="$BUILD_DIR/tests/ss_test_server"
CIPHERS=${CIPHERS:-"aes-256-gcm chacha20-ietf-poly1305"}
DURATION=${DURATION:-10}
THREADS=${THREADS:-$(nproc)}
PASSWORD="bench-Relay-pw-7Q"
TICKS=$(getconf CLK_TCK)

for tool in ss-tunnel ss-server iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "relay.sh: $tool is missing" >&2; exit 1; }
done
[[ -x "$SERVER" ]] || { echo "relay.sh: $SERVER not found (build the ss_test_server target)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tarvex-relay.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits (at most 10 s) until something listens on the port.
wait_port() {
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),timeout=1)' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "relay.sh: nothing listens on port $1" >&2
  return 1
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }

IPERF_PORT=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$IPERF_PORT"

# ss_test_server keeps running while its standard input stays open: feed it from a FIFO held here.
mkfifo "$WORK/in"
exec 3<>"$WORK/in"

start_tarvex() {  # cipher -> sets SERVER_PID, NODE_PORT
  NODE_PORT=$(free_port)
  "$SERVER" --key "bench:$1:$PASSWORD" --port "$NODE_PORT" --threads "$THREADS" --log-level error \
    <"$WORK/in" >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_port "$NODE_PORT"
}

start_ss_server() {
  NODE_PORT=$(free_port)
  ss-server -s 127.0.0.1 -p "$NODE_PORT" -k "$PASSWORD" -m "$1" >/dev/null 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_port "$NODE_PORT"
}

# One measured run: cipher, server kind, iperf3 direction flag ("" or -R). Sets ROW to
# "GB Gbit/s CPU-s CPU-s/GB". Runs in this shell so that the exit trap knows every process.
run() {
  local cipher=$1 kind=$2 reverse=$3 tunnel_port tunnel_pid before after json
  if [[ $kind == tarvex ]]; then start_tarvex "$cipher"; else start_ss_server "$cipher"; fi
  tunnel_port=$(free_port)
  ss-tunnel -s 127.0.0.1 -p "$NODE_PORT" -l "$tunnel_port" -L "127.0.0.1:$IPERF_PORT" -k "$PASSWORD" \
    -m "$cipher" >/dev/null 2>&1 &
  tunnel_pid=$!
  PIDS+=("$tunnel_pid")
  wait_port "$tunnel_port"
  before=$(cpu_ticks "$SERVER_PID")
  json="$WORK/iperf.json"
  timeout $((DURATION + 30)) iperf3 -c 127.0.0.1 -p "$tunnel_port" -t "$DURATION" $reverse -J >"$json"
  after=$(cpu_ticks "$SERVER_PID")
  stop "$tunnel_pid"
  stop "$SERVER_PID"
  ROW=$(python3 - "$json" "$((after - before))" "$TICKS" <<'EOF'
import json, sys
end = json.load(open(sys.argv[1]))["end"]["sum_received"]
cpu = int(sys.argv[2]) / int(sys.argv[3])
gb = end["bytes"] / 1e9
print(f"{gb:.2f} {end['bits_per_second'] / 1e9:.2f} {cpu:.2f} {cpu / gb:.3f}")
EOF
)
}

printf '%-24s %-9s %-9s %8s %10s %8s %10s %7s\n' cipher direction server GB Gbit/s CPU-s CPU-s/GB ratio
for cipher in $CIPHERS; do
  for reverse in "" -R; do
    direction=upload; [[ -n $reverse ]] && direction=download
    run "$cipher" tarvex "$reverse"
    read -r t_gb t_rate t_cpu t_per <<<"$ROW"
    run "$cipher" ss-server "$reverse"
    read -r s_gb s_rate s_cpu s_per <<<"$ROW"
    ratio=$(python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$t_per" "$s_per")
    printf '%-24s %-9s %-9s %8s %10s %8s %10s %7s\n' "$cipher" "$direction" tarvex "$t_gb" "$t_rate" "$t_cpu" "$t_per" "$ratio"
    printf '%-24s %-9s %-9s %8s %10s %8s %10s %7s\n' "$cipher" "$direction" ss-server "$s_gb" "$s_rate" "$s_cpu" "$s_per" ""
  done
done
echo "ratio = tarvex CPU-s/GB divided by ss-server CPU-s/GB (target: at most 0.50)"
