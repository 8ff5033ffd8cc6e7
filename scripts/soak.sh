#!/usr/bin/env bash
# Runs the whole test suite of the built trees again and again, as
# scripts/test.sh runs it, on two cores only, to shake out tests that fail
# under load. Stops at the first failing round and names the failing tests.
#
#   scripts/soak.sh [rounds]        (default 20)
#
# Environment: KINDS (default "release asan": the build/<kind> trees, built
# beforehand with scripts/build.sh), CPUS (default "0,1": the cores the
# tests may use), JOBS (default: the number of those cores, as test.sh
# picks on such a machine), TIMEOUT (per test, default 300 s), EXCLUDE (a
# ctest -E pattern of tests to leave out, e.g. a flake already reported).
# Not part of CI. Exits 0 when every round passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-20}
kinds=${KINDS:-release asan}
cpus=${CPUS:-0,1}
jobs=${JOBS:-$(taskset -c "$cpus" nproc)}
timeout=${TIMEOUT:-300}
exclude=()
if [ -n "${EXCLUDE:-}" ]; then exclude=(-E "$EXCLUDE"); fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}

for kind in $kinds; do
  if [ ! -f "$root/build/$kind/CTestTestfile.cmake" ]; then
    echo "soak: build/$kind is not built (scripts/build.sh $kind)" >&2
    exit 2
  fi
done

log=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
trap 'rm -rf "$log"' EXIT
start=$(date +%s)
for ((round = 1; round <= rounds; round++)); do
  for kind in $kinds; do
    out="$log/$kind.$round.txt"
    t0=$(date +%s)
    if (cd "$root/build/$kind" && taskset -c "$cpus" ctest --output-on-failure --timeout "$timeout" -j "$jobs" "${exclude[@]}") \
        >"$out" 2>&1; then
      echo "soak: round $round/$rounds $kind passed ($(($(date +%s) - t0)) s)"
    else
      echo "soak: round $round/$rounds $kind FAILED ($(($(date +%s) - t0)) s); failing tests:"
      sed -n '/tests failed out of/,$p' "$out"
      kept="$root/build/$kind/soak-failure.txt"
      cp "$out" "$kept"
      echo "soak: the whole output is in $kept"
      exit 1
    fi
  done
done
echo "soak: $rounds rounds of $kinds passed in $(($(date +%s) - start)) s"
