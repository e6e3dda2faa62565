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
# Exit status: non-zero when a build or any test failed. Each stage's wall
# time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
WHAT="${1:-all}"
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
TSAN_BUILD_DIR="${TSAN_BUILD_DIR:-build-tsan}"
BUILD_TYPE="${SANITIZE_BUILD_TYPE:-Debug}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-2}"
TSAN_TESTS="${TSAN_TESTS:-WorkerTest\.|EnvelopeTest\.|E2ETest\.|Concurren|Parallel|Thread|WaitFor|HungDingTalk|StopSignal}"
SUPP="$ROOT/scripts/sanitizers"

# Test fixtures find FerretDB in PATH or in Go's bin folder.
export PATH="$PATH:${GOBIN:-$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin}"

# Options for every sanitized process, including the ones the tests start
# (the real dingtalk program) and CTest's test discovery at build time.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=0:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4:suppressions=$SUPP/tsan.supp:print_suppressions=0"

timings=()
status=0

stage() {  # stage <label> <command...>: runs and times one step
  local label="$1"; shift
  local start=$SECONDS
  echo "== $label"
  if "$@"; then
    timings+=("$label: $((SECONDS - start)) s")
  else
    timings+=("$label: $((SECONDS - start)) s (FAILED)")
    status=1
    return 1
  fi
}

configure() {  # configure <dir> <sanitizers>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DDINGTALK_SANITIZE="$2" \
    -DDINGTALK_BUILD_TESTS=ON -DDINGTALK_BUILD_BENCH=OFF -DDINGTALK_BUILD_FUZZ=OFF >/dev/null
}

# The test executables that hold a test matching TSAN_TESTS (read from the
# sources and the tests' CMakeLists, so only those are built), and the
# program itself for the tests that run it.
tsan_targets() {
  echo dingtalk
  local dir cpp call name
  for dir in tests/service/* tests/app/* tests/e2e; do
    [ -f "$dir/CMakeLists.txt" ] || continue
    for cpp in "$dir"/*.cpp; do
      [ -f "$cpp" ] || continue
      grep -hoE "^TEST(_F|_P)?\((\w+), *(\w+)\)" "$cpp" | sed -E 's/^TEST(_F|_P)?\((\w+), *(\w+)\)/\2.\3/' |
        grep -qE "$TSAN_TESTS" || continue
      # The dingtalk_add_test call that lists this source.
      while read -r call; do
        name=$(awk '{print $2}' <<<"$call")
        grep -qw "$(basename "$cpp")" <<<"$call" && echo "$name"
      done < <(tr '\n' ' ' <"$dir/CMakeLists.txt" | grep -oE "dingtalk_add_test\(NAME +\w+ +SOURCES[^)]*")
    done
  done | sort -u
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
printf '  %s\n' "${timings[@]}"
exit $status
