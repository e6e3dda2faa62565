# Helpers shared by the scripts that build and run the checks (test.sh,
# sanitize.sh, fuzz.sh): sanitizer options, timed stages, configuring a
# sanitized build folder, the thread-sanitizer test selection and the fuzz
# runs. Source it from the repository root.

CHECKS_ROOT="$PWD"
SANITIZER_SUPP="$CHECKS_ROOT/scripts/sanitizers"

# The tests that run our code on many threads at once: the job worker and
# envelope, whole jobs through the real program, Redis single/cluster pools,
# the MongoDB pool, HTTP and platform clients under parallel requests, script
# engines on several threads, the data-model object, the settings cache, the
# logger and the context.
TSAN_TESTS="${TSAN_TESTS:-WorkerTest\.|EnvelopeTest\.|E2ETest\.|Concurren|Parallel|Thread|WaitFor|OnCancel|HungDingTalk|StopSignal|Listener\.}"

# Options for every sanitized process, including the ones the tests start
# (the real dingtalk program) and CTest's test discovery at build time.
# Suppression files name only uninstrumented system libraries.
export_sanitizer_options() {
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=0:abort_on_error=0:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$SANITIZER_SUPP/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SANITIZER_SUPP/ubsan.supp"
  export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4:suppressions=$SANITIZER_SUPP/tsan.supp:print_suppressions=0"
}

# Test fixtures find FerretDB in PATH or in Go's bin folder.
add_go_bin_to_path() {
  export PATH="$PATH:${GOBIN:-$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin}"
}

# stage <label> <command...>: runs one step and records its wall time in
# STAGE_TIMINGS; a failing step sets STAGE_STATUS=1 and returns non-zero.
STAGE_TIMINGS=()
STAGE_STATUS=0
stage() {
  local label="$1"; shift
  local start=$SECONDS
  echo "== $label"
  if "$@"; then
    STAGE_TIMINGS+=("$label: $((SECONDS - start)) s")
  else
    STAGE_TIMINGS+=("$label: $((SECONDS - start)) s (FAILED)")
    STAGE_STATUS=1
    return 1
  fi
}

# configure_sanitized <dir> <sanitizers> <fuzz ON|OFF> [more cmake arguments]:
# tests on, benchmarks off; build type SANITIZE_BUILD_TYPE (default Debug:
# -O0 compiles several times faster with the sanitizers on), and Debug with
# line tables only (-g1: smaller objects and faster links than full debug
# information; the sanitizers' stack traces still name file and line). The
# compiler is CC/CXX from the environment unless the arguments name one.
configure_sanitized() {
  local dir="$1" sanitizers="$2" fuzz="$3"; shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${SANITIZE_BUILD_TYPE:-Debug}" \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DDINGTALK_SANITIZE="$sanitizers" -DDINGTALK_BUILD_FUZZ="$fuzz" \
    -DDINGTALK_BUILD_TESTS=ON -DDINGTALK_BUILD_BENCH=OFF "$@" >/dev/null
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

# Every libFuzzer target of fuzz/CMakeLists.txt.
fuzz_targets() {
  grep -oE '^dingtalk_add_fuzzer\(([a-z_]+)' fuzz/CMakeLists.txt | sed 's/.*(//'
}

# run_fuzzer <build dir> <target> <seconds>: runs one target from its seeds
# (fuzz/seeds/<target without "fuzz_">) for that long, with a 10 s per-input
# limit, a 2 GB memory limit and leak detection. The growing corpus stays in
# <build>/corpus/<target>; a failing input is written to <build>/ as
# crash-*/leak-*/timeout-* and the end of the log is shown. Non-zero when the
# target found a problem.
run_fuzzer() {
  local build="$1" t="$2" seconds="$3"
  local corpus="$build/corpus/$t" seeds="fuzz/seeds/${t#fuzz_}"
  mkdir -p "$corpus"
  local args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  # SpiderMonkey keeps malloc'd buffers referenced only from its own mmap'd
  # heap, which LeakSanitizer does not scan: scripts/sanitizers/lsan.supp.
  if ! UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SANITIZER_SUPP/ubsan.supp" \
      ASAN_OPTIONS=detect_leaks=1 \
      LSAN_OPTIONS="suppressions=$SANITIZER_SUPP/lsan.supp:print_suppressions=0" \
      "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/" "${args[@]}" 2>"$build/$t.log"; then
    echo "!! $t found a problem:"; tail -40 "$build/$t.log"
    return 1
  fi
  grep -E "^Done|#[0-9]+.*DONE" "$build/$t.log" | tail -1 || true
}

# ctest_summary <log>: CTest's closing lines (pass count, failed tests, time).
ctest_summary() {
  sed -n '/tests passed, .* tests failed out of/,$p' "$1" | grep -vE '^\s*$|^Errors while running CTest|^Output from these tests are in|^Use "--rerun-failed' || true
}
