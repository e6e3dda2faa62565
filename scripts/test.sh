#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# The run ends with CTest's summary; the exit status is CTest's.
#   BUILD_DIR             build folder (default: build)
#   CMAKE_BUILD_TYPE      default: RelWithDebInfo
#   CTEST_PARALLEL_LEVEL  tests run at once (CTest's own variable; default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$BUILD_DIR"

# Test fixtures find FerretDB in PATH or in Go's bin folder.
export PATH="$PATH:${GOBIN:-$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin}"
cd "$BUILD_DIR"
exec ctest --output-on-failure
