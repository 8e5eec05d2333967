#!/usr/bin/env bash
# Checks that every C++ file of the repository is formatted with the
# committed .clang-format; with --fix, formats them instead.
# usage: scripts/format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
if [ -d .git ] || [ -f .git ]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
if [ "${1:-}" = --fix ]; then
  "$format" -i --style=file "${files[@]}"
else
  "$format" --dry-run --Werror --style=file "${files[@]}"
  echo "format: ${#files[@]} files as .clang-format has them"
fi
