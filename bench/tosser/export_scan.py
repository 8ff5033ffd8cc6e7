#!/usr/bin/env python3
"""The cost of the export scan after a toss: the same generated mail tossed
alone ("I S") and in a full run ("S"), by one or two builds side by side.

For each build and each kind of run it prints the system calls of one run
(strace -f -c; per tossed message and as the full run over the toss alone)
and the wall time of `--repeats` runs (median and range), each on a fresh
scratch BBS (toss_compare.py's: every message echomail from the hub for one
of the areas, forwarded to two links). The outbound of the full runs of the
builds is compared file by file. The load average is printed with the
figures.

  export_scan.py --new build/release/bin [--old /path/to/old/bin] [--messages 20000] [--areas 100]
"""
import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toss_compare as tc  # noqa: E402


def scratch(bindir, quellin_dir, packets, areas, root):
    tc.setup_ours(quellin_dir, root, areas, packets)
    return dict(os.environ, VIPC=os.path.join(root, "IPC"))


def syscalls(bindir, quellin_dir, packets, areas, work, args):
    root = os.path.join(work, "strace")
    env = scratch(bindir, quellin_dir, packets, areas, root)
    out = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", out, os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL"] + args,
                   cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    calls, top = 0, []
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                top.append((int(m.group(1)), m.group(2)))
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total\s*$", line)
            if m:
                calls = int(m.group(1))
    shutil.rmtree(root)
    top.sort(reverse=True)
    return calls, top[:5]


def timed_runs(bindir, quellin_dir, packets, areas, work, args, repeats):
    times = []
    for _ in range(repeats):
        root = os.path.join(work, "timed")
        env = scratch(bindir, quellin_dir, packets, areas, root)
        os.sync()
        t, _ = tc.timed([os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL"] + args, root, env)
        times.append(t)
        shutil.rmtree(root)
    return times


def outbound_of(bindir, quellin_dir, packets, areas, work, name):
    root = os.path.join(work, name)
    env = scratch(bindir, quellin_dir, packets, areas, root)
    tc.timed([os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL", "S"], root, env)
    return os.path.join(root, "Outbound")


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.diff_files or cmp.funny_files:
        return False
    return all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--new", required=True, help="folder of the tollmr_vio to measure")
    ap.add_argument("--old", help="folder of a tollmr_vio to measure beside it")
    ap.add_argument("--quellin", help="folder of quellin (default: --new)")
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--areas", type=int, default=100)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    if not shutil.which("strace"):
        sys.exit("strace is not installed")
    builds = [("new", os.path.abspath(args.new))]
    if args.old:
        builds.insert(0, ("old", os.path.abspath(args.old)))
    quellin_dir = os.path.abspath(args.quellin or args.new)
    print(f"{os.cpu_count()} cores, load average {tc.load_average()} at the start;"
          f" {args.messages} messages over {args.areas} areas", flush=True)
    with tempfile.TemporaryDirectory(prefix="exportscan-") as work:
        packets = tc.write_packets(os.path.join(work, "pkts"), args.messages, args.areas)
        for name, bindir in builds:
            toss_calls, toss_top = syscalls(bindir, quellin_dir, packets, args.areas, work, ["I", "S"])
            full_calls, full_top = syscalls(bindir, quellin_dir, packets, args.areas, work, ["S"])
            t_toss, t_full = [], []
            for r in range(args.repeats):  # alternating, so a passing load hits both alike
                order = [("I", "S"), ("S",)] if r % 2 == 0 else [("S",), ("I", "S")]
                for run in order:
                    (t_toss if run == ("I", "S") else t_full).extend(
                        timed_runs(bindir, quellin_dir, packets, args.areas, work, list(run), 1))
            n = args.messages
            print(f"{name}: system calls  I S {toss_calls} ({toss_calls / n:.2f}/msg)  S {full_calls}"
                  f" ({full_calls / n:.2f}/msg)  S / I S {full_calls / toss_calls:.2f}", flush=True)
            print(f"  most made by S: {', '.join(f'{c} {s}' for c, s in full_top)}")
            print(f"  wall time  I S {tc.spread(t_toss, '{:.2f}')} s  S {tc.spread(t_full, '{:.2f}')} s"
                  f"  S / I S {tc.spread([f / t for f, t in zip(t_full, t_toss)], '{:.2f}')}"
                  f"  [{args.repeats} runs each; load average {tc.load_average()}]", flush=True)
        if args.old:
            a = outbound_of(builds[0][1], quellin_dir, packets, args.areas, work, "out-old")
            b = outbound_of(builds[1][1], quellin_dir, packets, args.areas, work, "out-new")
            print("outbound of the full runs: " + ("the same" if same_tree(a, b) else "DIFFERENT"))
            if not same_tree(a, b):
                sys.exit(1)


if __name__ == "__main__":
    main()
