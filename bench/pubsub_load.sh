#!/usr/bin/env bash
# Acknowledged messages per second of the server with its Pub/Sub back-end
# against the same server with no back-end, in turns in one run so that the
# shared machine's noise falls on both alike.
#
#   bench/pubsub_load.sh [TURNS]
#
# The server (build/lumatrace) runs on cores 0-3 with a development PKI and
# log level "warn"; "without" has "records": {}, "with" has
# "records": {"V": ["pubsub"]} and reaches the tests' stand-in for the
# Publisher service (build/bench/bench_pubsub_fake_server, cores 12-14,
# answering at once) through PUBSUB_EMULATOR_HOST. The load tool runs on
# cores 4-11 (100 connections, 16 messages in flight each, 8 s of sending).
# Every process is stopped by its PID. Needs at least 15 cores.
set -euo pipefail
cd "$(dirname "$0")/.."

turns=${1:-3}
server=${SERVER:-build/lumatrace}
device=${DEVICE:-build/lumatrace-device}
fake=${FAKE:-build/bench/bench_pubsub_fake_server}
port=${PORT:-18643}
fake_port=${FAKE_PORT:-18644}
work=$(mktemp -d)
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

tools/dev-pki.sh "$work/pki" >/dev/null
config() {
  cat <<JSON
{"host": "127.0.0.1", "port": $port, "log_level": "warn", "json_log_enable": true,
 "namespace": "bench", "pubsub": {"gcp_project_id": "bench-project"},
 "tls": {"server_cert": "$work/pki/server.pem", "server_key": "$work/pki/server.key",
         "ca_file": "$work/pki/ca.pem"},
 "records": $1}
JSON
}
config '{}' >"$work/without.json"
config '{"V": ["pubsub"]}' >"$work/with.json"

taskset -c 12-14 "$fake" "$fake_port" >"$work/fake.log" &
fake_pid=$!
wait_port "$fake_port" || true

run() {
  local cfg=$1
  PUBSUB_EMULATOR_HOST=127.0.0.1:$fake_port taskset -c 0-3 "$server" -config "$cfg" \
    2>"$work/server.log" &
  local pid=$!
  wait_port "$port" || true
  load_acks "$port" 4-11
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  if grep -q pubsub_err "$work/server.log"; then
    echo "pubsub_err lines: $(grep -c pubsub_err "$work/server.log")" >&2
  fi
}

: >"$work/without" >"$work/with"
for t in $(seq "$turns"); do
  a=$(run "$work/without.json"); echo "turn $t without $a"; echo "$a" >>"$work/without"
  b=$(run "$work/with.json"); echo "turn $t with    $b"; echo "$b" >>"$work/with"
done
kill "$fake_pid"
wait "$fake_pid" 2>/dev/null || true
fake_pid=""
cat "$work/fake.log"
ma=$(median <"$work/without")
mb=$(median <"$work/with")
echo "median without $ma with $mb ratio $(ratio "$mb" "$ma")"
