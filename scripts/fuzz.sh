#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined-behaviour
# sanitizers) and runs each for the given number of seconds.
#   bash scripts/fuzz.sh [seconds-per-target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
shift || true
BUILD=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDINGTALK_BUILD_FUZZ=ON -DDINGTALK_BUILD_TESTS=OFF -DDINGTALK_BUILD_BENCH=OFF \
  -DDINGTALK_SANITIZE=address,undefined >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(grep -oE '^dingtalk_add_fuzzer\(([a-z_]+)' fuzz/CMakeLists.txt | sed 's/.*(//')
fi
cmake --build "$BUILD" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${t#fuzz_}"
  echo "== $t for ${SECONDS_PER_TARGET}s"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$BUILD/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$BUILD/" "${args[@]}" 2>"$BUILD/$t.log"; then
    echo "!! $t found a problem:"; tail -40 "$BUILD/$t.log"; status=1
  else
    grep -E "^Done|#[0-9]+.*DONE" "$BUILD/$t.log" | tail -1 || true
  fi
done
exit $status
