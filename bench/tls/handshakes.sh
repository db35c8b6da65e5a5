#!/usr/bin/env bash
# Mutual-TLS handshakes and upgrades per second on one server core, for one
# or more server binaries in turns: COUNT (2000) connections offered at RATE
# (800) per second by the load tool (cores 4-13, X25519), the server on
# CORE (1) with log level "info"; the rate is the "socket_connected" lines
# between the first and the last of them.
#
#   bench/tls/handshakes.sh BINARY...
set -euo pipefail
cd "$(dirname "$0")/../.."

device=${DEVICE:-build/lumatrace-device}
count=${COUNT:-2000}
rate=${RATE:-800}
core=${CORE:-1}
port=${PORT:-18773}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh
ulimit -n "$(ulimit -Hn)"

tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port" info

for binary in "$@"; do
  taskset -c "$core" "$binary" -config "$work/config.json" >"$work/out.log" 2>&1 &
  server=$!
  pids+=("$server")
  wait_port "$port"
  timeout 120 taskset -c 4-13 "$device" --load --host 127.0.0.1 --port "$port" \
    --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key" --ca "$work/pki/ca.pem" \
    --groups X25519 --threads 8 --connections "$count" --idle --connect-rate "$rate" \
    --timeout 30000 --duration $((count / rate + 6)) >"$work/load.out" 2>&1 || true
  kill "$server"
  wait "$server" 2>/dev/null || true
  python3 - "$binary" "$work/out.log" <<'PY'
import json, sys, datetime
times = []
for line in open(sys.argv[2], errors="replace"):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if o.get("msg") == "socket_connected":
        t = o["time"]
        base, frac = t.rstrip("Z").split(".")
        ts = datetime.datetime.fromisoformat(base).timestamp() + float("0." + frac)
        times.append(ts)
if len(times) < 2:
    print(f"{sys.argv[1]}: {len(times)} upgrades logged")
else:
    span = max(times) - min(times)
    print(f"{sys.argv[1]}: {len(times)} upgrades in {span:.2f} s, {(len(times) - 1) / span:.0f}/s")
PY
done
