#!/usr/bin/env bash
# Installs the dependencies, checks that every C++ file is formatted as
# .clang-format says (the cheapest step, so it fails first), runs the fuzz
# targets for a bounded time under ASan+UBSan, runs the whole test suite under
# ASan+UBSan and the threaded suites under TSan, then builds with warnings as errors and runs the whole
# test suite (its summary is the last thing printed). Any failing step ends
# the script with a failure. JOBS sets the parallelism of every step (default:
# nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
scripts/fuzz.sh
scripts/sanitize.sh asan
scripts/sanitize.sh tsan
scripts/build.sh -DLUMATRACE_WERROR=ON
ctest --test-dir build --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --no-label-summary
