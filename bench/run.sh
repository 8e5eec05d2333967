#!/usr/bin/env bash
# Generates the benchmark data, measures every figure and its floor in this
# one run, prints one table on standard output (progress goes to standard
# error) and exits 1 when a target is missed.
# Usage: bench/run.sh BUILD_DIR   (BENCH_REPS, default 15; BENCH_SLOW_REPS
# for the web import and the cold page cache, whose pairs take seconds to
# a minute, default 7; BENCH_READING_ONLY=1 times only the account file
# reading of stats and accountcheck and prints its table; with
# BENCH_READING_SERVERS it does so only on those servers, e.g.
# "100000-long"; BENCH_FLOOR8_ONLY=1 leaves the one-thread floor out of
# that reading, whose runs at 1,000,000 accounts take most of its time;
# BENCH_WRITER_ACCOUNTS, default 1000000, the server whose tick_bench
# --writer run the writer's targets are checked in, e.g. 100000 for a
# quick run; BENCH_WRITER_ONLY=1 makes that server, runs only that and
# prints only the writer's targets)
#
# Each figure and its floor run as a pair of processes, one after the
# other, that many times after one warm-up pair that is not counted; which
# of the two goes first alternates. A ratio is the median of the pairs'
# ratios, so that a busy moment of a shared machine slows both sides of
# the pairs it hits rather than one side of the comparison. The account
# file reading of stats and accountcheck runs as triples in the same way:
# the figure, the one-thread floor and the eight-thread floor, each first
# in turn.
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
fastreps=${BENCH_REPS:-15}
slowreps=${BENCH_SLOW_REPS:-7}
build=$(cd "$build" && pwd)
makeserver=$build/examples/makeserver
stats=$build/stats/stats
accountcheck=$build/accountcheck/accountcheck
storebench=$build/bench/store_bench
tickbench=$build/bench/tick_bench
readfloor=$build/bench/readfloor
timecmd=$build/bench/timecmd
evict=$build/bench/evict
data=$build/bench-data
scratch=$build/bench-scratch
for tool in "$makeserver" "$stats" "$accountcheck" "$storebench" "$tickbench" "$readfloor" "$timecmd" "$evict"; do
  [ -x "$tool" ] || { echo "bench: $tool is not built" >&2; exit 1; }
done

say() { echo "bench: $*" >&2; }
loadstart=$(cut -d' ' -f1 /proc/loadavg)
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- data -------------------------------------------------------------------

mkdir -p "$data"
# Synthetic servers, made again only when the generator has changed.
# server N [SUFFIX MAKESERVER-OPTION]: server-N, or server-N-SUFFIX.
server() {
  local n=$1 dir=$data/server-$1${2:+-$2}
  if [ ! -f "$dir.done" ] || [ "$makeserver" -nt "$dir.done" ]; then
    say "generating $n accounts${3:+ ($3)}"
    rm -rf "$dir" "$dir.done"
    "$makeserver" --accounts "$n" --seed 1 --dir "$dir" ${3:+"$3"} >&2
    touch "$dir.done"
  fi
}
writern=${BENCH_WRITER_ACCOUNTS:-1000000}
if [ -n "${BENCH_WRITER_ONLY:-}" ]; then
  server "$writern"
else
  server 10000
  server 50000
  server 100000
  # About 4 GB on disk, half a minute to make.
  server 1000000
  # Account files of about 4 KB: long weapon, flag and chest lists.
  server 100000 long --long-lists
fi

# ---- measuring ----------------------------------------------------------------

rm -rf "$scratch"
mkdir -p "$scratch"

# One in-process case of store_bench in a process of its own, so that no
# case runs on a heap or a page cache that another case left: prints ms.
run_case() {
  local name=$1 n=$2 line
  line=$("$storebench" --dir="$scratch" --benchmark_filter="^$name/$n/" \
    --benchmark_format=csv 2>/dev/null | awk -F, '/manual_time"/ {
      if ($9 == "true") { print "bench: " $1 " failed: " $10 > "/dev/stderr"; exit 1 }
      print $3 }')
  [ -n "$line" ] || { say "$name/$n gave no result"; return 1; }
  echo "$line"
}

