#!/usr/bin/env bash
# Installs what is missing, builds release and ASan+UBSan, and runs every test
# of both builds with ctest. Warnings are errors here (VANTRI_WERROR), so a
# new warning fails the CI. Exits 0 only when every test passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
jobs=${JOBS:-$(nproc)}
export VANTRI_WERROR=${VANTRI_WERROR:-ON}
status=0
for kind in release asan; do
  echo "== build $kind"
  bash "$root/scripts/build.sh" "$kind"
  echo "== test $kind"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
  if ! (cd "$root/build/$kind" && ctest --output-on-failure --timeout 300 -j "$jobs"); then
    status=1
  fi
done
exit $status
