#!/usr/bin/env bash
# Sanitizer builds of the test suite.
#   bash scripts/sanitize.sh [asan|tsan|all]      (default: all)
#
# asan: the whole test suite built with -fsanitize=address,undefined and run
#       with CTest; any report fails the test that produced it (UBSan halts
#       on the first error, LSan checks for leaks at exit).
# tsan: a thread-sanitizer build of the tests that run our code on many
#       threads at once (TSAN_TESTS below): the job worker and envelope, the
#       end-to-end runs of the real program (itself built with TSan), Redis
#       single/cluster pools, the MongoDB pool, the HTTP and platform clients
#       under parallel requests, the script engines on several threads, the
#       data-model object, the settings cache, the logger and the context.
#
# Suppression files in scripts/sanitizers/ name only uninstrumented system
# libraries (SpiderMonkey, gRPC/abseil, libmongoc, libcurl): never our code.
#
# Settings (environment):
#   ASAN_BUILD_DIR, TSAN_BUILD_DIR   build folders (default build-asan, build-tsan)
#   SANITIZE_BUILD_TYPE              CMake build type (default Debug: -O0 compiles
#                                    several times faster with the sanitizers on)
#   CTEST_PARALLEL_LEVEL             tests run at once (default 2)
#   TSAN_TESTS                       CTest -R pattern of the thread-sanitizer run
#                                    (default in scripts/lib/checks.sh)
# Exit status: non-zero when a build or any test failed. Each stage's wall
# time is printed at the end. scripts/test.sh runs the same stages (the
# address/undefined one in a clang build shared with the fuzz targets).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/checks.sh
source scripts/lib/checks.sh
WHAT="${1:-all}"
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
TSAN_BUILD_DIR="${TSAN_BUILD_DIR:-build-tsan}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-2}"
add_go_bin_to_path
export_sanitizer_options

configure() {  # configure <dir> <sanitizers>
  configure_sanitized "$1" "$2" OFF
}

run_asan() {
  stage "asan configure" configure "$ASAN_BUILD_DIR" address,undefined || return
  stage "asan build (all targets)" cmake --build "$ASAN_BUILD_DIR" || return
  stage "asan ctest (whole suite)" ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$CTEST_PARALLEL_LEVEL" || true
}

run_tsan() {
  stage "tsan configure" configure "$TSAN_BUILD_DIR" thread || return
  mapfile -t targets < <(tsan_targets)
  echo "tsan targets: ${targets[*]}"
  stage "tsan build (${#targets[@]} targets)" cmake --build "$TSAN_BUILD_DIR" --target "${targets[@]}" || return
  stage "tsan ctest (-R '$TSAN_TESTS')" ctest --test-dir "$TSAN_BUILD_DIR" --output-on-failure -j "$CTEST_PARALLEL_LEVEL" \
    -R "$TSAN_TESTS" || true
}

case "$WHAT" in
  asan) run_asan || true ;;
  tsan) run_tsan || true ;;
  all) run_asan || true; run_tsan || true ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac

echo "== timings ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  %s\n' "${STAGE_TIMINGS[@]}"
exit $STAGE_STATUS
