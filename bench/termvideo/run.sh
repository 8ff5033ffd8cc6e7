#!/usr/bin/env bash
# The terminal video library next to libvterm on the same 100 MB of mixed
# ANSI text, and the update thread with nothing to show. Needs a release
# build (scripts/build.sh release).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$root/build/release/bin/termvideo_bench"
[ -x "$bin" ] || { echo "termvideo: build first: scripts/build.sh release" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
kur, vt = runs.get("BM_KurPuts/min_time:2.000"), runs.get("BM_LibVTerm/min_time:2.000")
if kur and vt:
    k, v = kur["bytes_per_second"] / 1e6, vt["bytes_per_second"] / 1e6
    print(f"termvideo: interpreting 100 MB of mixed ANSI: Kur {k:.0f} MB/s, libvterm {v:.0f} MB/s, ratio {k / v:.2f}")
idle = runs.get("BM_UpdateThreadIdle/iterations:1")
if idle:
    print(f"termvideo: update thread, nothing changing: {idle['thread_cpu_us_per_s']:.0f} us CPU per second, "
          f"{idle['bytes_sent_idle']:.0f} bytes sent in 2 s")
bare = runs.get("BM_BareTimerThread/iterations:1")
if idle and bare:
    print(f"termvideo: a bare 192 ms timer thread on this machine: {bare['thread_cpu_us_per_s']:.0f} us CPU per second, "
          f"ratio {idle['thread_cpu_us_per_s'] / bare['thread_cpu_us_per_s']:.2f}")
PY
