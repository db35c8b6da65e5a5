# Pieces shared by the load scripts of bench/. The functions read `device`
# (the load tool), `work` (a directory holding the development PKI under
# pki/) and, where they say so, `port` when they are called, so the script
# sets them before calling, not necessarily before sourcing.

# A free TCP port on 127.0.0.1, chosen by the kernel.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts the load tool in the background holding COUNT idle connections to
# 127.0.0.1:$port for DURATION s (600), opened at CONNECT_RATE/s (2000) from
# LOAD_CORES (4-14), and leaves its PID in $idle_pid.
load_idle() {
  taskset -c "${LOAD_CORES:-4-14}" "$device" --load --host 127.0.0.1 --port "$port" \
    --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key" --ca "$work/pki/ca.pem" \
    --connections "$1" --idle --duration "${2:-600}" --threads 8 \
    --connect-rate "${CONNECT_RATE:-2000}" --groups X25519 >/dev/null 2>&1 &
  idle_pid=$!
}

# Waits, at most 5 s, until something listens on 127.0.0.1:PORT.
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Runs the load tool on CORES against 127.0.0.1:PORT (100 connections, 16
# messages in flight each, 8 s of sending) and prints its acknowledgements
# per second.
load_acks() {
  local port=$1 cores=$2
  taskset -c "$cores" "$device" --load --host 127.0.0.1 --port "$port" \
    --cert "$work/pki/vehicle.pem" --key "$work/pki/vehicle.key" --ca "$work/pki/ca.pem" \
    --connections 100 --window 16 --duration 8 --threads 8 --groups X25519 2>/dev/null |
    sed -n 's/^acks\/s: \([0-9]*\).*/\1/p'
}

# Writes "$work/mosquitto.conf": mosquitto with one TLS listener on
# 127.0.0.1:PORT that requires a client certificate of the development PKI
# under $work/pki, no persistence, only error and warning logging.
mosquitto_tls_config() {
  cat >"$work/mosquitto.conf" <<CONF
listener $1 127.0.0.1
cafile $work/pki/ca.pem
certfile $work/pki/server.pem
keyfile $work/pki/server.key
require_certificate true
allow_anonymous true
persistence false
log_dest stderr
log_type error
log_type warning
user $(id -un)
CONF
}

# A / B to three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a/b}'; }

# CPU ticks (as cpu_ticks counts them) in seconds, to two decimals.
tick_seconds() { awk -v d="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", d/hz}'; }

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# Waits (at most 60 s) until process PID has used at most 20 ms of CPU in
# half a second. A connection counts as established as soon as the kernel
# has accepted it, long before the server has made its TLS handshake and
# upgrade; memory read before the server goes quiet includes handshakes in
# progress (their 16 KiB message buffers among them).
wait_quiet() {
  local prev cur
  prev=$(awk '{print $14 + $15}' "/proc/$1/stat")
  for _ in $(seq 120); do
    sleep 0.5
    cur=$(awk '{print $14 + $15}' "/proc/$1/stat")
    [ $((cur - prev)) -le 2 ] && return 0
    prev=$cur
  done
  echo "process $1 still busy after 60 s" >&2
  return 1
}

# Writes "$work/config.json": the server on 127.0.0.1:PORT with the
# development PKI under $work/pki, "records": {} and log level LEVEL (warn);
# EXTRA is further members, each followed by a comma.
dev_config() {
  local port=$1 level=${2:-warn} extra=${3:-}
  cat >"$work/config.json" <<JSON
{"host": "127.0.0.1", "port": $port, "log_level": "$level", "json_log_enable": true, $extra
 "tls": {"server_cert": "$work/pki/server.pem", "server_key": "$work/pki/server.key",
         "ca_file": "$work/pki/ca.pem"},
 "records": {}}
JSON
}

# Connections to the server on $port in the established state.
established() { ss -Htn state established "( sport = :$port )" | wc -l; }

# Waits (at most 120 s) until COUNT connections to the server are established.
wait_established() {
  for _ in $(seq 1200); do
    [ "$(established)" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "only $(established) of $1 connections established" >&2
  return 1
}

# User + system CPU ticks a process has used.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
