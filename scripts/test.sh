#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the one command CI runs.
#   scripts/test.sh                  full run: tests, ThreadSanitizer tests, AddressSanitizer tests, fuzz runs
#   VELMAR_QUICK=1 scripts/test.sh   main build and its tests only
# Every stage fails when it tested nothing: each component with test sources must show tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
# Paths inside the checkout reach the compiler cache relative to it, so a clone in any folder
# reuses what another clone compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Components rerun under AddressSanitizer + UndefinedBehaviorSanitizer (sample arithmetic, buffers,
# bytes from the network, and the service that clients and its database talk to).
asan_components=${VELMAR_ASAN_COMPONENTS:-net jsonmsg dbengine dbservice dsp media inet}

# Tests that cannot run under ThreadSanitizer, as a ctest -E regex; each with its reason.
tsan_exclude=(
  # The daemon probe is stopped by signals from outside; under ThreadSanitizer its runtime
  # defers an asynchronous signal to the receiving thread's next intercepted call, and a stop
  # signal was seen never to be handled (the foreground probe ran on until the time-out). The
  # probe's threads and locks are the ones the worker-pool and log tests already cover there.
  'DaemonRunTest\.'
  # Reads 4 GiB (one small buffer mapped 4,096 times) to check 32-bit size arithmetic: the
  # runtime's shadow of that range alone is about 16 GiB, more than the machine holds. The test
  # is single-threaded; the plain and ASan builds run it.
  'PeakSearchTest\.BlocksOfFourGibibytesAndMore'
)

# Tests that cannot run under AddressSanitizer + UBSan, as a ctest -E regex; each with its reason.
asan_exclude=(
  # Runs the service thread out of descriptors: UBSan's dynamic-type check then cannot make the
  # pipe through which it probes memory and reports every checked object as having an invalid
  # vptr. The plain and ThreadSanitizer builds run it.
  'NetReliabilityTest\.OutOfDescriptorsBacksOffAndResumes'
  # Bounds resident growth while posts are refused: the allocator's quarantine keeps every freed
  # frame resident (its sibling memory test skips itself under the sanitizers for that reason).
  'XchangeFixture\.PeerThatNeverReadsEndsAtTheQueueLimitOthersServed'
)

source scripts/ninja_units.sh
run_start=$(date +%s)
stage_times=()

stage() {  # stage NAME COMMAND...: runs one stage and prints when it started and how long it took
  local name=$1; shift
  local start
  start=$(date +%s)
  echo "=== $name: started $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  "$@"
  local took=$(( $(date +%s) - start ))
  stage_times+=("$(printf '%-12s %5d s' "$name" "$took")")
  echo "=== $name: done in $took s"
}

build_timed() {  # build_timed BUILD_DIR [cmake --build options...]: builds, then names the slowest units
  local dir=$1; shift
  local before
  before=$(log_lines "$dir")
  cmake --build "$dir" -j "$jobs" "$@"
  slowest_units "$dir" "$before"
}

configure() {  # configure DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# The components whose folder holds test sources: each must yield tests under its label.
components_with_tests() {
  local dir
  for dir in src/*/; do
    compgen -G "${dir}*_test.cpp" >/dev/null && basename "$dir"
  done
  return 0
}

check_labels() {  # check_labels BUILD_DIR COMPONENT...: fails when a component has no test
  local dir=$1; shift
  local c count
  for c in "$@"; do
    count=$(ctest --test-dir "$dir" -N -L "^${c}\$" | sed -n 's/^Total Tests: //p')
    if [ "${count:-0}" -eq 0 ]; then
      echo "test.sh: component '$c' has test sources but no tests in $dir" >&2
      return 1
    fi
    echo "  $c: ${count} tests"
  done
}

run_tests() {  # run_tests BUILD_DIR [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@"
}

main_build() {
  # Line tables only: failures still name file and line, and the build takes a quarter less time.
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  build_timed build
}

main_tests() {
  mapfile -t labelled < <(components_with_tests)
  check_labels build "${labelled[@]}"
  run_tests build --timeout 600
}

tsan_build() {
  configure build-tsan -DVELMAR_SANITIZE=thread -DVELMAR_BENCH=OFF
  build_timed build-tsan --target velmar_test_binaries
  echo "ThreadSanitizer test binaries:"
  find build-tsan/src -type f -name 'velmar_*_tests' -perm -u+x | sort | sed 's/^/  /'
}

tsan_tests() {
  mapfile -t labelled < <(components_with_tests)
  check_labels build-tsan "${labelled[@]}"
  local exclude=()
  if [ ${#tsan_exclude[@]} -gt 0 ]; then
    exclude=(-E "$(IFS='|'; echo "${tsan_exclude[*]}")")
  fi
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$root/scripts/tsan.supp" run_tests build-tsan --timeout 900 "${exclude[@]}"
}

# The listed components that exist here; a component without sources yet is skipped, said so.
asan_present() {
  local c
  for c in $asan_components; do
    if compgen -G "src/$c/*.cpp" >/dev/null || compgen -G "src/$c/**/*.cpp" >/dev/null; then
      echo "$c"
    else
      echo "asan: component '$c' has no sources yet, skipped" >&2
    fi
  done
  return 0
}

asan_build() {
  mapfile -t present < <(asan_present)
  [ ${#present[@]} -eq 0 ] && return 0
  configure build-asan -DVELMAR_SANITIZE=address -DVELMAR_BENCH=OFF
  local targets=() c
  for c in "${present[@]}"; do targets+=("velmar_${c}_test_binaries"); done
  for c in "${targets[@]}"; do
    if ! ninja -C build-asan -t query "$c" >/dev/null 2>&1; then
      echo "asan: no test binary for ${c%_test_binaries}" >&2
      return 1
    fi
  done
  build_timed build-asan --target "${targets[@]}"
}

asan_tests() {
  mapfile -t present < <(asan_present 2>/dev/null)
  [ ${#present[@]} -eq 0 ] && return 0
  check_labels build-asan "${present[@]}"
  local labels
  labels=$(IFS='|'; echo "${present[*]}")
  local exclude=()
  if [ ${#asan_exclude[@]} -gt 0 ]; then
    exclude=(-E "$(IFS='|'; echo "${asan_exclude[*]}")")
  fi
  # verify_asan_link_order=0: a test preloads a small shim (no allocator, no interceptors) into
  # the service it starts, ahead of the runtime.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:verify_asan_link_order=0" \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    run_tests build-asan --timeout 900 -L "^(${labels})\$" "${exclude[@]}"
}

stage install bash scripts/install-deps.sh
stage layout bash scripts/topic_order.sh
stage format bash scripts/format_check.sh
stage build main_build
stage tests main_tests

if [ -z "${VELMAR_QUICK:-}" ]; then
  stage "TSan build" tsan_build
  stage "TSan tests" tsan_tests
  stage "ASan build" asan_build
  stage "ASan tests" asan_tests
  stage fuzz bash scripts/fuzz.sh "${VELMAR_FUZZ_SECONDS:-20}"
fi

echo "=== stages:"
printf '  %s\n' "${stage_times[@]}"
echo "=== total: $(( $(date +%s) - run_start )) s"
