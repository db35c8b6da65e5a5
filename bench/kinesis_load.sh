#!/usr/bin/env bash
# Acknowledged records per second through the server with the Kinesis
# back-end against kinesalite, next to the same run with no back-end, in
# turns, and kinesalite's CPU time during the Kinesis runs.
#
#   bench/kinesis_load.sh [TURNS]
#
# "V" records go to the stream tel_V (SHARDS shards, default 4) with
# reliable acknowledgements from Kinesis when RELIABLE=1 (default 0). The
# server runs on cores 0-3, kinesalite (Node, one thread) on core 14, the
# load tool on cores 4-13 (100 connections, 16 messages in flight each, 8 s
# of sending). Everything listens on loopback and is stopped by PID. The
# credentials are placeholders: kinesalite checks the signature's form only.
set -euo pipefail
cd "$(dirname "$0")/.."

turns=${1:-3}
binary=${BINARY:-build/lumatrace}
device=${DEVICE:-build/lumatrace-device}
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh
port=${PORT:-$(free_port)}
kport=${KINESALITE_PORT:-$(free_port)}
module=build/npm/node_modules/kinesalite
[ -d "$module" ] || { echo "kinesis_load: $module is missing: run scripts/install-deps.sh" >&2; exit 2; }
work=$(mktemp -d)
kpid=
cleanup() {
  if [ -n "$kpid" ]; then kill "$kpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

tools/dev-pki.sh "$work/pki" >/dev/null
tls="\"tls\": {\"server_cert\": \"$work/pki/server.pem\", \"server_key\": \"$work/pki/server.key\", \"ca_file\": \"$work/pki/ca.pem\"}"
reliable=""
[ "${RELIABLE:-0}" = 1 ] && reliable='"reliable_ack_sources": {"V": "kinesis"},'
cat >"$work/none.json" <<JSON
{"host": "127.0.0.1", "port": $port, "log_level": "warn", "json_log_enable": true, $tls,
 "records": {}}
JSON
cat >"$work/kinesis.json" <<JSON
{"host": "127.0.0.1", "port": $port, "log_level": "warn", "json_log_enable": true, $tls,
 "namespace": "tel", $reliable
 "kinesis": {"override_host": "http://127.0.0.1:$kport", "max_retries": 3},
 "records": {"V": ["kinesis"]}}
JSON

taskset -c 14 node -e "require('./$module')({createStreamMs: 0, deleteStreamMs: 0, updateStreamMs: 0, shardLimit: 100}).listen($kport, '127.0.0.1')" \
  >"$work/kinesalite.log" 2>&1 &
kpid=$!
wait_port "$kport" || { echo "kinesis_load: kinesalite did not listen" >&2; exit 1; }
auth='AWS4-HMAC-SHA256 Credential=AKIDLOADTEST/20260101/us-east-1/kinesis/aws4_request, SignedHeaders=host;x-amz-date, Signature=00'
curl -sf -X POST "http://127.0.0.1:$kport/" -H 'Content-Type: application/x-amz-json-1.1' \
  -H 'X-Amz-Target: Kinesis_20131202.CreateStream' -H "Authorization: $auth" \
  -H 'X-Amz-Date: 20260101T000000Z' -d "{\"StreamName\":\"tel_V\",\"ShardCount\":${SHARDS:-4}}" >/dev/null

run() {
  local config=$1
  AWS_ACCESS_KEY_ID=AKIDLOADTEST AWS_SECRET_ACCESS_KEY=load-test-secret AWS_REGION=us-east-1 \
    taskset -c 0-3 "$binary" -config "$config" 2>"$work/server.log" &
  local pid=$!
  wait_port "$port" || true
  load_acks "$port" 4-13
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

: >"$work/none" >"$work/kinesis"
for t in $(seq "$turns"); do
  n=$(run "$work/none.json")
  echo "turn $t no back-end $n"
  echo "$n" >>"$work/none"
  before=$(cpu_ticks "$kpid")
  k=$(run "$work/kinesis.json")
  after=$(cpu_ticks "$kpid")
  errors=$(grep -c '"kinesis_err"' "$work/server.log" || true)
  echo "turn $t kinesis    $k  (kinesalite CPU $(tick_seconds $((after - before))) s over the run, $errors kinesis_err lines)"
  echo "${k:-0}" >>"$work/kinesis"
done
mn=$(median <"$work/none")
mk=$(median <"$work/kinesis")
echo "median no back-end $mn kinesis $mk ratio $(ratio "$mk" "$mn")"
