#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite,
# then the sanitizer and fuzzing stages:
#   1. the normal build (BUILD_DIR, CMAKE_BUILD_TYPE) and the whole suite with
#      CTest, exactly as a quick run does, then the short fault soak on that
#      build (scripts/soak.sh with SOAK_SHORT=1, three instances against one
#      gateway);
#   2. one clang build folder (ASAN_BUILD_DIR) with -fsanitize=address,undefined
#      on everything and libFuzzer's coverage instrumentation on every library:
#      a. the whole suite again under the address and undefined-behaviour
#         sanitizers (CTest);
#      b. each libFuzzer target of fuzz/ for FUZZ_SECONDS from its seeds;
#   3. a g++ thread-sanitizer build (TSAN_BUILD_DIR) of the test programs that
#      hold the concurrent tests (TSAN_TESTS of scripts/lib/checks.sh), run
#      with CTest.
# The sanitized builds are Debug (-O0) with line tables only (-g1): they
# compile several times faster than optimised builds with full debug
# information, and the sanitizers' stack traces still name file and line.
# The run ends with a summary: each stage's wall time, then CTest's summary
# lines of every run, the normal suite's last. The exit status is non-zero
# when any stage failed.
#
#   DINGTALK_TEST_QUICK=1  only step 1 (for quick local runs): the run ends with
#                          CTest's summary and the exit status is CTest's
#   BUILD_DIR              normal build folder (default: build)
#   CMAKE_BUILD_TYPE       its build type (default: RelWithDebInfo)
#   CTEST_PARALLEL_LEVEL   tests run at once in the normal run (CTest's own
#                          variable; default 1)
#   ASAN_BUILD_DIR         clang address/undefined + fuzz build (default: build-asan-fuzz)
#   TSAN_BUILD_DIR         thread-sanitizer build (default: build-tsan)
#   SANITIZE_JOBS          tests run at once in the sanitized runs (default 2)
#   FUZZ_SECONDS           seconds per fuzz target (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/checks.sh
source scripts/lib/checks.sh

bash scripts/setup.sh
SETUP_SECONDS=$SECONDS

BUILD_DIR="${BUILD_DIR:-build}"
if [ "${DINGTALK_TEST_QUICK:-0}" = 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
  cmake --build "$BUILD_DIR"
  add_go_bin_to_path
  cd "$BUILD_DIR"
  exec ctest --output-on-failure
fi

ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan-fuzz}"
TSAN_BUILD_DIR="${TSAN_BUILD_DIR:-build-tsan}"
SANITIZE_JOBS="${SANITIZE_JOBS:-2}"
FUZZ_SECONDS="${FUZZ_SECONDS:-10}"
LOGS="$(mktemp -d "${TMPDIR:-/tmp}/dingtalk-test.XXXXXX")"
trap 'rm -rf "$LOGS"' EXIT
add_go_bin_to_path
SUMMARIES=()  # "<label>|<ctest log>"

# run_ctest <label> <log> <build dir> <ctest arguments...>: CTest in that
# folder with its output shown and kept for the summary; its status is CTest's.
run_ctest() {
  local label="$1" log="$2" dir="$3"; shift 3
  SUMMARIES+=("$label|$log")
  (cd "$dir" && ctest "$@") 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}

# 1. The normal build and the whole suite. A build that fails ends the run.
STAGE_TIMINGS+=("setup: $SETUP_SECONDS s")
start=$SECONDS
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$BUILD_DIR"
STAGE_TIMINGS+=("normal build (${CMAKE_BUILD_TYPE:-RelWithDebInfo}): $((SECONDS - start)) s")
stage "normal suite (ctest)" run_ctest "normal suite" "$LOGS/normal.log" "$BUILD_DIR" \
  --output-on-failure || true

# The short fault soak on the normal build: 800 jobs through three instances
# of the real program against one gateway while Redis, the DingTalk stand-in
# and the gateway misbehave, one instance stopped under load (every phase of
# the one-instance soak, plus the hand-over; one run keeps CI within its time).
short_soak() {
  SOAK_SHORT=1 SOAK_INSTANCES=3 BUILD_DIR="$BUILD_DIR" bash scripts/soak.sh 2>&1 | tee "$LOGS/soak.log"
  return "${PIPESTATUS[0]}"
}
stage "short soak, 3 instances (scripts/soak.sh, SOAK_SHORT=1 SOAK_INSTANCES=3)" short_soak || true

export_sanitizer_options

# 2. Address + undefined-behaviour sanitizers and libFuzzer, one clang build.
sanitize_and_fuzz() {
  stage "asan+fuzz configure (clang)" configure_sanitized "$ASAN_BUILD_DIR" address,undefined ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || return
  stage "asan+fuzz build (tests, fuzz targets, dingtalk, stand-ins)" cmake --build "$ASAN_BUILD_DIR" || return
  stage "asan ctest (whole suite, -j$SANITIZE_JOBS)" run_ctest "address+undefined sanitizers" "$LOGS/asan.log" \
    "$ASAN_BUILD_DIR" --output-on-failure -j "$SANITIZE_JOBS" || true
  local t
  for t in $(fuzz_targets); do
    stage "fuzz $t (${FUZZ_SECONDS} s)" run_fuzzer "$ASAN_BUILD_DIR" "$t" "$FUZZ_SECONDS" || true
  done
}

# 3. Thread sanitizer on the concurrent tests, g++.
thread_sanitizer() {
  stage "tsan configure (g++)" configure_sanitized "$TSAN_BUILD_DIR" thread OFF \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ || return
  local targets
  mapfile -t targets < <(tsan_targets)
  echo "tsan targets: ${targets[*]}"
  stage "tsan build (${#targets[@]} targets)" cmake --build "$TSAN_BUILD_DIR" --target "${targets[@]}" || return
  stage "tsan ctest (-R TSAN_TESTS, -j$SANITIZE_JOBS)" run_ctest "thread sanitizer" "$LOGS/tsan.log" \
    "$TSAN_BUILD_DIR" --output-on-failure -j "$SANITIZE_JOBS" -R "$TSAN_TESTS" || true
}

sanitize_and_fuzz || true
thread_sanitizer || true

echo
echo "== summary ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  %s\n' "${STAGE_TIMINGS[@]}"
echo "  total: $SECONDS s"
echo "-- short soak, 3 instances:"
grep -E '^\[FAIL\]|jobs fed; wall time' "$LOGS/soak.log" 2>/dev/null | sed 's/^/  /' || true
# CTest's summary of every run, the normal suite's last.
for entry in "${SUMMARIES[@]:1}" "${SUMMARIES[0]}"; do
  label="${entry%%|*}"; log="${entry#*|}"
  echo "-- $label:"
  summary="$(ctest_summary "$log")"
  echo "${summary:-(no CTest summary: see the output above)}" | sed 's/^\s*/  /'
done
if [ "$STAGE_STATUS" = 0 ]; then
  echo "== all stages passed"
else
  echo "== FAILED: $(printf '%s\n' "${STAGE_TIMINGS[@]}" | grep -F '(FAILED)' | sed 's/: [0-9]* s (FAILED)//' | paste -sd ';' | sed 's/;/; /g')"
fi
exit "$STAGE_STATUS"
