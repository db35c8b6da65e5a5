#!/usr/bin/env bash
# What one idle mutual-TLS WebSocket holds in OpenSSL, by the source line
# that allocated it: the server runs with build/bench/liblt_openssl_sites.so
# preloaded; the live OpenSSL allocations are dumped (through gdb) with 100
# idle connections and again with N+100, and the difference per connection
# is printed, largest first: bytes requested, bytes the allocator gave
# (size classes), blocks. Also prints tcmalloc's bytes in use per
# connection, which here include the tool's own bookkeeping.
#
#   bench/tls/idle_sites.sh N BINARY
set -euo pipefail
cd "$(dirname "$0")/../.."

n=$1
binary=$2
device=${DEVICE:-build/lumatrace-device}
shim=${SHIM:-build/bench/liblt_openssl_sites.so}
port=${PORT:-18663}
work=$(mktemp -d)
chmod 755 "$work"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=bench/load_lib.sh
. bench/load_lib.sh

tools/dev-pki.sh "$work/pki" >/dev/null
dev_config "$port"

# Dumps the sites to FILE and prints tcmalloc's bytes in use.
snapshot() {
  timeout 120 gdb -p "$server" -batch -nx \
    -ex 'set $v = (unsigned long *) malloc(8)' \
    -ex 'call (int) MallocExtension_GetNumericProperty("generic.current_allocated_bytes", $v)' \
    -ex 'printf "heap=%lu\n", *$v' -ex 'call (void) free($v)' \
    -ex "call (int) lt_dump_openssl_sites(\"$1\")" 2>/dev/null | sed -n 's/^heap=//p'
}

LD_PRELOAD="$(realpath "$shim")" taskset -c 0 "$binary" -config "$work/config.json" \
  >/dev/null 2>"$work/server.log" &
server=$!
pids+=("$server")
wait_port "$port"
load_idle 100
pids+=("$idle_pid")
wait_established 100
wait_quiet "$server"
hbase=$(snapshot "$work/base.sites")
load_idle "$n"
pids+=("$idle_pid")
wait_established $((n + 100))
wait_quiet "$server"
hfull=$(snapshot "$work/full.sites")
awk -v n="$n" -v hb="$hbase" -v hf="$hfull" '
  FNR == NR { b[$1] = $2; c[$1] = $3; u[$1] = $4; next }
  {
    d = $2 - b[$1]; k = $3 - c[$1]; g = $4 - u[$1]
    if (d > 0) { t += d; tu += g; printf "%8.0f %8.0f %6.1f  %s\n", d / n, g / n, k / n, $1 }
  }
  END {
    printf "%8.0f %8.0f         total OpenSSL (requested, allocated)\n", t / n, tu / n
    printf "         %8.0f         tcmalloc bytes in use (with this tool'"'"'s own)\n", (hf - hb) / n
  }' "$work/base.sites" "$work/full.sites" | sort -rn | head -"${TOP:-45}"
