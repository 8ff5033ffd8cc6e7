#!/usr/bin/env bash
# Installs what is missing, builds and runs every test once: the programs and
# libraries in release, for the tests labelled `once` (the crash and error
# campaigns, the demo, the installed tree), which check what the programs
# leave on disk and only run slower under a sanitizer; then everything with
# ASan+UBSan, whose run takes every other test; then the threaded code's
# tests with ThreadSanitizer (each build after the first runs beside the
# tests of the one before). Warnings are errors here (VANTRI_WERROR), so a
# new warning fails the CI. The builds have line tables only and unity-built
# test programs (see scripts/build.sh). Exits 0 only when every test passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
jobs=${JOBS:-$(nproc)}
export VANTRI_WERROR=${VANTRI_WERROR:-ON}
# The CI's shape of the builds, quick on two cores: line tables only in place
# of full debug information, and the test programs compiled in batches.
export VANTRI_DEBUG_INFO=${VANTRI_DEBUG_INFO:-lines}
export VANTRI_UNITY_TESTS=${VANTRI_UNITY_TESTS:-ON}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
status=0

# The next kind is built beside the tests of the one before, at the lowest
# priority: the tests mostly wait on their programs and files, and the build
# takes the idle cores without holding them up. Once the tests are done the
# build gets the normal priority back (where the user may raise it). Its
# output is shown once it is waited for; a failed build ends the run.
build_pid=
trap 'if [ -n "$build_pid" ]; then kill -- -"$build_pid" 2>/dev/null || true; fi' EXIT
start_build() {  # kind [target ...]
  local kind=$1; shift
  echo "== build $kind (beside the tests)"
  build_kind=$kind
  build_log=$root/build/.$kind-build.log
  mkdir -p "$root/build"
  # A session of its own, so that the whole build can be stopped; its own
  # session is also its own scheduling group where the kernel groups
  # sessions (autogroup), and there nice alone would weigh it only against
  # itself: the group's own nice value is lowered too.
  setsid -w bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; echo $$ >"$1"; shift; exec nice -n 19 "$@"' \
    _ "$build_log.pid" bash "$root/scripts/build.sh" "$kind" "$@" >"$build_log" 2>&1 &
  build_pid=$!
  build_start=$SECONDS
}
finish_build() {
  local rc=0
  local leader
  leader=$(cat "$build_log.pid" 2>/dev/null || true)
  if [ -n "$leader" ]; then
    echo 0 >"/proc/$leader/autogroup" 2>/dev/null || true
    renice -n 0 -g "$leader" >/dev/null 2>&1 || true
  fi
  wait "$build_pid" || rc=$?
  build_pid=
  cat "$build_log"
  rm -f "$build_log" "$build_log.pid"
  echo "== build $build_kind ended after $((SECONDS - build_start)) s"
  if [ "$rc" -ne 0 ]; then
    echo "build $build_kind failed" >&2
    exit "$rc"
  fi
}
run_tests() {  # kind [ctest option ...]
  local kind=$1; shift
  echo "== test $kind $*"
  if ! (cd "$root/build/$kind" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@"); then
    status=1
  fi
}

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
# In release: what the tests labelled `once` run (the target once_tests:
# the programs, the libraries and the few test programs and helpers they
# need; their CMakeLists.txt say why they run in release).
echo "== build release (the programs, libraries and the tests run once)"
bash "$root/scripts/build.sh" release once_tests
start_build asan
run_tests release -L once
finish_build
start_build tsan "${tsan_targets[@]}"
run_tests asan -LE once
finish_build
# shellcheck disable=SC2086  # the pick is options and their patterns
for pick in "-L threads" "-R $tsan_named"; do
  run_tests tsan $pick
done
exit $status
