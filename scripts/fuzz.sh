#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined-behaviour
# sanitizers) and runs each for the given number of seconds.
#   bash scripts/fuzz.sh [seconds-per-target] [target ...]
# Targets (default: all of fuzz/CMakeLists.txt): fuzz_json, fuzz_path,
# fuzz_template, fuzz_config, fuzz_filter, fuzz_query. Seeds come from
# fuzz/seeds/<target without "fuzz_">; the growing corpus stays in
# <build>/corpus/<target>; a crashing input is written to <build>/ as
# crash-<hash> (rerun it with: <build>/fuzz/<target> <build>/crash-<hash>).
#   FUZZ_BUILD_DIR  build folder (default: build-fuzz)
# scripts/test.sh runs every target briefly in its Debug build shared with the
# address/undefined-sanitizer tests; this folder is optimised for long runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/checks.sh
source scripts/lib/checks.sh
SECONDS_PER_TARGET="${1:-60}"
shift || true
BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDINGTALK_BUILD_FUZZ=ON -DDINGTALK_BUILD_TESTS=OFF -DDINGTALK_BUILD_BENCH=OFF \
  -DDINGTALK_SANITIZE=address,undefined >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(fuzz_targets)
fi
cmake --build "$BUILD" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  echo "== $t for ${SECONDS_PER_TARGET}s"
  run_fuzzer "$BUILD" "$t" "$SECONDS_PER_TARGET" || status=1
done
exit $status
