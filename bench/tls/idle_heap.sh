#!/usr/bin/env bash
# What one idle mutual-TLS WebSocket holds on the heap, by allocation site:
# tcmalloc's heap sample of a server with N idle connections less the sample
# with 100, divided by N.
#
#   bench/tls/idle_heap.sh N BINARY [pprof options, default --text]
#
# The server runs on core 0 with a profiler listener and every allocation
# sampled (TCMALLOC_SAMPLE_PARAMETER=512); the load tool holds the idle
# connections from cores 4-14.
set -euo pipefail
cd "$(dirname "$0")/../.."

n=$1
binary=$2
shift 2
device=${DEVICE:-build/lumatrace-device}
port=${PORT:-18653}
pport=${PROFILER_PORT:-18654}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh

tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port" warn "\"monitoring\": {\"profiler_port\": $pport, \"profiler_host\": \"127.0.0.1\"},"


TCMALLOC_SAMPLE_PARAMETER=512 taskset -c 0 "$binary" -config "$work/config.json" \
  >/dev/null 2>"$work/server.log" &
pids+=($!)
wait_port "$port"
load_idle 100
pids+=("$idle_pid")
wait_established 100
sleep 1
curl -s "http://127.0.0.1:$pport/debug/pprof/heap" >"$work/base.heap"
load_idle "$n"
pids+=("$idle_pid")
wait_established $((n + 100))
sleep 2
curl -s "http://127.0.0.1:$pport/debug/pprof/heap" >"$work/full.heap"
google-pprof "${@:---text}" --base="$work/base.heap" "$binary" "$work/full.heap" 2>/dev/null
