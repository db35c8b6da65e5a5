#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors and runs the whole
# test suite; then runs the fuzz targets for a bounded time under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DLUMATRACE_WERROR=ON
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
