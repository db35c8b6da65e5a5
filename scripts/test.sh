#!/usr/bin/env bash
# Installs the dependencies, runs the fuzz targets for a bounded time under
# ASan+UBSan, then builds with warnings as errors and runs the whole test
# suite (its summary is the last thing printed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/fuzz.sh
scripts/build.sh -DLUMATRACE_WERROR=ON
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
