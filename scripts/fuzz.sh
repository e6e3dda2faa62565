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
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
shift || true
BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"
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
  # SpiderMonkey keeps malloc'd buffers referenced only from its own mmap'd
  # heap, which LeakSanitizer does not scan: scripts/sanitizers/lsan.supp.
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0" \
      "$BUILD/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$BUILD/" "${args[@]}" 2>"$BUILD/$t.log"; then
    echo "!! $t found a problem:"; tail -40 "$BUILD/$t.log"; status=1
  else
    grep -E "^Done|#[0-9]+.*DONE" "$BUILD/$t.log" | tail -1 || true
  fi
done
exit $status
