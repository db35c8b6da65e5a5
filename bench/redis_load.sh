#!/usr/bin/env bash
# Acknowledged records per second through the server with the Redis back-end
# (publish_vin_topics on) against the same run with no back-end, in turns,
# and the CPU time redis-server used during the Redis runs.
#
#   bench/redis_load.sh [TURNS]
#
# POOL_SIZE sets the back-end's "pool_size" (0: the client's default).
# The server runs on cores 0-3, redis-server on core 14, the load tool on
# cores 4-13 (100 connections, 16 messages in flight each, 8 s of sending).
# Everything listens on loopback and is stopped by PID. Needs 15 cores.
set -euo pipefail
cd "$(dirname "$0")/.."

turns=${1:-3}
binary=${BINARY:-build/lumatrace}
device=${DEVICE:-build/lumatrace-device}
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh
port=${PORT:-$(free_port)}
redis_port=${REDIS_PORT:-$(free_port)}
work=$(mktemp -d)
redis_pid=
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -n "${KEEP_LOGS:-}" ]; then trap 'cat "$work/redis.log" "$work/server.log" >&2; cleanup' EXIT; fi

tools/dev-pki.sh "$work/pki" >/dev/null
tls="\"tls\": {\"server_cert\": \"$work/pki/server.pem\", \"server_key\": \"$work/pki/server.key\", \"ca_file\": \"$work/pki/ca.pem\"}"
cat >"$work/none.json" <<JSON
{"host": "127.0.0.1", "port": $port, "log_level": "warn", "json_log_enable": true, $tls,
 "records": {}}
JSON
cat >"$work/redis.json" <<JSON
{"host": "127.0.0.1", "port": $port, "log_level": "warn", "json_log_enable": true, $tls,
 "namespace": "tel",
 "redis": {"addrs": ["127.0.0.1:$redis_port"], "publish_vin_topics": true,
           "pool": {"pool_size": ${POOL_SIZE:-0}}},
 "records": {"V": ["redis"]}}
JSON

taskset -c 14 redis-server --bind 127.0.0.1 --port "$redis_port" --save "" \
  --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
wait_port "$redis_port" || true

run() {
  local config=$1
  taskset -c 0-3 "$binary" -config "$config" 2>"$work/server.log" &
  local pid=$!
  wait_port "$port" || true
  load_acks "$port" 4-13
  # The server's own CPU time over its whole run (start-up is a small part).
  cpu_ticks "$pid" >"$work/server_ticks"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

: >"$work/none" >"$work/redis"
for t in $(seq "$turns"); do
  n=$(run "$work/none.json")
  echo "turn $t no back-end $n  (server CPU $(tick_seconds "$(cat "$work/server_ticks")") s)"
  echo "$n" >>"$work/none"
  before=$(cpu_ticks "$redis_pid")
  r=$(run "$work/redis.json")
  after=$(cpu_ticks "$redis_pid")
  echo "turn $t redis      $r  (redis-server CPU $(tick_seconds $((after - before))) s over the 8 s run, server CPU $(tick_seconds "$(cat "$work/server_ticks")") s)"
  echo "$r" >>"$work/redis"
done
mn=$(median <"$work/none")
mr=$(median <"$work/redis")
echo "median no back-end $mn redis $mr ratio $(ratio "$mr" "$mn")"
