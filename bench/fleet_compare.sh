#!/usr/bin/env bash
# The server next to mosquitto under the same fleet-shaped load, in one run,
# so that every figure is a ratio against a peer measured on the same
# machine at the same time.
#
#   bench/fleet_compare.sh
#
# Both are pinned to the same core (CORE, default 1) and serve mutual TLS
# with the development PKI of tools/dev-pki.sh: the server with "records": {}
# (decode, transforms, acknowledge; no back-end) and log level "warn";
# mosquitto (Debian package) with a TLS listener that requires client
# certificates, no persistence and only error and warning logging. The load
# tool runs on LOAD_CORES (default 4-13) and sends the built-in "V" sample:
# as a stream envelope over a WebSocket to the server, as a QoS 1 PUBLISH of
# the same protobuf payload to mosquitto. Each phase starts a fresh process:
#
#   closed  CONNS connections (1000), 1 in flight each, DURATION s (20)
#   open    CONNS connections, open loop at RATE msg/s (20000) for
#           RATE_SECONDS s (30); p99 latency counted from the scheduled send
#   idle    IDLE connections (10000) opened at IDLE_CONNECT_RATE/s (500) and
#           held HOLD s (10); RSS growth over the fresh process, per
#           connection held
#
# The closed and open runs open their connections at CONNECT_RATE/s (1000)
# and count only messages due WARMUP s (5) after the last connection should
# be open, so that the handshakes on the same core stay out of the figures.
#
# Sizes may be lowered through those variables on a loaded machine. Every
# wait is bounded (the load tool by its own duration and a `timeout`), only
# 127.0.0.1 is used, and only the PIDs this script started are signalled.
# Prints one line per phase and target, then a Markdown table of ratios.
set -euo pipefail
cd "$(dirname "$0")/.."

server=${SERVER:-build/lumatrace}
device=${DEVICE:-build/lumatrace-device}
mosquitto_bin=${MOSQUITTO:-$(command -v mosquitto || echo /usr/sbin/mosquitto)}
core=${CORE:-1}
load_cores=${LOAD_CORES:-4-13}
threads=${THREADS:-8}
conns=${CONNS:-1000}
duration=${DURATION:-20}
rate=${RATE:-20000}
rate_seconds=${RATE_SECONDS:-30}
idle=${IDLE:-10000}
connect_rate=${CONNECT_RATE:-1000}
warmup=${WARMUP:-5}
idle_connect_rate=${IDLE_CONNECT_RATE:-500}
hold=${HOLD:-10}
port=${PORT:-18743}
mqtt_port=${MQTT_PORT:-18744}

for f in "$server" "$device" "$mosquitto_bin"; do
  [ -x "$f" ] || { echo "fleet_compare: $f is not an executable (build Release first)" >&2; exit 2; }
done

work=$(mktemp -d)
started=()
cleanup() {
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh

# Both the targets and the tool hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"

tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port"
mosquitto_tls_config "$mqtt_port"

# Drops one PID from those still to be ended on exit.
forget() {
  local keep=() p
  for p in "${started[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  started=("${keep[@]}")
}

ticks=$(getconf CLK_TCK)
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# start_target NAME: starts a fresh process of the target pinned to the
# core and sets $pid and $tport.
start_target() {
  if [ "$1" = lumatrace ]; then
    tport=$port
    if wait_port_quiet "$tport"; then echo "fleet_compare: port $tport is taken" >&2; exit 1; fi
    taskset -c "$core" "$server" -config "$work/config.json" 2>>"$work/lumatrace.log" &
  else
    tport=$mqtt_port
    if wait_port_quiet "$tport"; then echo "fleet_compare: port $tport is taken" >&2; exit 1; fi
    taskset -c "$core" "$mosquitto_bin" -c "$work/mosquitto.conf" 2>>"$work/mosquitto.log" &
  fi
  pid=$!
  started+=("$pid")
  wait_port "$tport" || { echo "fleet_compare: $1 did not listen" >&2; exit 1; }
}

stop_target() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget "$pid"
}

# True when something already listens on the port (one quick try).
wait_port_quiet() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# load_command NAME ARGS...: sets $cmd to the load tool's command line
# against the target, bounded in time.
load_command() {
  local name=$1
  shift
  local mode=()
  [ "$name" = mosquitto ] && mode=(--mqtt)
  cmd=(timeout 600 taskset -c "$load_cores" "$device" --load "${mode[@]}" --host 127.0.0.1
    --port "$tport" --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key"
    --ca "$work/pki/ca.pem" --server-name localhost --groups X25519 --threads "$threads" "$@")
}

# load NAME OUT ARGS...: runs the load tool to its end.
load() {
  local name=$1 out=$2
  shift 2
  load_command "$name" "$@"
  "${cmd[@]}" >"$out" 2>&1 || true
}

field() { sed -n "$2" "$1" | head -1; }
acks_of() { field "$1" 's/^acks\/s: \([0-9]*\).*/\1/p'; }
p50_of() { field "$1" 's/^latency ms: p50 \([0-9.]*\).*/\1/p'; }
p99_of() { field "$1" 's/^latency ms: .* p99 \([0-9.]*\) .*/\1/p'; }
est_of() { field "$1" 's/^connections established: \([0-9]*\).*/\1/p'; }

