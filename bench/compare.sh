#!/usr/bin/env bash
# Two builds side by side in one run, for a change that must not move the
# figures: each figure runs the old build and the new one alternately
# (which goes first alternates), REPS pairs after one warm-up pair, and
# prints "figure pairs old-median new-median median-of-new/old"; then the
# tick calls at 100,000 accounts, REPS runs of each build alternately, as
# "tick-CALL runs old-median new-median new/old".
# usage: bench/compare.sh OLD_BUILD NEW_BUILD DATA_DIR [REPS]
#   the builds as `make bench` makes them; DATA_DIR holds its server-100000
#   (e.g. build/bench/bench-data)
set -euo pipefail
old=$1 new=$2 data=$3 reps=${4:-11}
scratch=$(mktemp -d /tmp/cmpXXXX)
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
t_stats() { "$1/bench/timecmd" "$data/server-100000" /dev/null "$1/stats/stats" Kills | awk '{ print $1 * 1000 }'; }
t_all() { rm -rf "$scratch/site"; mkdir -p "$scratch/site"; "$1/bench/timecmd" "$data/server-100000" /dev/null "$1/stats/stats" --all "$scratch/site" | awk '{ print $1 * 1000 }'; }
t_check() { "$1/bench/timecmd" "$data/server-100000" /dev/null "$1/accountcheck/accountcheck" | awk '{ print $1 * 1000 }'; }
t_case() { "$1/bench/store_bench" --dir="$scratch/s-$(basename "$1")" --benchmark_filter="^$2/" --benchmark_format=csv 2>/dev/null | awk -F, '/manual_time"/ { print $3 }'; }
t_load() { t_case "$1" LoadAccounts/1000000; }
t_save() { t_case "$1" SaveAccounts/1000000; }
t_readnew() { t_case "$1" ReadNewAccounts/50000/5000; }
t_readnew100k() { t_case "$1" ReadNewAccounts/100000/10000; }
mkdir -p "$scratch/s-$(basename "$old")" "$scratch/s-$(basename "$new")"
for fig in stats all check load save readnew readnew100k; do
  r=$reps
  a="" b="" q=""
  for rep in $(seq 0 "$r"); do
    if [ $((rep % 2)) = 0 ]; then x=$(t_$fig "$old"); y=$(t_$fig "$new"); else y=$(t_$fig "$new"); x=$(t_$fig "$old"); fi
    [ "$rep" = 0 ] && continue
    a="$a $x"; b="$b $y"; q="$q $(awk -v x="$x" -v y="$y" 'BEGIN { print y / x }')"
  done
  printf "%s %s %s %s %s\n" "$fig" "$r" "$(echo $a | tr ' ' '\n' | median)" "$(echo $b | tr ' ' '\n' | median)" "$(echo $q | tr ' ' '\n' | median)"
done
# The tick calls: REPS runs of each build, alternately; per call the
# median over the runs of each run's median, old, new and new/old.
for rep in $(seq 1 "$reps"); do
  for side in old new; do
    build=${!side}; rm -rf "$scratch/tick"; mkdir -p "$scratch/tick"
    "$build/bench/tick_bench" --server="$data/server-100000" --scratch="$scratch/tick" --reps=101 | sed "s/^/$side /"
  done
done > "$scratch/ticks"
for call in $(awk '$2 != "rss" { print $2 }' "$scratch/ticks" | sort -u); do
  x=$(awk -v c="$call" '$1 == "old" && $2 == c { print $4 }' "$scratch/ticks" | median)
  y=$(awk -v c="$call" '$1 == "new" && $2 == c { print $4 }' "$scratch/ticks" | median)
  printf "tick-%s %s %s %s %s\n" "$call" "$reps" "$x" "$y" "$(awk -v x="$x" -v y="$y" 'BEGIN { print (x > 0) ? y / x : 0 }')"
done
rm -rf "$scratch"
