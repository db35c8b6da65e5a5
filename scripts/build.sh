#!/usr/bin/env bash
# Configures and builds into build/ (Release). Extra arguments go to cmake's
# configure step, e.g. scripts/build.sh -DLUMATRACE_WERROR=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build -j "$jobs"
