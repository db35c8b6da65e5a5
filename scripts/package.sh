#!/usr/bin/env bash
# Builds the Debian package: installs the build dependencies, builds the
# server and the device simulator in build/ (Release) and writes
# lumatrace_<version>_<arch>.deb into the repository root, or into the
# directory given as the first argument. lintian then checks it; an error
# fails the script, warnings are printed.
#
#   scripts/package.sh [OUT_DIR]
#   sudo apt install ./lumatrace_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=${1:-$repo}
mkdir -p "$out"
out=$(cd "$out" && pwd)

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target lumatrace lumatrace-device lumatrace_package_files

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config build/CPackConfig.cmake -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
debs=("$work"/lumatrace_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "package: cpack wrote no package" >&2; cat "$work/cpack.log" >&2; exit 1; }
cp "$deb" "$out/"
deb="$out/$(basename "$deb")"

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "$deb"
fi
echo "package: $deb"