# stats Kills and its floor in the server of n accounts: print ms; stats
# also notes its peak memory.
run_stats() {
  local n=$1 line
  [ ! -e "$data/server-$n/accounts.txt" ] || { say "a bulk import appeared in server-$n"; return 1; }
  line=$("$timecmd" "$data/server-$n" "$build/bench-page-$n.html" "$stats" Kills)
  [ "${line##* }" = 0 ] || { say "stats failed in server-$n"; return 1; }
  echo "$line" | cut -d' ' -f2 >>"$build/bench-rss-$n.txt"
  echo "$line" | awk '{ print $1 * 1000 }'
}
# The same from a cold page cache: the server's files are evicted before
# each run (not timed), as for a cron run on a busy server.
run_stats_cold() {
  "$evict" "$data/server-$1" >/dev/null
  run_stats "$1"
}
run_readfloor_cold() {
  "$evict" "$data/server-$1" >/dev/null
  run_readfloor "$1"
}
run_readfloor8_cold() {
  "$evict" "$data/server-$1" >/dev/null
  run_readfloor8 "$1"
}
run_check_cold() {
  "$evict" "$data/server-$1" >/dev/null
  run_check "$1"
}
# Every page from one load, into a scratch web folder.
run_all() {
  local line site=$scratch/site-$1
  mkdir -p "$site"
  line=$("$timecmd" "$data/server-$1" /dev/null "$stats" --all "$site")
  [ "${line##* }" = 0 ] || { say "stats --all failed in server-$1"; return 1; }
  cmp -s "$site/Kills.html" "$build/bench-page-$1.html" || { say "stats --all gave another Kills page"; return 1; }
  echo "$line" | awk '{ print $1 * 1000 }'
}
# accountcheck in the server of n accounts, which it must find healthy:
# prints ms and notes its peak memory.
run_check() {
  local line
  line=$("$timecmd" "$data/server-$1" "$build/bench-check-$1.txt" "$accountcheck")
  # Run by root, or by whoever made the server, the web site's folder is
  # the server user's own: that warning alone still counts as healthy.
  [ "${line##* }" = 0 ] || { [ "${line##* }" = 1 ] &&
    [ "$(grep -c '^warning' "$build/bench-check-$1.txt")" = 1 ] &&
    grep -q '^warning shared-user ' "$build/bench-check-$1.txt"; } ||
    { say "accountcheck did not find server-$1 healthy"; return 1; }
  echo "$line" | cut -d' ' -f2 >>"$build/bench-check-rss-$1.txt"
  echo "$line" | awk '{ print $1 * 1000 }'
}
# The floors: the same files read whole on one thread, or on eight.
run_readfloor() {
  local line
  line=$("$timecmd" "$data/server-$1" /dev/null "$readfloor" ${2:+--threads "$2"})
  [ "${line##* }" = 0 ] || { say "readfloor failed in server-$1"; return 1; }
  echo "$line" | awk '{ print $1 * 1000 }'
}
run_readfloor8() { run_readfloor "$1" 8; }
# Peak memory in KiB: stats Kills, and LoadFloor, which reads the list and
# holds its lines, in a process of its own. The first LoadFloor of a run
# writes the list, in the warm-up pair.
run_stats_rss() {
  local line
  line=$("$timecmd" "$data/server-$1" /dev/null "$stats" Kills)
  [ "${line##* }" = 0 ] || { say "stats failed in server-$1"; return 1; }
  echo "$line" | cut -d' ' -f2
}
run_loadfloor_rss() {
  local line out=$scratch/loadfloor-$1.csv
  line=$("$timecmd" "$scratch" "$out" "$storebench" --dir="$scratch" \
    --benchmark_filter="^LoadFloor/$1/" --benchmark_format=csv)
  [ "${line##* }" = 0 ] && grep -q 'manual_time"' "$out" && ! grep -q ',true,' "$out" ||
    { say "LoadFloor/$1 failed"; return 1; }
  echo "$line" | cut -d' ' -f2
}

med() { echo "$@" | tr ' ' '\n' | median; }

# pair KEY FIGURE FLOOR: runs the two commands as described at the top and
# records "KEY <median figure ms> <median floor ms> <median ratio>"; every
# pair goes to bench-pairs.txt.
results=$build/bench-results.txt
pairs=$build/bench-pairs.txt
loads=$build/bench-loads.txt
: >"$results"
: >"$pairs"
: >"$loads"
# The load average (one minute) at the start of a figure's runs, the
# highest after any of its pairs or triples, and at the end: "KEY start
# highest end" in bench-loads.txt.
loadnow() { cut -d' ' -f1 /proc/loadavg; }
loadstart() { loadfirst=$(loadnow) loadtop=$loadfirst; }
loadstep() { loadtop=$(awk -v a="$loadtop" -v b="$(loadnow)" 'BEGIN { print (b > a) ? b : a }'); }
loadend() { echo "$1 $loadfirst $loadtop $(loadnow)" >>"$loads"; }
reps=$fastreps
pair() {
  local key=$1 figure=$2 floor=$3 a b figs="" floors="" ratios=""
  loadstart
  for rep in $(seq 0 "$reps"); do
    if [ $((rep % 2)) = 0 ]; then
      a=$($figure)
      b=$($floor)
    else
      b=$($floor)
      a=$($figure)
    fi
    echo "$key $rep $a $b" >>"$pairs"
    loadstep
    [ "$rep" != 0 ] || continue
    figs="$figs $a"
    floors="$floors $b"
    ratios="$ratios $(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
  done
  echo "$key $reps $(med $figs) $(med $floors) $(med $ratios)" >>"$results"
  loadend "$key"
}

