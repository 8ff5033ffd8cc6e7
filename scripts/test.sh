#!/usr/bin/env bash
# Installs what is missing, builds release and ASan+UBSan, and runs every test
# of both builds with ctest; then builds the threaded code's tests with
# ThreadSanitizer and runs those. Warnings are errors here (VANTRI_WERROR), so
# a new warning fails the CI. Exits 0 only when every test passes.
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

# The threaded code under ThreadSanitizer: the tests labelled `threads` (the
# communications library and its transfers, the FTP library and its Thread
# class, the chat and conference servers, the terminal video update thread),
# and, chosen by name, the tosser's worker and window tests, the index
# library's registry from several threads, libzarn's appenders in two
# threads (with the index registry under them), libbastil written from
# several threads beside the index rebuild and the packer, and the toss
# batch's flush of many areas side by side with its background sync. Only
# the test programs run here are built.
tsan_targets=(comm_tests xfer_tests ftp_tests ombrel_tests mirrow_tests termvideo_tests
              tosser_run_tests tosser_window_tests kelvak_tests zarn_tests userbase_tests tosser_nothing_lost_tests)
tsan_named='^(TosserRun|StatusWindow|KelvakThreads|UserBaseLive|BastilTest)\.|^zarn\.ZarnAppend\.TwoThreads|^nothinglost\.NothingLostBatch\.ManyAreas'
echo "== build tsan (threaded code)"
bash "$root/scripts/build.sh" tsan "${tsan_targets[@]}"
echo "== test tsan"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
for pick in "-L threads" "-R $tsan_named"; do
  # shellcheck disable=SC2086  # the pick is options and their patterns
  if ! (cd "$root/build/tsan" && ctest --output-on-failure --timeout 300 -j "$jobs" $pick); then
    status=1
  fi
done
exit $status
