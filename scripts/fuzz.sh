#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS, one per core.
#   scripts/fuzz.sh 60
# Fails when any fuzz/*_fuzz.cpp did not give a binary that ran clean.
set -euo pipefail
seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMAR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# A binary left from an earlier build of a target that is gone must not count as built.
ninja -C build-fuzz -t cleandead >/dev/null
source scripts/ninja_units.sh
before=$(log_lines build-fuzz)
cmake --build build-fuzz -j "$(nproc)" --target velmar_fuzz_targets
slowest_units build-fuzz "$before"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# run_one NAME: one target for SECONDS on a copy of its seed corpus; prints its log tail on failure.
run_one() {
  local name=$1 bin=build-fuzz/fuzz/${1}_fuzz work
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=0 \
      -artifact_prefix="$work.crash-" "$work" >"$work.log" 2>&1; then
    tail -60 "$work.log"
    ls "$work".crash-* 2>/dev/null | while read -r f; do echo "input: $(base64 -w0 "$f")"; done
    echo "fuzz: $name FAILED"
    return 1
  fi
  rm -rf "$work" "$work.log"
}
export -f run_one
export seconds

names=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" _fuzz.cpp)
  if [ ! -x "build-fuzz/fuzz/${name}_fuzz" ]; then
    echo "fuzz: $name has no binary (build-fuzz/fuzz/${name}_fuzz)"
    exit 1
  fi
  names+=("$name")
done
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 1
fi
# One target per core; any failing target fails the stage.
printf '%s\n' "${names[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {}
echo "fuzz: all ${#names[@]} targets clean"