# triple KEY FIGURE FLOOR FLOOR8: as pair, with the eight-thread floor as a
# third run; records "KEY <reps> <figure> <floor> <ratio> <floor8>
# <ratio8>", medians all.
# With BENCH_FLOOR8_ONLY the one-thread floor is not run, and recorded as
# "-".
triple() {
  local key=$1 a b c figs="" floors="" floors8="" ratios="" ratios8=""
  local -a cmds=("$2" "$3" "$4")
  local -a order=(0 1 2)
  [ -z "${BENCH_FLOOR8_ONLY:-}" ] || order=(0 2)
  loadstart
  for rep in $(seq 0 "$reps"); do
    local -a got=(- - -)
    for k in $(seq 0 $((${#order[@]} - 1))); do
      local i=${order[$(((rep + k) % ${#order[@]}))]}
      got[i]=$(${cmds[i]})
    done
    a=${got[0]} b=${got[1]} c=${got[2]}
    echo "$key $rep $a $b $c" >>"$pairs"
    loadstep
    [ "$rep" != 0 ] || continue
    figs="$figs $a"
    floors8="$floors8 $c"
    ratios8="$ratios8 $(awk -v a="$a" -v c="$c" 'BEGIN { print a / c }')"
    [ "$b" != - ] || continue
    floors="$floors $b"
    ratios="$ratios $(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
  done
  local floor=- ratio=-
  [ -z "$floors" ] || { floor=$(med $floors) ratio=$(med $ratios); }
  echo "$key $reps $(med $figs) $floor $ratio $(med $floors8) $(med $ratios8)" >>"$results"
  loadend "$key"
}

# The reading of account files against both floors, every case measured.
reading_table() {
  echo ""
  awk '
  { fig[$1] = $3; flo[$1] = $4; ratio[$1] = $5; flo8[$1] = $6; ratio8[$1] = $7 }
  END {
    print "| case | measured | one-thread floor | eight-thread floor | / one-thread | / eight-thread |"
    print "|---|---|---|---|---|---|"
    split("100000 1000000 100000-long", servers, " ")
    name["100000"] = "100,000 accounts"; name["1000000"] = "1,000,000 accounts"
    name["100000-long"] = "100,000 accounts of about 4 KB"
    split("stats cold check checkcold", kinds, " ")
    what["stats"] = "`stats Kills`, warm"; what["cold"] = "`stats Kills`, cold"
    what["check"] = "`accountcheck`, warm"; what["checkcold"] = "`accountcheck`, cold"
    for (i = 1; i in servers; i++) for (j = 1; j in kinds; j++) {
      k = kinds[j] "/" servers[i]
      if (!(k in fig)) continue
      printf "| %s, %s | %.0f ms | %s | %.0f ms | %s | %.2f |\n", what[kinds[j]], name[servers[i]],
             fig[k], flo[k] == "-" ? "not run" : sprintf("%.0f ms", flo[k]), flo8[k],
             ratio[k] == "-" ? "" : sprintf("%.2f", ratio[k]), ratio8[k]
    }
  }' "$results"
}

# The rows of the tables of targets with the load average of their runs,
# for awk run with cores set and the loads file read first. A target missed
# while the load average passed half the cores is told as such and fails
# nothing: the figure and its floor then share the cores with others, and
# not evenly. The summary's exit status is 1 when one is missed otherwise.
loadrows='
FILENAME == ARGV[1] { ls[$1] = $2; lm[$1] = $3; le[$1] = $4; next }
function row(figure, k, measured, target, r, limit,   busy) {
  busy = lm[k] > cores / 2
  printf "| %s | %s | %s | %.2f | %s | %s to %s, at most %s |\n", figure, measured, target, r,
         r <= limit ? "met" : (busy ? "missed under load" : "MISSED"), ls[k], le[k], lm[k]
  total++
  if (r <= limit) met++
  else if (busy) loaded++
}
function summary(what) {
  printf "%d of %d %s met", met, total, what
  if (loaded) printf "; %d missed while the load average passed %.1f, half the cores, and fail nothing", loaded, cores / 2
  print "."
  return met + loaded == total ? 0 : 1
}'

# The reading against the eight-thread floor and the peak memory of stats
# against LoadFloor's: each target with the load average of its runs.
floor_table() {
  echo ""
  awk -v cores="$(nproc)" "$loadrows"'
  { seen[$1] = 1; fig[$1] = $3; flo[$1] = $4; ratio[$1] = $5; flo8[$1] = $6; ratio8[$1] = $7 }
  # A figure not measured in this run (BENCH_READING_SERVERS) is left out.
  function time8(figure, k, limit) {
    if (!(k in seen)) return
    row(figure, k, sprintf("%.0f ms (readfloor --threads 8 %.0f ms)", fig[k], flo8[k]),
        sprintf("at most %s x eight-thread floor", limit), ratio8[k], limit)
  }
  END {
    print "| figure | measured | target | ratio | verdict | load average: start to end, highest |"
    print "|---|---|---|---|---|---|"
    time8("`stats Kills`, 100,000 accounts, warm cache: wall time", "stats/100000", 1.2)
    time8("`stats Kills`, 1,000,000 accounts, warm cache: wall time", "stats/1000000", 1.2)
    time8("`stats Kills`, 100,000 accounts, cold cache: wall time", "cold/100000", 1.1)
    time8("`stats Kills`, 1,000,000 accounts, cold cache: wall time", "cold/1000000", 1.1)
    time8("`accountcheck`, 100,000 accounts, warm cache: wall time", "check/100000", 1.5)
    time8("`accountcheck`, 1,000,000 accounts, warm cache: wall time", "check/1000000", 1.5)
    k = "mem/1000000"
    if (k in seen) row("`stats Kills`, 1,000,000 accounts: peak memory", k,
        sprintf("%.1f MB (LoadFloor %.1f MB)", fig[k] * 1024 / 1e6, flo[k] * 1024 / 1e6),
        "at most 1.3 x LoadFloor", ratio[k], 1.3)
    print ""
    printf "Medians of interleaved runs; memory is the median of the pairs of peaks. "
    exit summary("targets")
  }' "$loads" "$results"
}

# The background writer's lines of tick_bench start "w:"; the load
# average of each --writer run goes with "writer/N".
ticks=$build/bench-tick.txt
ticktables=$build/bench-tables-tick.md
writertables=$build/bench-tables-writer.md
run_writer_tick() {
  local n=$1
  mkdir -p "$scratch/tick-$n"
  loadstart
  "$tickbench" --server="$data/server-$n" --scratch="$scratch/tick-$n" --reps="${BENCH_TICK_REPS:-301}" \
    --writer --players-out="$scratch/players-$n" | sed 's/^/w:/' >>"$ticks" ||
    { say "tick_bench --writer failed at $n accounts"; return 1; }
  loadstep
  loadend "writer/$n"
}

# The writer's targets at BENCH_WRITER_ACCOUNTS, from its tick_bench
# --writer run: a figure that run did not print is a miss, never a zero
# that meets its target.
writer_table() {
  echo ""
  awk -v cores="$(nproc)" -v n="$writern" "$loadrows"'
  $1 !~ /^w:/ || $2 != n { next }
  { k = substr($1, 3); med[k] = $3; max[k] = $4; p99[k] = $5 }
  function us(v) { return v >= 1000 ? sprintf("%.1f ms", v / 1000) : sprintf("%.2f us", v) }
  function spread(k) { return "median " us(med[k]) ", 99th percentile " us(p99[k]) ", max " us(max[k]) }
  function absent(what, k) {
    if (k in med) return 0
    printf "| %s | not measured | | | MISSED | |\n", what
    total++
    return 1
  }
  function call(what, c, limitmed, limitp99) {
    if (absent(what, c)) return
    row(what ", median", "writer/" n, spread(c), sprintf("at most %.1f ms", limitmed / 1000),
        med[c] / limitmed, 1)
    row(what ", 99th percentile", "writer/" n, spread(c), sprintf("at most %.0f ms", limitp99 / 1000),
        p99[c] / limitp99, 1)
  }
  END {
    for (at = n; at ~ /[0-9][0-9][0-9][0-9]/;) sub(/[0-9][0-9][0-9]($|,)/, ",&", at)
    print "| writer target, " at " accounts | measured | limit | ratio | verdict | load average: start to end, highest |"
    print "|---|---|---|---|---|---|"
    call("a registration (`ReadNewAccounts` that applies it)", "ReadNewAccounts", 200, 2000)
    call("a registration in a busy server'"'"'s rounds (`RoundReadNewAccounts`)", "RoundReadNewAccounts", 200, 2000)
    call("a registration in rounds that also call `SaveAccountNames` (`RoundReadNewAccountsWithNames`)",
         "RoundReadNewAccountsWithNames", 200, 2000)
    c = "SaveAccountsNamedEvery"
    w = "`SaveAccounts` with `AccountChanged`, every call after `StartAccountWriter` included (`SaveAccountsNamedEvery`), 99th percentile"
    if (!absent(w, c)) row(w, "writer/" n, spread(c) " (the first after the start: " us(med["SaveAccountsFirst"]) ")",
                           "at most 2 ms", p99[c] / 2000, 1)
    w = "`SaveAccounts` without `AccountChanged`, comparing every entry, median"
    if (!absent(w, "SaveAccounts") && !absent(w " (its floor)", "SaveAccountsFloor"))
      row(w, "writer/" n, spread("SaveAccounts") "; SaveAccountsFloor " spread("SaveAccountsFloor"),
          "at most 1.5 x floor", med["SaveAccounts"] / med["SaveAccountsFloor"], 1.5)
    w = "a 500-player autosave, the game thread (`Autosave`), median"
    if (!absent(w, "Autosave")) row(w, "writer/" n, spread("Autosave"), "at most 5 ms", med["Autosave"] / 5000, 1)
    w = "a 500-player autosave durable (`AutosaveDurable`), median"
    if (!absent(w, "AutosaveDurable") && !absent(w " (its floor)", "AutosaveFloor"))
      row(w, "writer/" n, spread("AutosaveDurable") "; AutosaveFloor " spread("AutosaveFloor"),
          "at most 1.5 x floor", med["AutosaveDurable"] / med["AutosaveFloor"], 1.5)
    print ""
    printf "One tick_bench --writer run; a ratio of medians. "
    exit summary("writer targets")
  }' "$loads" "$ticks"
}

if [ -n "${BENCH_WRITER_ONLY:-}" ]; then
  say "timing the tick calls at $writern accounts with the writer"
  : >"$ticks"
  run_writer_tick "$writern" || exit 1
  rm -rf "$scratch"
  status=0
  writer_table | tee "$writertables" || status=1
  exit "$status"
fi

say "timing stats Kills against readfloor"
rm -f "$build"/bench-rss-*.txt "$build"/bench-check-rss-*.txt
pair "stats/50000" "run_stats 50000" "run_readfloor 50000"
# stats Kills and accountcheck against both floors, warm and cold: the
# makeserver servers and the one of 4 KB files. Neither may change the
# list, and stats must write a page.
for n in ${BENCH_READING_SERVERS:-100000 1000000 100000-long}; do
  before=$(cksum <"$data/server-$n/accountslist.txt")
  say "timing stats Kills in server-$n against both floors"
  reps=$fastreps
  triple "stats/$n" "run_stats $n" "run_readfloor $n" "run_readfloor8 $n"
  grep -q '</table>' "$build/bench-page-$n.html" || { say "stats wrote no page in server-$n"; exit 1; }
  say "timing accountcheck in server-$n against both floors"
  triple "check/$n" "run_check $n" "run_readfloor $n" "run_readfloor8 $n"
  say "the same from a cold page cache"
  reps=$slowreps
  triple "cold/$n" "run_stats_cold $n" "run_readfloor_cold $n" "run_readfloor8_cold $n"
  triple "checkcold/$n" "run_check_cold $n" "run_readfloor_cold $n" "run_readfloor8_cold $n"
  [ "$(cksum <"$data/server-$n/accountslist.txt")" = "$before" ] || { say "server-$n was changed"; exit 1; }
done
# stats against LoadFloor, memory only.
case " ${BENCH_READING_SERVERS:-1000000} " in
  *" 1000000 "*)
    say "peak memory of stats Kills in server-1000000 against LoadFloor"
    reps=$slowreps
    pair "mem/1000000" "run_stats_rss 1000000" "run_loadfloor_rss 1000000"
    ;;
esac
reps=$fastreps
if [ -n "${BENCH_READING_ONLY:-}" ]; then
  status=0
  floor_table || status=1
  reading_table
  exit "$status"
fi
# The warm-up runs count for memory too: peak memory does not drift.
for n in 50000 100000 1000000; do
  echo "rss/$n 0 $(sort -n "$build/bench-rss-$n.txt" | tail -1)" >>"$results"
done
echo "checkrss/100000 0 $(sort -n "$build/bench-check-rss-100000.txt" | tail -1)" >>"$results"
say "timing stats --all against stats Kills"
pair "all/100000" "run_all 100000" "run_stats 100000"

# A server starts once: LoadAccounts on a fresh heap. The first process
# writes the list files.
say "timing LoadAccounts against LoadFloor"
for n in 500000 1000000; do
  pair "LoadAccounts/$n" "run_case LoadAccounts $n" "run_case LoadFloor $n"
done
say "timing SaveAccounts against SaveFloor"
for n in 500000 1000000; do
  pair "SaveAccounts/$n" "run_case SaveAccounts $n" "run_case SaveFloor $n"
done
say "timing ReadNewAccounts against ReadNewFloor"
reps=$slowreps
for n in 50000 100000; do
  pair "ReadNewAccounts/$n" "run_case ReadNewAccounts $n/$((n / 10))" \
    "run_case ReadNewFloor $n/$((n / 10))"
done
# The calls of a game tick on loaded servers: each size and mode in a
# process of its own, every call many times; the figures are medians,
# maxima and 99th percentiles. The background writer's lines start "w:".
say "timing the tick calls at 10,000, 100,000 and 1,000,000 accounts, without and with the writer"
: >"$ticks"
for n in 10000 100000 1000000; do
  mkdir -p "$scratch/tick-$n"
  "$tickbench" --server="$data/server-$n" --scratch="$scratch/tick-$n" --reps="${BENCH_TICK_REPS:-301}" \
    >>"$ticks" || { say "tick_bench failed at $n accounts"; exit 1; }
  run_writer_tick "$n" || exit 1
done
case " 10000 100000 1000000 " in
  *" $writern "*) ;;
  *)
    server "$writern"
    run_writer_tick "$writern" || exit 1
    ;;
esac
# The reference beside the autosave: the same 500 players' records, changed
# at each commit, committed to SQLite in one transaction (WAL,
# synchronous=FULL) among a million rows, on the same disk. The database
# is made once and kept with the data.
say "committing the autosave's records to SQLite, for reference"
python3 "$here/sqlite_reference.py" --db="$data/sqlite-1000000.db" --rows=1000000 \
  --players="$scratch/players-1000000" >>"$ticks" || { say "the SQLite reference failed"; exit 1; }
rm -rf "$scratch"

# ---- the table ---------------------------------------------------------------

status=0
# The tables also go into docs/performance.md, between its markers, with
# the machine and its load beside them.
listtables=$build/bench-tables-list.md
machine="$(date -u +%Y-%m-%d): $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), \
load average $loadstart at the start and $(cut -d' ' -f1 /proc/loadavg) at the end"

awk -v fast="$fastreps" -v slow="$slowreps" '
{ fig[$1] = $3; flo[$1] = $4; ratio[$1] = $5; flo8[$1] = $6; ratio8[$1] = $7 }
function row(figure, measured, target, r, limit) {
  printf "| %s | %s | %s | %.2f%s |\n", figure, measured, target, r, r <= limit ? "" : " MISSED"
  total++; if (r <= limit) met++
}
function vs(k, floorname) {
  return sprintf("%.0f ms (%s %.0f ms)", fig[k], floorname, flo[k])
}
function grow(a, b) { return sprintf("%.0f ms to %.0f ms", fig[a], fig[b]) }
END {
  for (k in fig) if (fig[k] == "" || (k !~ /rss/ && (flo[k] == "" || ratio[k] == ""))) {
    print "bench: no result for " k > "/dev/stderr"; exit 2
  }
  mb50 = fig["rss/50000"] * 1024 / 1e6; mb100 = fig["rss/100000"] * 1024 / 1e6
  mb1m = fig["rss/1000000"] * 1024 / 1e6
  mbcheck = fig["checkrss/100000"] * 1024 / 1e6
  print "| figure | measured | target | ratio |"
  print "|---|---|---|---|"
  row("`stats Kills`, 100,000 accounts, warm cache: wall time", vs("stats/100000", "readfloor"),
      "at most 0.5 x floor", ratio["stats/100000"], 0.5)
  row("`stats Kills`, 100,000 accounts, cold cache: wall time",
      vs("cold/100000", "readfloor cold"), "at most 0.5 x floor", ratio["cold/100000"], 0.5)
  row("`stats Kills`, 100,000 accounts of about 4 KB, warm cache: wall time",
      vs("stats/100000-long", "readfloor"), "at most 0.5 x floor", ratio["stats/100000-long"], 0.5)
  row("`stats --all`, 100,000 accounts: wall time", vs("all/100000", "`stats Kills`"),
      "at most 1.3 x one page", ratio["all/100000"], 1.3)
  row("`stats Kills`, 100,000 accounts: peak memory", sprintf("%.1f MB", mb100),
      "at most 64 MB", mb100 / 64, 1.0)
  row("growth: `stats Kills` peak memory, 100,000 to 1,000,000 accounts",
      sprintf("%.1f MB to %.1f MB", mb100, mb1m), "at most 1.1 x 10 x", mb1m / (10 * mb100), 1.1)
  row("`accountcheck`, 100,000 accounts, warm cache: wall time", vs("check/100000", "readfloor"),
      "at most 1.5 x floor", ratio["check/100000"], 1.5)
  row("`accountcheck`, 100,000 accounts: peak memory", sprintf("%.1f MB", mbcheck),
      "at most 64 MB", mbcheck / 64, 1.0)
  row("`LoadAccounts`, 1,000,000 list lines", vs("LoadAccounts/1000000", "LoadFloor"),
      "at most 3 x floor", ratio["LoadAccounts/1000000"], 3)
  row("`SaveAccounts`, 1,000,000 entries", vs("SaveAccounts/1000000", "SaveFloor"),
      "at most 2 x floor", ratio["SaveAccounts/1000000"], 2)
  row("`ReadNewAccounts`, 10,000 lines into 100,000 entries",
      vs("ReadNewAccounts/100000", "ReadNewFloor"), "at most 2 x floor",
      ratio["ReadNewAccounts/100000"], 2)
  row("growth: `stats Kills` wall time, 50,000 to 100,000 accounts",
      grow("stats/50000", "stats/100000"), "at most 2.2 x",
      fig["stats/100000"] / fig["stats/50000"], 2.2)
  row("growth: `stats Kills` peak memory, 50,000 to 100,000 accounts",
      sprintf("%.1f MB to %.1f MB", mb50, mb100), "at most 2.2 x", mb100 / mb50, 2.2)
  row("growth: `LoadAccounts`, 500,000 to 1,000,000 lines",
      grow("LoadAccounts/500000", "LoadAccounts/1000000"), "at most 2.2 x",
      fig["LoadAccounts/1000000"] / fig["LoadAccounts/500000"], 2.2)
  row("growth: `SaveAccounts`, 500,000 to 1,000,000 entries",
      grow("SaveAccounts/500000", "SaveAccounts/1000000"), "at most 2.2 x",
      fig["SaveAccounts/1000000"] / fig["SaveAccounts/500000"], 2.2)
  row("growth: `ReadNewAccounts`, 5,000 into 50,000 to 10,000 into 100,000",
      grow("ReadNewAccounts/50000", "ReadNewAccounts/100000"), "at most 2.2 x",
      fig["ReadNewAccounts/100000"] / fig["ReadNewAccounts/50000"], 2.2)
  print ""
  printf "%d pairs of runs each (%d for ReadNewAccounts and the cold cache); times are medians, a ratio over a floor\n", fast, slow
  printf "is the median of the ratios of the pairs, memory is over its limit, growth is the figure\n"
  printf "at 2N over the figure at N.\n"
  printf "%d of %d targets met.\n", met, total
  exit met == total ? 0 : 1
}' "$results" | tee "$listtables" || status=1

floor_table | tee -a "$listtables" || status=1
reading_table | tee -a "$listtables"

# ---- the tick table ------------------------------------------------------------

echo ""
awk '
$1 == "rss" { rss[$2] = $3; next }
{ med[$1 "/" $2] = $3; max[$1 "/" $2] = $4; p99[$1 "/" $2] = $5 }
function us(v) { return v >= 1000 ? sprintf("%.1f ms", v / 1000) : sprintf("%.2f us", v) }
function cell(k) { return (k in med) ? us(med[k]) " (max " us(max[k]) ")" : "not measured" }
function check(what, measured, target, r, limit) {
  printf "| %s | %s | %s | %.2f%s |\n", what, measured, target, r, r <= limit ? "" : " MISSED"
  total++; if (r <= limit) met++
}
# A figure the run did not print is a miss, never a zero that meets its target.
function absent(what, k) {
  if (k in med) return 0
  printf "| %s | not measured | | MISSED |\n", what
  total++
  return 1
}
# The targets of the writer for one call at 1,000,000 accounts.
function quickcall(c, k) {
  k = "w:" c "/1000000"
  if (absent("writer: `" c "` at 1,000,000 accounts", k)) return
  check("writer: `" c "` at 1,000,000 accounts, median", us(med[k]) " (max " us(max[k]) ")",
        "at most 0.2 ms", med[k] / 200, 1)
  check("writer: `" c "` at 1,000,000 accounts, 99th percentile", us(p99[k]), "at most 2 ms",
        p99[k] / 2000, 1)
}
END {
  print "| call | 10,000 accounts | 100,000 accounts | 1,000,000 accounts |"
  print "|---|---|---|---|"
  split("ReadNewAccounts RoundReadNewAccounts RoundReadNewAccountsWithNames ReadNewAccountsDuringRewrite ReadNewAccountsEmptyLines RegistrationFloor RegistrationDurable ReadWarpAccounts GetAccount AccountExists SaveAccount Autosave AutosaveDurable AutosaveFloor AddTempAccount IsBannedIP SaveAccounts SaveAccountsFloor SaveAccountsNamed SaveAccountsDuringRewrite StartAccountWriter SaveAccountsFirst SaveAccountNames DeleteOldAccounts DeleteOldAccountsDropping DeleteOldAccountsEarly DeleteOldAccountsEarlyDropping", calls, " ")
  for (i = 1; i in calls; i++) {
    c = calls[i]
    if (c != "AutosaveDurable" && c != "SaveAccountsNamed" && c != "StartAccountWriter" && c != "SaveAccountsFirst" && c != "SaveAccountsFloor" && c !~ /^DeleteOldAccounts./ && c !~ /DuringRewrite$/) {
      printf "| `%s` | %s | %s | %s |\n", c, cell(c "/10000"), cell(c "/100000"), cell(c "/1000000")
    }
    w = "w:" c
    if (c != "RegistrationFloor" && c != "AutosaveFloor") {
      printf "| `%s`, writer | %s | %s | %s |\n", c, cell(w "/10000"), cell(w "/100000"), cell(w "/1000000")
    }
    if (c == "ReadNewAccounts") {
      printf "| `ReadNewAccounts`, longest call of a request (the calls that remove it too) | %s | %s | %s |\n",
             us(max["ReadNewAccountsLongest/10000"]), us(max["ReadNewAccountsLongest/100000"]),
             us(max["ReadNewAccountsLongest/1000000"])
    }
  }
  print ""
  print "| target | measured | limit | ratio |"
  print "|---|---|---|---|"
  split("ReadNewAccounts ReadWarpAccounts AddTempAccount", flat, " ")
  for (i = 1; i in flat; i++) {
    c = flat[i]
    check("flat: `" c "`, 10,000 to 1,000,000 accounts",
          us(med[c "/10000"]) " to " us(med[c "/1000000"]), "at most 1.5 x",
          med[c "/1000000"] / med[c "/10000"], 1.5)
  }
  check("`GetAccount` at 1,000,000 accounts", us(med["GetAccount/1000000"]), "at most 5 us",
        med["GetAccount/1000000"] / 5, 1)
  check("`AccountExists`, a free name, at 1,000,000 accounts", us(med["AccountExists/1000000"]),
        "at most 5 us", med["AccountExists/1000000"] / 5, 1)
  check("`ReadNewAccounts`, one line, at 1,000,000 accounts",
        us(med["ReadNewAccounts/1000000"]) " (RegistrationFloor " us(med["RegistrationFloor/1000000"]) ")",
        "at most 3 x floor", med["ReadNewAccounts/1000000"] / med["RegistrationFloor/1000000"], 3)
  # The first call syncs the claim's progress, as a registration's call does.
  check("`ReadNewAccounts` over an 8 MiB request of empty lines, median call, at 1,000,000 accounts",
        cell("ReadNewAccountsEmptyLines/1000000"), "at most 20 ms",
        med["ReadNewAccountsEmptyLines/1000000"] / 20000, 1)
  check("a registration durable (leaves `cgi-bin`), writer, at 1,000,000 accounts",
        us(med["w:RegistrationDurable/1000000"]), "at most 20 ms",
        med["w:RegistrationDurable/1000000"] / 20000, 1)
  # ReadNewAccounts, SaveAccounts and the autosave with the writer are in
  # the writer'"'"'s table.
  split("SaveAccount AddTempAccount ReadWarpAccounts SaveAccountNames DeleteOldAccounts DeleteOldAccountsEarly", quick, " ")
  for (i = 1; i in quick; i++) quickcall(quick[i])
  printf "| for reference: the records of the same 500 players, changed at each commit, committed to SQLite in one transaction (WAL, synchronous=FULL, 1,000,000 rows) | %s | | |\n",
         cell("SqliteCommit/1000000")
  mb = rss[1000000] * 1024 / 1e6
  check("peak memory after `LoadAccounts` of 1,000,000 and one registration", sprintf("%.1f MB", mb),
        "at most 225 MB", mb / 225, 1)
  printf "\n%d of %d tick targets met.\n", met, total
  exit met == total ? 0 : 1
}' "$ticks" | tee "$ticktables" || status=1
writer_table | tee -a "$ticktables" || status=1
splice() {
  awk -v start="$2" -v table="$3" -v machine="$machine" '
    $0 == start {
      print; print ""; print "Measured " machine "."; print ""
      while ((getline line < table) > 0) if (line != "" || printed) { print line; printed = 1 }
      print ""; skip = 1; next
    }
    skip && /^<!-- end of / { skip = 0 }
    !skip { print }' "$1" >"$1.tmp" && mv "$1.tmp" "$1"
}
doc=$here/../docs/performance.md
splice "$doc" "<!-- make bench: the tables of the programs and the list -->" "$listtables"
splice "$doc" "<!-- make bench: the tick tables -->" "$ticktables"
say "the tables are in docs/performance.md"
exit "$status"
