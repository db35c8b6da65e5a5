#!/usr/bin/env bash
# Builds the test suite under a sanitizer into a build directory of its own
# and runs it; a sanitizer report, like any failing test, fails the script.
#
#   scripts/sanitize.sh asan   ASan+UBSan, the whole suite, in build-asan/
#   scripts/sanitize.sh tsan   TSan, the suites labelled threaded, in build-tsan/
#
# Extra arguments go to ctest (e.g. -R to pick cases while investigating);
# JOBS sets the parallelism of the build and the run (default: nproc).
#
# The modes (flags, build type, directory) are the presets of
# CMakePresets.json and cmake/BuildModes.cmake; this script only picks one.
# A suite joins the TSan run by its THREADED mark in tests/CMakeLists.txt.
# The sanitizer options (halt on the first report, leaks included) are set as
# CTest properties by the build, so a plain ctest in these directories
# behaves the same; the tests' child processes (the server binary, the device
# tool) are the ones of the same build directory and inherit them.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:?usage: scripts/sanitize.sh asan|tsan [ctest arguments]}
shift
jobs=${JOBS:-$(nproc)}

case "$kind" in
  asan)
    targets=()
    select=()
    ;;
  tsan)
    # Only what the threaded suites run is built: their test binaries and the
    # server and device tool that the end-to-end cases start.
    targets=(--target threaded_tests)
    select=(-L '^threaded$')
    ;;
  *)
    echo "sanitize: unknown kind $kind (asan or tsan)" >&2
    exit 2
    ;;
esac
build_dir=build-$kind

cmake --preset "$kind" >/dev/null
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"

# The same per-test limit as the release run: the slowest case takes a few
# seconds instrumented, so a case that reaches it hangs.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 \
  --no-label-summary "${select[@]}" "$@"
