#!/usr/bin/env bash
# The file base library next to raw Kelvak on the same keys: builds the
# release benchmark when needed, runs each pair with repetitions and prints
# the library's median time over raw Kelvak's (CPU time, which the load of
# other programs on the machine disturbs least; wall time beside it).
# Goal: within 1.5 times.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# BIN=build/other/bin bench/filebase/run.sh runs another build's programs.
bindir=${BIN:-$root/build/release/bin}
case "$bindir" in /*) ;; *) bindir="$root/$bindir" ;; esac
bin="$bindir/zarn_bench"
if [ ! -x "$bin" ]; then
  "$root/scripts/build.sh" release >/dev/null
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_repetitions="${REPS:-3}" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$out" 2>/dev/null
awk -F, '
  /_median/ {
    name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name); sub(/_median$/, "", name)
    real[name] = $3; cpu[name] = $4; unit[name] = $5
  }
  END {
    printf "%-16s %14s %14s %8s %8s\n", "operation", "zarn cpu", "kelvak cpu", "ratio", "wall"
    n = split("BuildIndexes FindExact FindFirstName ListByDate", ops, " ")
    for (i = 1; i <= n; i++) {
      z = "BM_Zarn" ops[i]; k = "BM_Kelvak" ops[i]
      if (!(z in cpu) || !(k in cpu)) continue
      printf "%-16s %11.0f %-2s %11.0f %-2s %8.2f %8.2f\n", ops[i], cpu[z], unit[z], cpu[k], unit[k], cpu[z] / cpu[k], real[z] / real[k]
    }
  }' "$out"

# The file base tools: the builder on 100,000 files in 500 download
# directories next to listing them (goal: within 3 times), and the
# utility's prune of the 100,000 records next to copying the base's files.
# First the benchmark program's own pairs, then the real programs next to
# `ls -lR` and `cp` on a tree of the same shape.
tools="$bindir/fbtools_bench"
"$tools" --benchmark_format=csv >"$out" 2>/dev/null
awk -F, '
  /_median/ { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name); t[name] = $3 }
  END {
    printf "%-28s %12s %12s %8s\n", "pair (median ms)", "tool", "floor", "ratio"
    printf "%-28s %12.0f %12.0f %8.2f\n", "fenlow / list directories", t["BM_FenlowBuild"], t["BM_ListDirectories"], t["BM_FenlowBuild"] / t["BM_ListDirectories"]
    printf "%-28s %12.0f %12.1f %8.0f\n", "prune / copy base files", t["BM_BrellPrune"], t["BM_CopyBaseFiles"], t["BM_BrellPrune"] / t["BM_CopyBaseFiles"]
  }' "$out"

parent=${FBTOOLS_BENCH_DIR:-/dev/shm}
[ -d "$parent" ] || parent=${TMPDIR:-/tmp}
bbs=$(mktemp -d "$parent/fbtools-run-XXXXXX")
trap 'rm -f "$out"; rm -rf "$bbs"' EXIT
mkdir -p "$bbs/System" "$bbs/Files" "$bbs/ipc"
for a in $(seq 1 500); do
  mkdir -p "$bbs/dl/$a"
  (cd "$bbs/dl/$a" && touch $(printf "F%03d_%05d.ZIP " $(for f in $(seq 0 199); do echo "$a $f"; done)))
  printf 'AREABEGIN\nNAME Area %d\nNUMBER %d\nDLPATH %s\nAREAEND\n' "$a" "$a" "$bbs/dl/$a"
done >"$bbs/System/File_Areas"
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
sync
list=$(ms ls -lR "$bbs/dl")
build=$(cd "$bbs" && VIPC="$bbs/ipc" ms "$bindir/fenlow")
copy=$(ms cp "$bbs"/Files/File.* "$bbs/ipc/")
prune=$(cd "$bbs" && VIPC="$bbs/ipc" ms "$bindir/brell" PRUNE DELBACKUPS)
printf '%-28s %12s %12s %8s\n' "programs (ms)" "tool" "outside" "ratio"
awk -v b="$build" -v l="$list" -v p="$prune" -v c="$copy" 'BEGIN {
  printf "%-28s %12d %12d %8.2f\n", "fenlow / ls -lR", b, l, b / (l ? l : 1)
  printf "%-28s %12d %12d %8.0f\n", "brell PRUNE / cp", p, c, p / (c ? c : 1)
}'

# The builder with file lists beside the files (every file described):
# system calls per file (strace -c -f, when strace is there), user and
# system time, median of $REPS runs, at 50,000 and 100,000 files (250 and
# 500 areas of 200 files) to show the time grows with the files. Goals: at
# most 8 system calls per file, system time below user time.
reps=${REPS:-3}
listed=$(mktemp -d "$parent/fenlow-lists-XXXXXX")
trap 'rm -f "$out"; rm -rf "$bbs" "$listed"' EXIT
mkdir -p "$listed/System" "$listed/Files" "$listed/ipc"
make_areas() {  # first last
  for a in $(seq "$1" "$2"); do
    mkdir -p "$listed/dl/$a"
    (cd "$listed/dl/$a" && touch $(printf "F%03d_%05d.ZIP " $(for f in $(seq 0 199); do echo "$a $f"; done)) &&
      for f in $(seq 0 199); do printf 'F%03d_%05d.ZIP  File %d of area %d, described in the list\r\n' "$a" "$f" "$f" "$a"; done >Files.BBS)
    printf 'AREABEGIN\nNAME Area %d\nNUMBER %d\nDLPATH %s\nAREAEND\n' "$a" "$a" "$listed/dl/$a"
  done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-24s %9s %9s %9s %9s %10s\n' "fenlow with lists" "files" "real s" "user s" "sys s" "calls/file"
for areas in 250 500; do
  make_areas 1 "$areas" >"$listed/System/File_Areas"
  files=$((areas * 200))
  : >"$listed/times"
  for _ in $(seq 1 "$reps"); do
    (cd "$listed" && TIMEFORMAT='%R %U %S' && { time VIPC="$listed/ipc" "$bindir/fenlow" >/dev/null; } 2>>"$listed/times")
  done
  real=$(awk '{ print $1 }' "$listed/times" | median)
  user=$(awk '{ print $2 }' "$listed/times" | median)
  sys=$(awk '{ print $3 }' "$listed/times" | median)
  calls="-"
  if command -v strace >/dev/null 2>&1; then
    (cd "$listed" && VIPC="$listed/ipc" strace -c -f -o "$listed/strace" "$bindir/fenlow" >/dev/null 2>&1) &&
      calls=$(awk -v n="$files" '$NF == "total" { printf "%.2f", $(NF - 2) / n }' "$listed/strace")
  fi
  printf '%-24s %9d %9s %9s %9s %10s\n' "" "$files" "$real" "$user" "$sys" "$calls"
  [ "$areas" = 500 ] && cp -a "$listed/Files" "$listed/Files.built"
  rm -rf "$listed/dl"
done

# The re-indexer and the utility's prune on the base just built (100,000
# described files): system calls per record (strace -c -f) and user and
# system time, median of $REPS runs, each on a fresh copy of the base.
printf '%-24s %9s %9s %9s %9s %10s\n' "on 100,000 records" "" "real s" "user s" "sys s" "calls/rec"
for cmd in "quorrin /N" "quorrin /D" "quorrin /P" "brell PRUNE DELBACKUPS"; do
  : >"$listed/times"
  for _ in $(seq 1 "$reps"); do
    rm -rf "$listed/Files"; cp -a "$listed/Files.built" "$listed/Files"
    # shellcheck disable=SC2086
    (cd "$listed" && TIMEFORMAT='%R %U %S' && { time VIPC="$listed/ipc" "$bindir/"$cmd >/dev/null 2>&1; } 2>>"$listed/times")
  done
  real=$(awk '{ print $1 }' "$listed/times" | median)
  user=$(awk '{ print $2 }' "$listed/times" | median)
  sys=$(awk '{ print $3 }' "$listed/times" | median)
  calls="-"
  if command -v strace >/dev/null 2>&1; then
    rm -rf "$listed/Files"; cp -a "$listed/Files.built" "$listed/Files"
    # shellcheck disable=SC2086
    (cd "$listed" && VIPC="$listed/ipc" strace -c -f -o "$listed/strace" "$bindir/"$cmd >/dev/null 2>&1) &&
      calls=$(awk '$NF == "total" { printf "%.2f", $(NF - 2) / 100000 }' "$listed/strace")
  fi
  printf '%-24s %9s %9s %9s %9s %10s\n' "$cmd" "" "$real" "$user" "$sys" "$calls"
done
echo "($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $reps runs each)"

# The re-indexer's description passes (/D, /P) on 50,000 records of every
# kind the passes meet: system calls per record and the spread of the wall
# time over $REPS runs (goal: at most 3 calls a record). With OLD_BIN set,
# another build's figures beside them and the files both leave compared.
python3 "$root/bench/filebase/quorrin_io.py" --bin "$bindir" --records 50000 --runs "$reps" \
  ${OLD_BIN:+--old-bin "$OLD_BIN"}
