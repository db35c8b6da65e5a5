#!/usr/bin/env bash
# What one message in flight per connection costs the server by itself: the
# server with no back-end on SERVER_CORES (0-3), the load tool on LOAD_CORES
# (4-11, as in bench/pubsub_load.sh and bench/redis_load.sh), 8 s each,
# two turns of 100 connections x 16 in flight, 1000 x 1 and 100 x 1. A
# back-end that confirms each record before the connection reads its next
# one (Pub/Sub) leaves each connection one record in flight whatever the
# device's window; this is the ceiling of that shape with a back-end that
# costs nothing. Every process is stopped by its PID; loopback only.
#
#   bench/one_in_flight.sh
set -uo pipefail
cd "$(dirname "$0")/.."
ulimit -n 20000
work=$(mktemp -d); port=18871
. bench/load_lib.sh
tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port"
run() {
  taskset -c "${SERVER_CORES:-0-3}" build/lumatrace -config "$work/config.json" 2>/dev/null & local pid=$!
  wait_port "$port"
  taskset -c "${LOAD_CORES:-4-11}" build/lumatrace-device --load --host 127.0.0.1 --port "$port" --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key" --ca "$work/pki/ca.pem" --connections $1 --window $2 --duration 8 --threads 8 --connect-rate 1000 --groups X25519 2>/dev/null | grep -E "^acks/s"
  kill $pid; wait $pid 2>/dev/null
}
for t in 1 2; do echo "100x16: $(run 100 16)"; echo "1000x1: $(run 1000 1)"; echo "100x1: $(run 100 1)"; done
rm -rf "$work"
