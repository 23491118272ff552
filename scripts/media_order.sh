#!/usr/bin/env bash
# Fails when a file of a src/media topic folder includes a topic folder that comes after its own.
# The folders build on each other in this order; media_interfaces.h sits between buffer and mpeg.
# Tests and testing/ helpers may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."
order=(format buffer media_interfaces.h mpeg processing element file playback)

level() {  # level PATH_UNDER_SRC: the position of the topic it belongs to; nothing for the root
  local rest=${1#media/} i
  for i in "${!order[@]}"; do
    case $rest in "${order[$i]}"/* | "${order[$i]}") echo "$i"; return ;; esac
  done
}

bad=0
while IFS= read -r file; do
  case $file in *_test.cpp | */testing/*) continue ;; esac
  own=$(level "${file#src/}")
  [ -n "$own" ] || continue
  while IFS=: read -r line included; do
    theirs=$(level "$included")
    if [ -n "$theirs" ] && [ "$theirs" -gt "$own" ]; then
      echo "$file:$line: includes $included, a topic after its own" >&2
      bad=1
    fi
  done < <(grep -no '^#include "media/[^"]*"' "$file" | sed 's/:#include "/:/; s/"$//')
done < <(git ls-files 'src/media/*.h' 'src/media/*.cpp' 2>/dev/null || find src/media -name '*.h' -o -name '*.cpp')
[ "$bad" -eq 0 ] && echo "media topic order: every include goes to its own topic or one before it"
exit "$bad"
