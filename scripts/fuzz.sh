#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan+UBSan into build-fuzz/
# and runs each one for a bounded time; any crash, leak or sanitizer report
# fails the script, and so does a build without any fuzz target.
#
#   FUZZ_SECONDS  run time of every target (default: 60 for fuzz_record,
#                 20 for the others)
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz)
#   JOBS          parallel build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}

# The fuzz mode (clang, ASan+UBSan, coverage on the libraries too) is the
# preset of CMakePresets.json and cmake/BuildModes.cmake; the targets are
# every fuzz_* target that fuzz/CMakeLists.txt defines.
cmake --preset fuzz -B "$build_dir" >/dev/null
mapfile -t present < <(cmake --build "$build_dir" --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\):.*/\1/p' | sort)
if [ ${#present[@]} -eq 0 ]; then
  echo "fuzz: no fuzz_* target in $build_dir" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A few well-formed envelopes as a starting corpus for the targets that read
# envelopes, written by flatc from JSON so that no binary is kept in the tree.
seed_envelopes() {
  local out=$1 schema=src/messages/zelvar/zelvar.fbs
  mkdir -p "$out" "$work/json"
  cat >"$work/json/stream.json" <<'JSON'
{"txid": [116, 120, 49], "topic": [86], "message_type": "FlatbuffersStream",
 "message": {"created_at": 1700000000, "sender_id": [118, 46, 86, 49],
             "payload": [10, 4, 8, 1, 16, 2], "device_type": [118],
             "device_id": [86, 49], "delivered_at_epoch_ms": 1700000000123},
 "message_id": [109]}
JSON
  cat >"$work/json/alerts.json" <<'JSON'
{"txid": [116], "topic": [97, 108, 101, 114, 116, 115], "message_type": "FlatbuffersStream",
 "message": {"sender_id": [86, 49], "payload": [10, 0]}}
JSON
  cat >"$work/json/ack.json" <<'JSON'
{"txid": [116], "topic": [86], "message_type": "FlatbuffersStreamAck", "message": {}}
JSON
  cat >"$work/json/nomember.json" <<'JSON'
{"txid": [116], "topic": [86]}
JSON
  flatc -b -o "$out" "$schema" "$work"/json/*.json
}

failed=0
for t in "${present[@]}"; do
  # One target that does not build must not keep the others from running.
  if ! cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "$t" >"$work/$t.build.log" 2>&1; then
    echo "fuzz: $t does not build"
    grep -E "error" "$work/$t.build.log" | head -n 20
    failed=1
    continue
  fi
  if [ -n "${FUZZ_SECONDS:-}" ]; then
    secs=$FUZZ_SECONDS
  elif [ "$t" = fuzz_record ]; then
    secs=60
  else
    secs=20
  fi
  corpus="$work/corpus_$t"
  mkdir -p "$corpus" "$work/artifacts_$t"
  case "$t" in
    fuzz_envelope | fuzz_record) seed_envelopes "$corpus" ;;
    fuzz_http_request)
      # The limit byte, a run, then a request: an upgrade, repeated and
      # folded headers, a chunked and a sized body.
      printf '\x01\x00\x00\x00GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n' >"$corpus/upgrade"
      printf '\x00\x1f\xf0\x20GET /status HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nX-A: 2\r\nX-Folded: a\r\n  b\r\n\r\n' >"$corpus/repeated"
      printf '\x02\x7f\xf8\x30POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n' >"$corpus/chunked"
      printf '\x03\x00\xf0\x05POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody' >"$corpus/sized"
      ;;
    fuzz_ws_frame)
      # The limit byte and the cut byte, then frames as a device sends them:
      # a masked binary message, a ping and a message, a message in two
      # fragments, and a 16-bit length.
      printf '\x10\x03\x82\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58' >"$corpus/binary"
      printf '\x10\x01\x89\x80\x00\x00\x00\x00\x82\x81\x01\x02\x03\x04\x05' >"$corpus/ping"
      printf '\x14\x05\x02\x82\x00\x00\x00\x00ab\x80\x82\x00\x00\x00\x00cd' >"$corpus/fragments"
      { printf '\x12\x07\x82\xfe\x00\x7e\x01\x02\x03\x04'; head -c 126 /dev/zero; } >"$corpus/len16"
      ;;
    fuzz_proxy_header)
      printf 'PROXY TCP4 192.0.2.1 198.51.100.2 40001 443\r\n' >"$corpus/v1"
      printf 'PROXY TCP6 2001:db8::1 2001:db8::2 40001 443\r\n' >"$corpus/v1_6"
      printf '\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc0\x00\x02\x01\xc6\x33\x64\x02\x9c\x41\x01\xbb' >"$corpus/v2"
      ;;
  esac
  echo "fuzz: $t for ${secs}s"
  if ! "$build_dir/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts_$t/" "$corpus" \
      >"$work/$t.log" 2>&1; then
    echo "fuzz: $t FAILED"
    tail -n 60 "$work/$t.log"
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$t.log" || true
  fi
done
exit "$failed"
