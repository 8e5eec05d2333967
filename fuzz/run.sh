#!/usr/bin/env bash
# Runs every fuzz target of a build for a set time each, starting from the
# committed seeds (which hold the regression cases) and the corpus grown by
# earlier runs. Any crash, leak, sanitizer report or failed check fails.
# usage: fuzz/run.sh BUILD_DIR [SECONDS]
set -u
build=$1
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
list="$build/fuzz/fuzzers.txt"
out="$build/fuzz/runs"
mkdir -p "$out"

# The targets make their application directories here; a crashed target
# cannot remove its own.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/fuzzrun.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export FUZZ_TMPDIR="$scratch"

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=""
while read -r name; do
  [ -n "$name" ] || continue
  target=${name%_fuzz}
  work="$build/fuzz/corpus/$target"
  log="$out/$target.log"
  mkdir -p "$work"
  rm -f "$out/$target"-*
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$work" "$src/corpus/$target" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$rc" -ne 0 ] ||
    grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|check failed:' "$log"; then
    failed="$failed $target"
    echo "fuzz: $target: FINDING (exit $rc); log $log" >&2
    grep -E -m 20 -A 12 'ERROR:|runtime error:|check failed:' "$log" >&2
    ls "$out/$target"-* 2>/dev/null >&2
  else
    echo "fuzz: $target: ${seconds}s, ${runs:-?} runs, no finding"
  fi
done <"$list"

if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed" >&2
  exit 1
fi
