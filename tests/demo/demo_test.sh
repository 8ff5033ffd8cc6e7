#!/usr/bin/env bash
# The demo a newcomer starts with runs clean: scripts/demo.sh over the built
# programs, and its output holds no setup error and the summary it promises.
set -uo pipefail
root=$1 bin=$2
out=$(DEMO_BIN=$bin bash "$root/scripts/demo.sh" 2>&1)
rc=$?
fail=0
check() {  # description, then the test
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what"; fail=1; fi
}
check "the demo ends 0 (it ended $rc)" test "$rc" -eq 0
check "no setup error in the demo" bash -c '! grep -qi "check your .*setup" <<<"$1"' _ "$out"
check "fenlow built the sample file base" grep -q "Total Files = 1" <<<"$out"
check "the toss counted all 8 messages" grep -q "Total msgs processed: 8" <<<"$out"
check "the summary explains the point's packet" grep -q "points are routed to their boss" <<<"$out"
check "the summary explains the flow files" grep -q "are their flow files" <<<"$out"
if [ "$fail" -ne 0 ]; then printf '%s\n' "$out"; exit 1; fi
echo "demo ran clean"
