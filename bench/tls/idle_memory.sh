#!/usr/bin/env bash
# Server memory per idle mutual-TLS WebSocket and per stalled handshake, for
# one or more server binaries measured in turns in one run.
#
#   bench/tls/idle_memory.sh N BINARY...
#
# For each binary: start it on core SERVER_CORE (default 0; development PKI, "records": {}, log
# level "warn", handshake deadline 30 s), open 100 idle warm-up connections
# with the load tool (cores LOAD_CORES, default 4-14), read the server's VmRSS, open N more idle
# connections, read VmRSS again once all are established and the server has
# gone quiet (its handshakes done), and print
# (RSS growth) / N, tcmalloc's bytes in use the same way, and RSS again
# after SETTLE seconds more (default 12). Then the same for N TCP connections that never send a
# byte, and N that send a partial ClientHello and stall (a small Python
# client), each read while they wait and again after the deadline.
#
# CONNECT_RATE (connections/s, default 2000) must stay below what one server
# core handshakes (about 850/s here) for N much above 5,000: otherwise the
# last connections wait past the load tool's own 5 s handshake limit, give
# up, and the figures are taken over fewer connections than N.
set -euo pipefail
cd "$(dirname "$0")/../.."

n=$1
shift
device=${DEVICE:-build/lumatrace-device}
port=${PORT:-18643}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh

tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port" warn '"handshake_timeout": 30000000000,'

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# tcmalloc's bytes in use by the application, read from the running server
# with gdb (HEAP=0 skips it, as does a machine without gdb): live heap, so
# that RSS growth can be told apart from what the allocator keeps.
heap_bytes() {
  if [ "${HEAP:-1}" = 0 ] || ! command -v gdb >/dev/null; then
    echo 0
    return
  fi
  timeout 60 gdb -p "$1" -batch -nx \
    -ex 'set $v = (unsigned long *) malloc(8)' \
    -ex 'call (int) MallocExtension_GetNumericProperty("generic.current_allocated_bytes", $v)' \
    -ex 'printf "heap=%lu\n", *$v' -ex 'call (void) free($v)' 2>/dev/null |
    sed -n 's/^heap=//p'
}


cat >"$work/stall.py" <<'PY'
import socket, sys, time
port, count, mode, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
# The first bytes of a ClientHello record that promises 512 bytes.
hello = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03]) + bytes(100)
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "hello":
        s.sendall(hello)
    socks.append(s)
time.sleep(hold)
PY

# COUNT raw connections held for SECONDS; MODE silent or hello.
stall() {
  taskset -c "${LOAD_CORES:-4-14}" python3 "$work/stall.py" "$port" "$1" "$2" "$3" >"$work/stall.log" 2>&1 &
  echo $!
}

start_server() {
  taskset -c "${SERVER_CORE:-0}" "$1" -config "$work/config.json" >/dev/null 2>"$work/server.log" &
  server=$!
  pids+=("$server")
  wait_port "$port"
}

stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
}

per() { awk -v a="$2" -v b="$1" -v n="$3" 'BEGIN {printf "%.1f", (a-b)/n}'; }

# Every figure comes from a fresh server process, so that memory freed by
# an earlier step cannot hide what the next one takes.
measure() {
  local binary=$1 base full warm load s hbase hfull settled
  start_server "$binary"
  load_idle 100 600
  warm=$idle_pid
  wait_established 100
  wait_quiet "$server"
  base=$(rss_kib "$server")
  hbase=$(heap_bytes "$server")
  load_idle "$n" 600
  load=$idle_pid
  wait_established $((n + 100))
  wait_quiet "$server"
  full=$(rss_kib "$server")
  hfull=$(heap_bytes "$server")
  # Again once the connections have stayed idle a while: what a server
  # gives back after a burst of handshakes shows only then.
  sleep "${SETTLE:-12}"
  settled=$(rss_kib "$server")
  kill "$load" "$warm" 2>/dev/null || true
  wait "$load" "$warm" 2>/dev/null || true
  echo "$binary idle: $n connections, RSS $base -> $full KiB, $(per "$base" "$full" "$n") KiB each;" \
    "heap in use $(per "${hbase:-0}" "${hfull:-0}" $((n * 1024))) KiB each;" \
    "after ${SETTLE:-12} s idle RSS $settled KiB, $(per "$base" "$settled" "$n") KiB each"
  stop_server

  for mode in ${STALL_MODES-silent hello}; do
    start_server "$binary"
    load_idle 100 600
    warm=$idle_pid
    wait_established 100
    sleep 1
    base=$(rss_kib "$server")
    s=$(stall "$n" "$mode" 45)
    wait_established $((n + 100)) || cat "$work/stall.log" >&2
    sleep 2
    full=$(rss_kib "$server")
    echo "$binary stalled ($mode): $n connections, RSS $base -> $full KiB, $(per "$base" "$full" "$n") KiB each"
    # The deadline is 30 s from each accept.
    sleep 32
    echo "$binary stalled ($mode): after the deadline $(($(established) - 100)) still connected, RSS $(rss_kib "$server") KiB"
    kill "$s" "$warm" 2>/dev/null || true
    wait "$s" "$warm" 2>/dev/null || true
    stop_server
  done
}

for b in "$@"; do measure "$b"; done
