#!/usr/bin/env bash
# Installs every package needed to build, run and test lumatrace on Debian
# bookworm. Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl ccache
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev
  libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler
  libfmt-dev
  libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  prometheus prometheus-cpp-dev
  clang libclang-rt-14-dev clang-format
  python3
  redis-server redis-tools
  zlib1g-dev google-perftools
  libgrpc++-dev protobuf-compiler-grpc
  libpaho-mqttpp-dev libpaho-mqtt-dev mosquitto mosquitto-clients
  # The Debian package and its test: dpkg-shlibdeps (dpkg-dev) and file for
  # the runtime dependencies, lintian, systemd-analyze for the unit.
  dpkg-dev file lintian systemd
  # taskset for the benchmark scripts that pin processes to cores.
  util-linux
  # curl for the README's walk through the operator listeners.
  curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# kinesalite, the local Kinesis service the Kinesis tests start on loopback,
# comes from npm into the build tree (tests look for it there).
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kinesalite_dir="$repo/build/npm"
if [ ! -x "$kinesalite_dir/node_modules/.bin/kinesalite" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  echo "install-deps: installing kinesalite into $kinesalite_dir"
  mkdir -p "$kinesalite_dir"
  npm install --silent --no-audit --no-fund --prefix "$kinesalite_dir" kinesalite@3 >/dev/null
fi
