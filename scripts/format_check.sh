#!/usr/bin/env bash
# Checks the layout of the lines a change touches, never the whole tree, so history is not churned:
# git clang-format against the merge base with main (on main itself, against the last commit's
# parent). VELMAR_FORMAT_BASE names another base.
#   scripts/format_check.sh     prints what clang-format would change and fails when that is anything
set -euo pipefail
cd "$(dirname "$0")/.."

base=${VELMAR_FORMAT_BASE:-}
if [ -z "$base" ]; then
  main=$(git rev-parse --verify -q main || git rev-parse --verify -q origin/main || true)
  [ -n "$main" ] && base=$(git merge-base HEAD "$main")
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base=$(git rev-parse --verify -q HEAD^ || true)
  fi
fi
if [ -z "$base" ]; then
  echo "format: no earlier commit to compare with; nothing to check"
  exit 0
fi

echo "format: lines changed since $(git log -1 --format='%h %s' "$base")"
out=$(git clang-format --diff "$base" -- '*.h' '*.cpp' '*.cc' || true)
if grep -q '^diff --git' <<<"$out"; then
  echo "$out"
  echo "format: these lines differ from .clang-format; run git clang-format $base" >&2
  exit 1
fi
echo "format: clean"