declare -A fig
for name in lumatrace mosquitto; do
  # Closed loop: one message in flight per connection.
  start_target "$name"
  c0=$(cpu_ticks "$pid")
  load "$name" "$work/$name.closed" --connections "$conns" --window 1 --duration "$duration" \
    --connect-rate "$connect_rate" --warmup "$warmup"
  c1=$(cpu_ticks "$pid")
  stop_target
  fig[$name.closed]=$(acks_of "$work/$name.closed")
  fig[$name.closed_p99]=$(p99_of "$work/$name.closed")
  fig[$name.closed_cpu]=$(awk -v a="$c0" -v b="$c1" -v t="$ticks" 'BEGIN {printf "%.1f", (b-a)/t}')
  echo "$name closed: $(grep -E '^(connections|messages|acks|latency)' "$work/$name.closed" | tr '\n' ' ')" \
    "cpu ${fig[$name.closed_cpu]} s"

  # Open loop at a fixed rate.
  start_target "$name"
  load "$name" "$work/$name.open" --connections "$conns" --target-rate "$rate" \
    --duration "$rate_seconds" --connect-rate "$connect_rate" --warmup "$warmup"
  stop_target
  fig[$name.open_acks]=$(acks_of "$work/$name.open")
  fig[$name.open_p50]=$(p50_of "$work/$name.open")
  fig[$name.open_p99]=$(p99_of "$work/$name.open")
  echo "$name open: $(grep -E '^(connections|messages|acks|latency)' "$work/$name.open" | tr '\n' ' ')"

  # Idle connections: RSS of a fresh process before and while they are held.
  start_target "$name"
  sleep 1
  base=$(rss_kib "$pid")
  # Handshakes queue behind each other on the one core; a long bound lets
  # them finish instead of failing.
  load_command "$name" --connections "$idle" --idle --duration "$hold" \
    --connect-rate "$idle_connect_rate" --timeout 30000
  "${cmd[@]}" >"$work/$name.idle" 2>&1 &
  loader=$!
  started+=("$loader")
  # Sampled in the middle of the hold, after every connection was opened.
  sleep "$(awk -v n="$idle" -v r="$idle_connect_rate" -v h="$hold" 'BEGIN {print n/r + h/2}')"
  held=$(rss_kib "$pid")
  wait "$loader" || true
  forget "$loader"
  stop_target
  est=$(est_of "$work/$name.idle")
  fig[$name.idle_est]=$est
  fig[$name.idle_kib]=$(awk -v a="$base" -v b="$held" -v n="${est:-0}" \
    'BEGIN {if (n > 0) printf "%.1f", (b-a)/n; else print "n/a"}')
  echo "$name idle: established $est of $idle, RSS $base -> $held KiB," \
    "${fig[$name.idle_kib]} KiB per connection $(grep '^connections failed' "$work/$name.idle" || true)"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a != "" && b != "" && b > 0) printf "%.2f", a/b; else print "n/a"}'; }

cat <<TABLE

| figure | lumatrace | mosquitto | lumatrace / mosquitto |
|---|---|---|---|
| acks/s, $conns conns x 1 in flight, 1 core | ${fig[lumatrace.closed]} | ${fig[mosquitto.closed]} | $(ratio "${fig[lumatrace.closed]}" "${fig[mosquitto.closed]}") |
| target CPU s during that run | ${fig[lumatrace.closed_cpu]} | ${fig[mosquitto.closed_cpu]} | $(ratio "${fig[lumatrace.closed_cpu]}" "${fig[mosquitto.closed_cpu]}") |
| p99 ms, same run | ${fig[lumatrace.closed_p99]} | ${fig[mosquitto.closed_p99]} | $(ratio "${fig[lumatrace.closed_p99]}" "${fig[mosquitto.closed_p99]}") |
| acks/s, open loop $rate/s for ${rate_seconds} s | ${fig[lumatrace.open_acks]} | ${fig[mosquitto.open_acks]} | $(ratio "${fig[lumatrace.open_acks]}" "${fig[mosquitto.open_acks]}") |
| p50 ms, open loop | ${fig[lumatrace.open_p50]} | ${fig[mosquitto.open_p50]} | $(ratio "${fig[lumatrace.open_p50]}" "${fig[mosquitto.open_p50]}") |
| p99 ms, open loop | ${fig[lumatrace.open_p99]} | ${fig[mosquitto.open_p99]} | $(ratio "${fig[lumatrace.open_p99]}" "${fig[mosquitto.open_p99]}") |
| idle mTLS connections held (of $idle) | ${fig[lumatrace.idle_est]} | ${fig[mosquitto.idle_est]} | |
| RSS KiB per idle mTLS connection | ${fig[lumatrace.idle_kib]} | ${fig[mosquitto.idle_kib]} | $(ratio "${fig[lumatrace.idle_kib]}" "${fig[mosquitto.idle_kib]}") |
TABLE
