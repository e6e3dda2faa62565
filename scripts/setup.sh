#!/usr/bin/env bash
# Installs everything the build, the tests and the local demo need on a fresh
# Debian 12 machine. Safe to run again: apt-get and go install skip what is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmongoc-dev libbson-dev
  libhiredis-dev
  libcurl4-openssl-dev
  libcpp-httplib-dev
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmozjs-102-dev
  redis-server redis-tools
  clang libclang-rt-14-dev ccache
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A packaged redis-server may have been started by the package's service unit;
# tests start their own servers on free ports, so it is left alone.

# MongoDB-wire server for tests and the demo (test-only dependency).
FERRETDB_VERSION=v1.24.2
GOBIN_DIR="${GOBIN:-$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin}"
if ! [ -x "$GOBIN_DIR/ferretdb" ] || ! "$GOBIN_DIR/ferretdb" --version 2>/dev/null | grep -q "${FERRETDB_VERSION#v}"; then
  if command -v go >/dev/null 2>&1; then
    go install "github.com/FerretDB/FerretDB/cmd/ferretdb@${FERRETDB_VERSION}"
  else
    echo "setup: go not found; FerretDB-backed tests will be skipped" >&2
  fi
fi
echo "setup: done"
