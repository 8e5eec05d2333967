#!/usr/bin/env bash
# Generates the benchmark data, measures every figure and its floor in this
# one run, and prints one table on standard output (progress goes to
# standard error). Usage: bench/run.sh BUILD_DIR   (BENCH_REPS, default 5)
#
# Every figure is the median of BENCH_REPS runs after one warm-up run that
# is not counted, with its floor measured the same way, runs alternating.
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR}
reps=${BENCH_REPS:-5}
build=$(cd "$build" && pwd)
makeserver=$build/examples/makeserver
stats=$build/stats/stats
storebench=$build/bench/store_bench
readfloor=$build/bench/readfloor
timecmd=$build/bench/timecmd
data=$build/bench-data
scratch=$build/bench-scratch
for tool in "$makeserver" "$stats" "$storebench" "$readfloor" "$timecmd"; do
  [ -x "$tool" ] || { echo "bench: $tool is not built" >&2; exit 1; }
done

say() { echo "bench: $*" >&2; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- data -------------------------------------------------------------------

mkdir -p "$data"
# Synthetic servers, made again only when the generator has changed.
server() {
  local n=$1 dir=$data/server-$1
  if [ ! -f "$dir.done" ] || [ "$makeserver" -nt "$dir.done" ]; then
    say "generating $n accounts"
    rm -rf "$dir" "$dir.done"
    "$makeserver" --accounts "$n" --seed 1 --dir "$dir" >&2
    touch "$dir.done"
  fi
}
server 50000
server 100000

# ---- stats against the read-only floor --------------------------------------

# Prints "<median wall s> <floor median wall s> <max peak RSS KiB>".
measure_stats() {
  local dir=$data/server-$1 page=$build/bench-page-$1.html
  local before walls="" floors="" rss="" line
  before=$(cksum <"$dir/accountslist.txt")
  for rep in $(seq 0 "$reps"); do
    # A pending bulk import would change the data between runs.
    [ ! -e "$dir/accounts.txt" ] || { say "$dir/accounts.txt appeared"; exit 1; }
    line=$("$timecmd" "$dir" /dev/null "$readfloor")
    [ "${line##* }" = 0 ] || { say "readfloor failed in $dir"; exit 1; }
    [ "$rep" = 0 ] || floors="$floors ${line%% *}"
    line=$("$timecmd" "$dir" "$page" "$stats" Kills)
    [ "${line##* }" = 0 ] || { say "stats failed in $dir"; exit 1; }
    [ "$rep" = 0 ] || { walls="$walls ${line%% *}"; rss="$rss $(echo "$line" | cut -d' ' -f2)"; }
  done
  [ "$(cksum <"$dir/accountslist.txt")" = "$before" ] || { say "stats changed $dir"; exit 1; }
  grep -q '</table>' "$page" || { say "stats wrote no page in $dir"; exit 1; }
  echo "$(echo $walls | tr ' ' '\n' | median) $(echo $floors | tr ' ' '\n' | median)" \
    "$(echo $rss | tr ' ' '\n' | sort -n | tail -1)"
}

say "timing stats Kills"
read -r stats50 floor50 rss50 <<<"$(measure_stats 50000)"
read -r stats100 floor100 rss100 <<<"$(measure_stats 100000)"

# ---- in-process store operations ------------------------------------------

rm -rf "$scratch"
mkdir -p "$scratch"

# Median real time in ms of each case: lines "<case name> <ms>".
results=$build/bench-results.txt
: >"$results"
csv_medians() {
  awk -F, '/_median"/ {
    name = $1; gsub(/"/, "", name); sub(/\/iterations:.*/, "", name)
    if ($9 == "true") { print "bench: " name " failed: " $10 > "/dev/stderr"; exit 1 }
    print name, $3 }'
}
csv_single() {
  awk -F, '/manual_time"/ {
    name = $1; gsub(/"/, "", name); sub(/\/iterations:.*/, "", name)
    if ($9 == "true") { print "bench: " name " failed: " $10 > "/dev/stderr"; exit 1 }
    print name, $3 }'
}

# LoadAccounts runs once per process at start-up, on a fresh heap, so each
# repetition of it and of its floor is a process of its own. The first
# process writes the list files.
say "timing LoadAccounts"
for n in 500000 1000000; do
  for rep in $(seq 0 "$reps"); do
    for case in LoadFloor LoadAccounts; do
      line=$("$storebench" --dir="$scratch" --benchmark_filter="^$case/$n/" \
        --benchmark_format=csv 2>/dev/null | csv_single)
      [ -n "$line" ] || { say "$case/$n gave no result"; exit 1; }
      [ "$rep" = 0 ] || echo "$line" >>"$build/bench-load.txt.$$"
    done
  done
done
for n in 500000 1000000; do
  for case in LoadFloor LoadAccounts; do
    echo "$case/$n $(awk -v c="$case/$n" '$1 == c { print $2 }' "$build/bench-load.txt.$$" | median)"
  done
done >>"$results"
rm -f "$build/bench-load.txt.$$"

# The saves and the web import run again and again in a server's life.
say "timing SaveAccounts and ReadNewAccounts"
"$storebench" --dir="$scratch" \
  --benchmark_filter='^(SaveAccounts|SaveFloor|ReadNewAccounts|ReadNewFloor)/' \
  --benchmark_repetitions="$((reps + 1))" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null |
  csv_medians >>"$results"
rm -rf "$scratch"

ms() { awk -v c="$1" '$1 == c { print $2 }' "$results"; }
for c in LoadAccounts/1000000 LoadFloor/1000000 SaveAccounts/1000000 SaveFloor/1000000 \
  ReadNewAccounts/100000/10000 ReadNewFloor/100000/10000; do
  [ -n "$(ms "$c")" ] || { say "no result for $c"; exit 1; }
done

# ---- the table ---------------------------------------------------------------

awk -v s50="$stats50" -v f50="$floor50" -v r50="$rss50" \
  -v s100="$stats100" -v f100="$floor100" -v r100="$rss100" \
  -v la5="$(ms LoadAccounts/500000)" -v lf5="$(ms LoadFloor/500000)" \
  -v la1="$(ms LoadAccounts/1000000)" -v lf1="$(ms LoadFloor/1000000)" \
  -v sa5="$(ms SaveAccounts/500000)" -v sf5="$(ms SaveFloor/500000)" \
  -v sa1="$(ms SaveAccounts/1000000)" -v sf1="$(ms SaveFloor/1000000)" \
  -v ra5="$(ms ReadNewAccounts/50000/5000)" -v rf5="$(ms ReadNewFloor/50000/5000)" \
  -v ra1="$(ms ReadNewAccounts/100000/10000)" -v rf1="$(ms ReadNewFloor/100000/10000)" \
  -v reps="$reps" '
function row(figure, measured, target, ratio, limit) {
  printf "| %s | %s | %s | %.2f%s |\n", figure, measured, target, ratio, ratio <= limit ? "" : " MISSED"
  total++; if (ratio <= limit) met++
}
function vs(t, f, unit) { return sprintf("%.0f %s (floor %.0f %s)", t, unit, f, unit) }
function grow(a, b, unit) { return sprintf("%.0f %s to %.0f %s", a, unit, b, unit) }
BEGIN {
  mb50 = r50 * 1024 / 1e6; mb100 = r100 * 1024 / 1e6
  print "| figure | measured | target | ratio |"
  print "|---|---|---|---|"
  row("`stats Kills`, 100,000 accounts: wall time", vs(s100 * 1000, f100 * 1000, "ms"),
      "at most 1.5 x floor", s100 / f100, 1.5)
  row("`stats Kills`, 100,000 accounts: peak memory", sprintf("%.1f MB", mb100),
      "at most 64 MB", mb100 / 64, 1.0)
  row("`LoadAccounts`, 1,000,000 list lines", vs(la1, lf1, "ms"), "at most 3 x floor", la1 / lf1, 3)
  row("`SaveAccounts`, 1,000,000 entries", vs(sa1, sf1, "ms"), "at most 2 x floor", sa1 / sf1, 2)
  row("`ReadNewAccounts`, 10,000 lines into 100,000 entries", vs(ra1, rf1, "ms"),
      "at most 2 x floor", ra1 / rf1, 2)
  row("growth: `stats Kills` wall time, 50,000 to 100,000 accounts",
      grow(s50 * 1000, s100 * 1000, "ms"), "at most 2.2 x", s100 / s50, 2.2)
  row("growth: `stats Kills` peak memory, 50,000 to 100,000 accounts",
      sprintf("%.1f MB to %.1f MB", mb50, mb100), "at most 2.2 x", mb100 / mb50, 2.2)
  row("growth: `LoadAccounts`, 500,000 to 1,000,000 lines", grow(la5, la1, "ms"),
      "at most 2.2 x", la1 / la5, 2.2)
  row("growth: `SaveAccounts`, 500,000 to 1,000,000 entries", grow(sa5, sa1, "ms"),
      "at most 2.2 x", sa1 / sa5, 2.2)
  row("growth: `ReadNewAccounts`, 5,000 into 50,000 to 10,000 into 100,000",
      grow(ra5, ra1, "ms"), "at most 2.2 x", ra1 / ra5, 2.2)
  print ""
  printf "Medians of %d runs. Ratio: time over its floor, memory over the limit, growth: figure at 2N over figure at N. %d of %d targets met.\n", reps, met, total
}'
