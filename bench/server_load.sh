#!/usr/bin/env bash
# Acknowledged messages per second of two server binaries, measured in turns
# in one run so that the shared machine's noise falls on both alike.
#
#   bench/server_load.sh BEFORE_BINARY AFTER_BINARY [TURNS]
#
# Each turn starts one binary on cores 0-3 (its I/O pool takes one thread
# per core it may run on) with a development PKI, "records": {} and log
# level "warn", runs the load tool on cores 4-14 (100 connections, 16
# messages in flight each, 8 s of sending), and stops the server by PID.
# Needs at least 15 cores; prints one line per run and the medians.
set -euo pipefail
cd "$(dirname "$0")/.."

before=$1
after=$2
turns=${3:-5}
device=${DEVICE:-build/lumatrace-device}
port=${PORT:-18543}
work=$(mktemp -d)
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh
trap 'rm -rf "$work"' EXIT

tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port"

run() {
  local binary=$1
  taskset -c 0-3 "$binary" -config "$work/config.json" 2>"$work/server.log" &
  local pid=$!
  wait_port "$port" || true
  load_acks "$port" 4-14
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

: >"$work/before" >"$work/after"
for t in $(seq "$turns"); do
  b=$(run "$before"); echo "turn $t before $b"; echo "$b" >>"$work/before"
  a=$(run "$after"); echo "turn $t after  $a"; echo "$a" >>"$work/after"
done
mb=$(median <"$work/before")
ma=$(median <"$work/after")
echo "median before $mb after $ma ratio $(ratio "$ma" "$mb")"
