#!/usr/bin/env bash
# Configures and builds into build/ (Release, the preset "release" of
# CMakePresets.json). Extra arguments go to cmake's configure step, e.g.
# scripts/build.sh -DLUMATRACE_WERROR=ON. JOBS sets the build's parallelism
# (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake --preset release "$@" >/dev/null
cmake --build build -j "$jobs"
