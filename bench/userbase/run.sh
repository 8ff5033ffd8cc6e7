#!/usr/bin/env bash
# The user base tools next to copying the same bytes: stellig /Q /K on a
# user file of 100,000 users (every tenth with a handle, every twentieth
# deleted) next to `cp Users`, and quellin next to `cat Users`, each run
# RUNS times (default 5) alternating with its peer, on a fresh copy of the
# base each time. Prints, for wall time and for CPU time (user + system, which
# the load of other programs disturbs least), the median and the spread
# (min-max) in ms and the ratio of the medians. Goal: within 3 times.
#   bench/userbase/run.sh            (the release build)
#   BIN=build/other/bin bench/userbase/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BIN:-$root/build/release/bin}
case "$bin" in /*) ;; *) bin="$root/$bin" ;; esac
if [ ! -x "$bin/stellig" ] || [ ! -x "$bin/quellin" ]; then
  "$root/scripts/build.sh" release >/dev/null
fi
runs=${RUNS:-5}
parent=${USERBASE_BENCH_DIR:-/dev/shm}
[ -d "$parent" ] || parent=${TMPDIR:-/tmp}
work=$(mktemp -d "$parent/userbase-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/master" "$work/bbs/Message_Bases" "$work/ipc"

python3 - "$work/master/Users" <<'PY'
import struct, sys
out = bytearray()
for i in range(100000):
    rec = bytearray(1266)
    name = b"Bench User %d" % i
    rec[0:len(name)] = name
    if i % 10 == 0:
        handle = b"Handle %d" % i
        rec[36:36 + len(handle)] = handle
    rec[626:630] = struct.pack("<I", 10)
    if i % 20 == 5:
        rec[643] = 0x04
    out += rec
open(sys.argv[1], "wb").write(out)
PY
(cd "$work/master" && VIPC="$work/ipc" "$bin/quellin" >/dev/null)

# "wall cpu" in ms of one run of the command.
ms() {
  python3 -c '
import os, resource, subprocess, sys, time
before = resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
print(round(wall * 1000), round(cpu * 1000))' "$@"
}
fresh() { rm -rf "$work/bbs"/User* "$work/bbs"/Users*; cp "$work/master/Users" "$work/master/User.Name.Index" "$work/bbs/"; }
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%d %d %d\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

: >"$work/stellig" ; : >"$work/cp" ; : >"$work/quellin" ; : >"$work/cat"
for r in $(seq 1 "$runs"); do
  fresh; sync
  ms cp "$work/bbs/Users" "$work/copy" >>"$work/cp"; rm -f "$work/copy"
  (cd "$work/bbs" && VIPC="$work/ipc" VMSG="$work/bbs/Message_Bases" ms "$bin/stellig" /Q /K) >>"$work/stellig"
  fresh; sync
  ms cat "$work/bbs/Users" >>"$work/cat"
  (cd "$work/bbs" && VIPC="$work/ipc" ms "$bin/quellin") >>"$work/quellin"
done
printf '%-27s %18s %18s %7s\n' "100,000 users (ms)" "tool med (min-max)" "peer med (min-max)" "ratio"
for pair in "stellig /Q /K:stellig:cp" "quellin:quellin:cat"; do
  IFS=: read -r label tool peer <<<"$pair"
  for col in 1 2; do
    kind=$([ "$col" = 1 ] && echo wall || echo cpu)
    read -r tm tlo thi < <(cut -d' ' -f"$col" "$work/$tool" | stats)
    read -r pm plo phi < <(cut -d' ' -f"$col" "$work/$peer" | stats)
    printf '%-27s %6d (%4d-%4d) %6d (%4d-%4d) %7.1f\n' "$label / $peer, $kind" "$tm" "$tlo" "$thi" "$pm" "$plo" "$phi" \
      "$(awk -v a="$tm" -v b="$pm" 'BEGIN { print a / (b ? b : 1) }')"
  done
done
echo "($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each)"
