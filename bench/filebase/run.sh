#!/usr/bin/env bash
# The file base library next to raw Kelvak on the same keys: builds the
# release benchmark when needed, runs each pair with repetitions and prints
# the library's median time over raw Kelvak's (CPU time, which the load of
# other programs on the machine disturbs least; wall time beside it).
# Goal: within 1.5 times.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$root/build/release/bin/zarn_bench"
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
