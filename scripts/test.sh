#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the one command CI runs.
#   scripts/test.sh            full run: tests, ThreadSanitizer tests, short fuzz runs
#   VELMAR_QUICK=1 scripts/test.sh   main build and its tests only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install-deps.sh

configure() {  # configure DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

configure build
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

if [ -z "${VELMAR_QUICK:-}" ]; then
  # Threads, locks, timers and pools once more under ThreadSanitizer.
  # Only the test binaries of those components: the rest is not run here.
  configure build-tsan -DVELMAR_SANITIZE=thread -DVELMAR_BENCH=OFF
  cmake --build build-tsan -j "$jobs" --target velmar_base_tests velmar_diag_tests velmar_os_tests velmar_daemon_probe
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 900 -L '^(base|diag|os)$'

  bash scripts/fuzz.sh "${VELMAR_FUZZ_SECONDS:-20}"
fi
