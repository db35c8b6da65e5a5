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

# Runs one installation step with its output kept aside; when the step fails,
# says which step it was and shows the tool's own output (apt's or npm's
# error, not only a status), then ends the script with the step's status.
step() {
  local what=$1 log status
  shift
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then
    rm -f "$log"
    return 0
  else
    status=$?
  fi
  echo "install-deps: $what failed (status $status): $*" >&2
  tail -n 40 "$log" >&2
  rm -f "$log"
  exit "$status"
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  step "updating the package lists" $SUDO apt-get update
  step "installing ${missing[*]}" $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# kinesalite, the local Kinesis service the Kinesis tests start on loopback,
# comes from npm into the build tree (tests look for it there).
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kinesalite_dir="$repo/build/npm"
if [ ! -x "$kinesalite_dir/node_modules/.bin/kinesalite" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: installing nodejs npm"
    step "updating the package lists" $SUDO apt-get update
    step "installing nodejs npm" $SUDO apt-get install -y --no-install-recommends nodejs npm
  fi
  echo "install-deps: installing kinesalite into $kinesalite_dir"
  mkdir -p "$kinesalite_dir"
  step "installing kinesalite from npm" npm install --no-audit --no-fund --prefix "$kinesalite_dir" kinesalite@3
  if [ ! -x "$kinesalite_dir/node_modules/.bin/kinesalite" ]; then
    echo "install-deps: npm finished but $kinesalite_dir/node_modules/.bin/kinesalite is missing" >&2
    exit 1
  fi
fi
