#!/usr/bin/env bash
# One pipelined client connection against redis-benchmark on the same
# redis-server, in turns, so that both see the same machine:
#
#   bench/redis_client.sh [TURNS]
#
# redis-server runs on core 14, bench_redis (publishers on a one-thread
# context, and the same on a context whose commands go to the client's
# thread) and redis-benchmark (-P 16 -c 1) on cores 12-13. Listens on
# loopback only; redis-server is stopped by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."

turns=${1:-3}
bench=${BENCH:-build/bench/bench_redis}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
work=$(mktemp -d)
redis_pid=
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

taskset -c 14 redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

payload=$(head -c 600 /dev/zero | tr '\0' p)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for turn in $(seq "$turns"); do
  echo "turn $turn"
  REDIS_BENCH_ADDR=127.0.0.1:$port taskset -c 12,13 "$bench" \
    --benchmark_filter='BM_PipelinedPublish' 2>/dev/null |
    sed -n 's/^BM_PipelinedPublish\/\([^ ]*\)\/real_time .*items_per_second=\([0-9.]*k\)\/s.*/  \1 \2/p'
  taskset -c 12 redis-benchmark -h 127.0.0.1 -p "$port" -P 16 -c 1 -n 400000 -q \
    PUBLISH 'tel_V_{00LSAMPLE1CAR0001}' "$payload" 2>&1 | tr '\r' '\n' |
    sed -n 's/.*: \([0-9.]*\) requests per second.*/  redis-benchmark -P 16 -c 1 \1/p' | tail -1
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
