#!/usr/bin/env bash
# The layout check of the components built from topic folders, and of internal/ helpers.
#   A component with a topic_order.txt lists its topics there in layer order, each a folder
#   ("format/") or root files ("media_interfaces.*"). A file includes only files of its own
#   topic or of one listed before it; root files not listed come before every topic, and each
#   folder of the component besides internal/ and testing/ must be listed.
#   No file includes another folder's internal/: src/C/X/internal/ serves src/C/X/ alone, the
#   root's src/C/internal/ its whole component.
# Tests (*_test.cpp) and testing/ helpers may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A order  # component -> its topics, one a line
bad=0
for file in src/*/topic_order.txt; do
  [ -e "$file" ] || continue
  c=${file#src/}; c=${c%%/*}
  order[$c]=$(sed 's/#.*//' "$file" | awk 'NF { print $1 }')
  for dir in "src/$c"/*/; do
    name=$(basename "$dir")
    case $name in internal | testing) continue ;; esac
    if ! grep -qxF "$name/" <<<"${order[$c]}"; then
      echo "$file: folder $name/ is not in the topic order" >&2
      bad=1
    fi
  done
done

level() {  # level COMPONENT PATH_IN_COMPONENT: 1 + the topic's place; 0 for the root's own files
  local c=$1 rest=$2 i=0 topic
  while IFS= read -r topic; do
    i=$((i + 1))
    case $topic in
      */) [[ $rest == "$topic"* ]] && { echo "$i"; return; } ;;
      *) [[ $rest != */* && $rest == $topic ]] && { echo "$i"; return; } ;;
    esac
  done <<<"${order[$c]}"
  echo 0
}

while IFS= read -r file; do
  case $file in *_test.cpp | */testing/*) continue ;; esac
  rel=${file#src/}
  c=${rel%%/*}
  own=
  [ -n "${order[$c]+set}" ] && own=$(level "$c" "${rel#"$c"/}")
  while IFS=: read -r line included; do
    if [[ $included == */internal/* ]]; then
      owner=${included%%/internal/*}
      if [[ $rel != "$owner"/* ]]; then
        echo "$file:$line: includes $included, an internal/ helper of another folder" >&2
        bad=1
      fi
    fi
    [ -n "$own" ] && [[ $included == "$c"/* ]] || continue
    theirs=$(level "$c" "${included#"$c"/}")
    if [ "$theirs" -gt "$own" ]; then
      echo "$file:$line: includes $included, a topic after its own" >&2
      bad=1
    fi
  done < <(grep -no '^#include "[^"]*"' "$file" | sed 's/:#include "/:/; s/"$//')
done < <(git ls-files 'src/*.h' 'src/*.cpp' 'src/*.c' 2>/dev/null || find src -name '*.h' -o -name '*.cpp' -o -name '*.c')

if [ "$bad" -eq 0 ]; then
  echo "topic order (${!order[*]}): every include goes to its own topic or one before it;" \
    "no include of another folder's internal/"
fi
exit "$bad"
