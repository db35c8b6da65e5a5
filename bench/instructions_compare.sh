#!/usr/bin/env bash
# User-space instructions per acknowledged message, the server next to
# mosquitto, counted by callgrind: a figure the shared machine's load does not
# move, to go with the timed ratios of fleet_compare.sh.
#
#   bench/instructions_compare.sh
#
# Each target runs under `valgrind --tool=callgrind` on 127.0.0.1 with the
# development PKI (the server with "records": {} and log level "warn";
# mosquitto with a TLS listener requiring client certificates, as in
# fleet_compare.sh), and the load tool sends CONNS connections (20) x 1 in
# flight, first SHORT (500) and then LONG (1500) messages per connection, each
# against a fresh process. The difference of the two runs, divided by the
# messages it adds, leaves out start-up, handshakes and shutdown. Prints the
# figure per target and its split by module (the program itself, libcrypto,
# libssl, libc, the allocator). The kernel's share is not counted.
#
# Every wait is bounded (`timeout`), only 127.0.0.1 is used and only the PIDs
# this script started are signalled.
set -euo pipefail
cd "$(dirname "$0")/.."

server=${SERVER:-build/lumatrace}
device=${DEVICE:-build/lumatrace-device}
mosquitto_bin=${MOSQUITTO:-$(command -v mosquitto || echo /usr/sbin/mosquitto)}
conns=${CONNS:-20}
short=${SHORT:-500}
long=${LONG:-1500}
load_cores=${LOAD_CORES:-4-11}
targets=${TARGETS:-lumatrace mosquitto}

for f in "$server" "$device" "$mosquitto_bin" "$(command -v valgrind || echo valgrind)"; do
  [ -x "$f" ] || { echo "instructions_compare: $f is not an executable" >&2; exit 2; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh
port=$(free_port)
mqtt_port=$(free_port)
tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port"
mosquitto_tls_config "$mqtt_port"

# run NAME COUNT: one fresh process of the target under callgrind, COUNT
# messages per connection; leaves the profile in $work/NAME.COUNT.out.
run() {
  local name=$1 count=$2 tport mode=() cmd
  if [ "$name" = lumatrace ]; then
    tport=$port
    cmd=("$server" -config "$work/config.json")
  else
    tport=$mqtt_port
    mode=(--mqtt)
    cmd=("$mosquitto_bin" -c "$work/mosquitto.conf")
  fi
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.$count.out" "${cmd[@]}" \
    2>"$work/$name.$count.vg" &
  pid=$!
  # Under valgrind start-up takes seconds.
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$tport") 2>/dev/null; then break; fi
    sleep 0.1
  done
  timeout 600 taskset -c "$load_cores" "$device" --load "${mode[@]}" --host 127.0.0.1 \
    --port "$tport" --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key" \
    --ca "$work/pki/ca.pem" --server-name localhost --groups X25519 --threads 4 \
    --connections "$conns" --window 1 --count "$count" --duration 600 --timeout 30000 \
    >"$work/$name.$count.load" 2>&1 || true
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  local acks
  acks=$(sed -n 's/.*acks: \([0-9]*\).*/\1/p' "$work/$name.$count.load" | head -1)
  if [ "${acks:-0}" -ne $((conns * count)) ]; then
    echo "instructions_compare: $name acknowledged ${acks:-0} of $((conns * count))" >&2
    exit 1
  fi
  callgrind_annotate --threshold=100 "$work/$name.$count.out" >"$work/$name.$count.txt" 2>/dev/null
}

# Instructions per message of NAME, total and by module, from the two runs.
split() {
  python3 - "$work/$1.$short.txt" "$work/$1.$long.txt" $((conns * (long - short))) <<'PY'
import collections, re, sys
def modules(path):
    total, by = 0, collections.Counter()
    for line in open(path):
        m = re.match(r'\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)', line)
        if not m:
            continue
        n, what = int(m.group(1).replace(',', '')), m.group(2)
        if 'PROGRAM TOTALS' in what:
            total = n
            continue
        lib = re.search(r'\[([^\]]*)\]\s*$', what)
        name = lib.group(1).rsplit('/', 1)[-1] if lib else '?'
        by[re.sub(r'\.so[.\d]*$', '', name)] += n
    return total, by
(t0, a), (t1, b), msgs = modules(sys.argv[1]), modules(sys.argv[2]), int(sys.argv[3])
parts = sorted(((b[k] - a[k]) / msgs, k) for k in set(a) | set(b))
print(f"per message {(t1 - t0) / msgs:.0f}: " +
      ", ".join(f"{k.replace('???', 'allocator')} {v:.0f}" for v, k in reversed(parts) if v >= 50))
PY
}

declare -A per
for name in $targets; do
  run "$name" "$short"
  run "$name" "$long"
  line=$(split "$name")
  per[$name]=$(echo "$line" | sed -n 's/^per message \([0-9]*\):.*/\1/p')
  echo "$name $line"
done
if [ -n "${per[lumatrace]:-}" ] && [ -n "${per[mosquitto]:-}" ]; then
  echo "lumatrace / mosquitto: $(ratio "${per[lumatrace]}" "${per[mosquitto]}")"
fi
