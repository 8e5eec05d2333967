#!/usr/bin/env bash
# Every tracked .cpp file is named in the CMakeLists.txt of its folder or
# of a folder above it: the build lists its sources, so a file that no
# list names would silently not be built.
set -euo pipefail
cd "$(dirname "$0")/.."
unlisted=0
while read -r file; do
  dir=$(dirname "$file")
  found=""
  while :; do
    if [ -f "$dir/CMakeLists.txt" ]; then
      rel=${file#"$dir"/}
      [ "$dir" != . ] || rel=$file
      if grep -qwF "$rel" "$dir/CMakeLists.txt"; then
        found=yes
        break
      fi
    fi
    [ "$dir" != . ] || break
    dir=$(dirname "$dir")
  done
  if [ -z "$found" ]; then
    echo "check-sources: $file is in no CMakeLists.txt" >&2
    unlisted=1
  fi
done < <(git ls-files '*.cpp')
[ "$unlisted" = 0 ] && echo "check-sources: every .cpp file is listed"
exit "$unlisted"
