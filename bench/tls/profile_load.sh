#!/usr/bin/env bash
# Where the server's one core goes under the fleet-shaped closed loop:
# CONNS (1000) mutual-TLS connections with one message in flight each, the
# server pinned to CORE (1), the load tool on LOAD_CORES (4-13), and `perf`
# sampling the server for PERF_SECONDS (10) once the connections are open.
# With RATE set the load is an open loop at RATE messages/s instead.
# Prints the load tool's figures and the top of the flat profile by symbol.
#
#   bench/tls/profile_load.sh [BINARY]
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=${1:-build/lumatrace}
device=${DEVICE:-build/lumatrace-device}
core=${CORE:-1}
load_cores=${LOAD_CORES:-4-13}
conns=${CONNS:-1000}
perf_seconds=${PERF_SECONDS:-10}
port=${PORT:-18763}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh
ulimit -n "$(ulimit -Hn)"

tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port"

taskset -c "$core" "$binary" -config "$work/config.json" >/dev/null 2>"$work/server.log" &
server=$!
pids+=("$server")
wait_port "$port"
shape=(--window 1)
[ -n "${RATE:-}" ] && shape=(--target-rate "$RATE")
# Connections open at 1000/s; the figures count from 5 s after the last.
timeout 120 taskset -c "$load_cores" "$device" --load --host 127.0.0.1 --port "$port" \
  --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key" --ca "$work/pki/ca.pem" \
  --server-name localhost --groups X25519 --threads 8 --connections "$conns" "${shape[@]}" \
  --duration $((perf_seconds + 4)) --connect-rate 1000 --warmup 5 >"$work/load.out" 2>&1 &
loader=$!
pids+=("$loader")
sleep $((conns / 1000 + 7))
perf record -q -F 999 -p "$server" -o "$work/perf.data" -- sleep "$perf_seconds" 2>/dev/null
wait "$loader" || true
grep -E '^(connections|messages|acks|latency)' "$work/load.out"
perf report -i "$work/perf.data" --no-children --sort "${SORT:-dso,symbol}" --stdio 2>/dev/null |
  grep -v '^#' | grep -v '^$' | sed 's/ *-  *- *$//; s/ *$//' | cut -c1-180 | head -"${TOP:-45}"
