#!/usr/bin/env bash
# End-to-end figures of the MQTT back-end: the server on cores 0-3 with
# "V" records going to a local mosquitto at QoS 1 (and acknowledged to the
# device only once the broker confirmed them), the load tool on cores 4-13
# (100 connections, 16 messages in flight each), mosquitto on core 14, and
# a mosquitto_sub counting what the broker delivers.
#
#   bench/mqtt_load.sh [DURATION_SECONDS]
#
# Prints the load tool's report, the messages the subscriber received, and
# the CPU seconds the broker and the server used during the run.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-8}
server=${SERVER:-build/lumatrace}
device=${DEVICE:-build/lumatrace-device}
port=${PORT:-18643}
mqtt_port=${MQTT_PORT:-18644}
qos=${QOS:-1}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cpu_seconds() {  # utime + stime of a PID, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n' \
  "$mqtt_port" >"$work/mosquitto.conf"
taskset -c 14 /usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
broker=$!
pids+=("$broker")
wait_port "$mqtt_port"
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'tel/#' -q 0 >"$work/sub.txt" &
pids+=("$!")

tools/dev-pki.sh "$work/pki" >/dev/null
cat >"$work/config.json" <<JSON
{"host": "127.0.0.1", "port": $port, "log_level": "warn", "json_log_enable": true,
 "namespace": "bench",
 "tls": {"server_cert": "$work/pki/server.pem", "server_key": "$work/pki/server.key",
         "ca_file": "$work/pki/ca.pem"},
 "mqtt": {"broker": "tcp://127.0.0.1:$mqtt_port", "client_id": "lumatrace-bench",
          "topic_base": "tel", "qos": $qos},
 "reliable_ack_sources": {"V": "mqtt"},
 "records": {"V": ["mqtt"]}}
JSON
taskset -c 0-3 "$server" -config "$work/config.json" 2>"$work/server.log" &
srv=$!
pids+=("$srv")
wait_port "$port"

b0=$(cpu_seconds "$broker")
s0=$(cpu_seconds "$srv")
taskset -c 4-13 "$device" --load --host 127.0.0.1 --port "$port" \
  --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key" --ca "$work/pki/ca.pem" \
  --connections 100 --window 16 --duration "$duration" --threads 8 --groups X25519 2>/dev/null || true
b1=$(cpu_seconds "$broker")
s1=$(cpu_seconds "$srv")
echo "server threads by CPU seconds:"
for t in /proc/"$srv"/task/*; do
  echo "  $(cat "$t/comm") $(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "$t/stat")"
done | sort -k2 -n -r | head -6
sleep 1
echo "subscriber received: $(wc -l <"$work/sub.txt") messages"
echo "broker CPU: $(awk -v a="$b0" -v b="$b1" -v d="$duration" 'BEGIN {printf "%.2f s (%.0f%% of one core)", b-a, 100*(b-a)/d}')"
echo "server CPU: $(awk -v a="$s0" -v b="$s1" -v d="$duration" 'BEGIN {printf "%.2f s (%.0f%% of one core)", b-a, 100*(b-a)/d}')"
echo "server errors: $(grep -c '"level":"error"' "$work/server.log" || true)"
grep -m3 '"level":"error"' "$work/server.log" || true
