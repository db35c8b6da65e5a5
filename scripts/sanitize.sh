#!/usr/bin/env bash
# Builds the test suite under a sanitizer into a build directory of its own
# and runs it; a sanitizer report, like any failing test, fails the script.
#
#   scripts/sanitize.sh asan   ASan+UBSan, the whole suite, in build-asan/
#   scripts/sanitize.sh tsan   TSan, the suites that run threads, in build-tsan/
#
# Extra arguments go to ctest (e.g. -R to pick cases while investigating).
#
# GCC 12 builds both: clang 14 cannot assemble coroutine frames under
# -fsanitize=function (which is why the fuzz build leaves it out), and GCC
# instruments the same code without that exception. The sanitizer options
# (halt on the first report, leaks included) are set as CTest properties by
# the build, so a plain ctest in these directories behaves the same; the
# tests' child processes (the server binary, the device tool) are the ones of
# the same build directory and inherit them.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:?usage: scripts/sanitize.sh asan|tsan [ctest arguments]}
shift
jobs=$(nproc)

case "$kind" in
  asan)
    build_dir=build-asan
    sanitize="address,undefined"
    # The whole suite.
    suites=()
    ;;
  tsan)
    build_dir=build-tsan
    sanitize=thread
    # The suites whose code under test runs threads of its own or is driven
    # from several: the end-to-end server tests, the streaming server, the
    # metric back-ends, the log sink, the error notifier, the device client
    # and load generator, the record encoders shared between I/O threads,
    # start-up and the stop path (app), completions from foreign threads
    # (common), the acknowledgement hand-over (datastore_base) and the
    # logging back-end's wait for room in the log queue (datastore_simple).
    suites=(integration streaming metrics logger airbrake device_client telemetry config app datastore_redis
      datastore_kinesis datastore_googlepubsub datastore_mqtt aws_client monitoring
      common datastore_base datastore_simple)
    ;;
  *)
    echo "sanitize: unknown kind $kind (asan or tsan)" >&2
    exit 2
    ;;
esac

# Unoptimised, with line tables only: instrumented Beast and Asio templates
# take about four times longer to compile at -O2 -g, and the suite runs in
# well under a minute either way; line numbers are all a report needs.
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DLUMATRACE_SANITIZE="$sanitize" \
  -DLUMATRACE_WERROR=ON -DLUMATRACE_BENCH=OFF -DLUMATRACE_FUZZ=OFF >/dev/null
# Only what the chosen suites run is built: their test binaries and the
# server and device tool that the end-to-end cases start.
targets=()
select=()
if [ ${#suites[@]} -gt 0 ]; then
  targets=(--target lumatrace lumatrace-device "${suites[@]/#/test_}")
  select=(-L "^test_($(IFS='|'; echo "${suites[*]}"))\$")
fi
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"

# The same per-test limit as the release run: the slowest case takes a few
# seconds instrumented, so a case that reaches it hangs.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 \
  --no-label-summary "${select[@]}" "$@"
