#!/usr/bin/env bash
# Runs every benchmark: each *_bench program of the release build, then each
# side-by-side comparison script bench/<subsystem>/run.sh, printing what each
# one prints. Builds release first (an up-to-date build costs only a check).
#   bench/run.sh [benchmark options...]
# Options (for example --benchmark_filter=Crc) go to every *_bench program.
# Exits non-zero when any benchmark or script failed; the others still run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" release || exit 1
bin="$root/build/release/bin"

status=0
ran=0
for prog in "$bin"/*_bench; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  if ! "$prog" "$@"; then
    echo "!! $(basename "$prog") failed" >&2
    status=1
  fi
  ran=$((ran + 1))
done

for script in "$root"/bench/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== ${script#"$root"/}"
  if ! bash "$script"; then
    echo "!! ${script#"$root"/} failed" >&2
    status=1
  fi
  ran=$((ran + 1))
done

if [ "$ran" -eq 0 ]; then
  echo "no benchmarks found in $bin (is libbenchmark-dev installed?)" >&2
  exit 1
fi
exit $status
