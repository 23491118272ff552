#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS.
#   scripts/fuzz.sh 60
# Fails when any fuzz/*_fuzz.cpp did not give a binary that ran clean.
set -euo pipefail
seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMAR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# A binary left from an earlier build of a target that is gone must not count as built.
ninja -C build-fuzz -t cleandead >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target velmar_fuzz_targets

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ran=0
expected=0
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  expected=$((expected + 1))
  name=$(basename "$src" _fuzz.cpp)
  bin=build-fuzz/fuzz/${name}_fuzz
  if [ ! -x "$bin" ]; then
    echo "fuzz: $name has no binary ($bin)"
    exit 1
  fi
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>"$work.log" \
    || { tail -60 "$work.log"; echo "fuzz: $name FAILED"; exit 1; }
  rm -rf "$work" "$work.log"
  ran=$((ran + 1))
done
if [ "$expected" -eq 0 ] || [ "$ran" -ne "$expected" ]; then
  echo "fuzz: ran $ran of $expected targets"
  exit 1
fi
echo "fuzz: all $ran targets clean"
