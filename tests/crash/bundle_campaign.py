#!/usr/bin/env python3
"""Kills the tosser and its archiver inside the bundling of outbound packets
at exact system calls, runs the same command again, and counts every message
in the outbound.

The scratch BBS: a hub sends echomail for every area, two links take it; the
ROUTE lines pack each link's packet into its bundle with zip. A first toss
(with routing) leaves a bundle and a flow file for each link; a second toss
(with a control file without ROUTE lines) leaves new packets for both. The
command under test then routes them ("RO": the packets go into the bundles
of the earlier run). Kills:

  tosser    strace -f injects SIGKILL at the N-th call of a system call of
            the tosser's worker, at a number the archiver never reaches;
  both      the same at a number the archiver reaches too (each process is
            killed at its own N-th call);
  archiver  the archiver alone, at its N-th call (strace around zip).

After each kill the command runs again to its end, and then, for each link,
every message of the two uninterrupted runs must be in exactly one packet or
bundle member that a flow file names; no mail may be left under a temporary
name (a loose packet, "*.MO0", "*.PKT", "*.ADDED", the bundle work folder),
and every bundle must have its flow file.

With --errors, calls of the tosser's routing are also failed (EIO, ENOSPC
for writes) once or from then on: the run must end within --spin seconds,
and the next run must leave the outbound as above.

  bundle_campaign.py [--bin build/release/bin] [--points 40] [--calls ...]
                     [--messages 60] [--areas 3] [--errors N] [--keep]

Exits 0 when every kill passed; prints the points and the faults either way.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "tosser"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toss_compare as tc  # noqa: E402  (the scratch BBS and the packet writer)
import crash_campaign as cc  # noqa: E402  (the packet parser)

RUN_TIMEOUT = 300
ERROR_CALLS = ("openat", "write", "rename", "renameat2", "unlink", "fsync", "mkdir")
CALLS = ("openat", "write", "rename", "renameat2", "unlink", "unlinkat", "fsync", "mkdir", "newfstatat", "read")
ROUTES = [f"ROUTE {tc.ZONE}.{tc.NET}.{link}.*.* C SAME arcwrap" for link in tc.LINKS]
# The archiver the routes run: zip, under strace when the campaign kills it.
ARCWRAP = """#!/bin/sh
if [ -n "$ARC_KILL" ]; then
  exec strace -f -qq -o /dev/null -e inject="$ARC_KILL" -- zip -q -j "$@"
fi
exec zip -q -j "$@"
"""


def env_of(root, extra=None):
    env = dict(os.environ, VIPC=os.path.join(root, "IPC"))
    env.pop("ARC_KILL", None)
    env.update(extra or {})
    return env


def tosser(bindir, root, ctl, letters, strace=None, extra=None):
    cmd = [os.path.join(bindir, "tollmr_vio"), ctl] + letters
    if strace:
        cmd = ["strace", "-f", "-qq"] + strace + ["--"] + cmd
    p = subprocess.run(cmd, cwd=root, env=env_of(root, extra), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=RUN_TIMEOUT)
    return p.returncode, p.stderr.decode(errors="replace")


def setup(bindir, root, set1, set2, areas):
    tc.setup_ours(bindir, root, areas, set1)
    with open(os.path.join(root, "Echo.Areas"), "w", newline="") as f:
        f.write(tc.crlf(f"ECHO {tc.tag_of(a)} {a + 1} {tc.ZONE}:{tc.NET}/{tc.HUB} {tc.LINKS[0]} {tc.LINKS[1]}"
                        for a in range(1, areas + 1)))
    with open(os.path.join(root, "TOLLMR.CTL"), "rb") as f:
        plain = f.read()
    with open(os.path.join(root, "NOROUTE.CTL"), "wb") as f:
        f.write(plain)
    with open(os.path.join(root, "TOLLMR.CTL"), "ab") as f:
        f.write(tc.crlf(ROUTES + ["VERBOSE 2"]).encode())
    wrap = os.path.join(root, "System", "arcwrap")
    with open(wrap, "w") as f:
        f.write(ARCWRAP)
    os.chmod(wrap, 0o755)
    # The earlier run: its bundles and flow files.
    rc, err = tosser(bindir, root, "TOLLMR.CTL", ["I", "S"])
    if rc != 0:
        raise RuntimeError(f"first toss ended with {rc}: {err[-400:]}")
    # The packets of the second toss wait in the outbound.
    for p in set2:
        shutil.copy(p, os.path.join(root, "Inbound"))
    rc, err = tosser(bindir, root, "NOROUTE.CTL", ["I", "S"])
    if rc != 0:
        raise RuntimeError(f"second toss ended with {rc}: {err[-400:]}")


# --- Judging the outbound -----------------------------------------------------

FLOW = re.compile(r"^([CHDNMchdnm])(\..+)$")
BUNDLE = re.compile(r"^[Aa](\d\d+)?(\..+)$")


def link_of(suffix):
    parts = suffix.split(".")
    return int(parts[3]) if len(parts) > 4 and parts[3].isdigit() else None


def judge(root):
    """Per link the serials found, and the problems."""
    out = os.path.join(root, "Outbound")
    problems, found = [], {}
    names = sorted(os.listdir(out))
    flows = {}
    for n in names:
        path = os.path.join(out, n)
        if os.path.isdir(path):
            inside = os.listdir(path)
            if inside:
                problems.append(f"{n}/ holds {sorted(inside)[:4]}")
            continue
        m = FLOW.match(n)
        if m and not n.lower().endswith(".names"):
            flows[m.group(2).lower()] = path
    for n in names:
        path = os.path.join(out, n)
        if os.path.isdir(path):
            continue
        low = n.lower()
        if low.endswith(".names") or FLOW.match(n):
            continue
        m = BUNDLE.match(n)
        if m:
            suffix = m.group(2).lower()
            if suffix not in flows:
                problems.append(f"bundle {n} has no flow file")
            link = link_of(suffix)
            try:
                with zipfile.ZipFile(path) as z:
                    for member in z.namelist():
                        tmp = os.path.join(root, "member.tmp")
                        with open(tmp, "wb") as f:
                            f.write(z.read(member))
                        found.setdefault(link, []).extend(cc.parse_packet(tmp, problems))
            except (zipfile.BadZipFile, OSError) as e:
                problems.append(f"bundle {n} cannot be read: {e}")
            continue
        problems.append(f"left in the outbound: {n}")
    # Packets attached by flow lines.
    for suffix, flow in flows.items():
        with open(flow, "rb") as f:
            for line in f.read().decode(errors="replace").splitlines():
                line = line.strip()
                if line[:1] in "^#~-!@" and line[1:]:
                    target = line[1:]
                    if os.path.exists(target):
                        found.setdefault(link_of(suffix), []).extend(cc.parse_packet(target, problems))
                    else:
                        problems.append(f"{os.path.basename(flow)} names {target}, which is not there")
    return found, problems


def compare(expected, found, problems):
    for link in sorted(set(expected) | set(found)):
        want, got = expected.get(link, []), found.get(link, [])
        counts = {}
        for s in got:
            counts[s] = counts.get(s, 0) + 1
        missing = sum(1 for s in set(want) if counts.get(s, 0) == 0)
        doubled = sum(n - 1 for n in counts.values() if n > 1)
        extra = sum(1 for s in counts if s not in set(want))
        if missing or doubled or extra:
            problems.append(f"link {link}: {missing} of {len(set(want))} messages missing, {doubled} doubled, "
                            f"{extra} not expected")
    return problems


# --- Finding the points -------------------------------------------------------

LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(\w+)\(")


def call_points(bindir, root, calls):
    """Runs the command once under strace and returns, per system call, the
    call numbers of the worker's calls made while it routes, and the highest
    number any archiver or the main thread reaches."""
    trace = os.path.join(root, "trace.txt")
    rc, err = tosser(bindir, root, "TOLLMR.CTL", ["RO"],
                     strace=["-o", trace, "-s", "64", "-e", "trace=" + ",".join(calls) + ",execve"])
    if rc != 0:
        raise RuntimeError(f"traced routing ended with {rc}: {err[-400:]}")
    counts, routing_tid, seen, archivers, main = {}, None, {}, set(), None
    worker = {c: [] for c in calls}
    others = {c: 0 for c in calls}
    with open(trace, errors="replace") as f:
        for raw in f:
            if "resumed>" in raw:
                continue
            m = LINE.match(raw)
            if not m:
                continue
            tid, call = int(m.group(1)), m.group(2)
            if main is None:
                main = tid
            if call == "execve":
                if tid != main:
                    archivers.add(tid)
                continue
            if call not in calls:
                continue
            n = counts[(tid, call)] = counts.get((tid, call), 0) + 1
            if routing_tid is None and call == "write" and "Routing P flavor packets" in raw:
                routing_tid = tid
            seen.setdefault(tid, set()).add(call)
            if routing_tid is not None and tid == routing_tid:
                worker[call].append(n)
    for (tid, call), n in counts.items():
        if tid != routing_tid:
            others[call] = max(others[call], n)
    arch = {c: max([counts.get((t, c), 0) for t in archivers] or [0]) for c in calls}
    return worker, others, arch


def points_of(bindir, root, calls, budget, errors):
    worker, others, arch = call_points(bindir, root, calls)
    tosser_pts, both_pts, arch_pts = [], [], []
    for c in calls:
        for n in worker[c]:
            if n > others[c]:
                tosser_pts.append(("tosser", c, n))
            elif arch[c] >= n:
                both_pts.append(("both", c, n))
        for n in range(1, arch[c] + 1):
            arch_pts.append(("archiver", c, n))

    def pick(pts, k):
        if len(pts) <= k:
            return pts
        step = len(pts) / k
        return [pts[int(i * step)] for i in range(k)]
    share = max(1, budget // 3)
    chosen = pick(tosser_pts, budget - 2 * share) + pick(both_pts, share) + pick(arch_pts, share)
    error_pts = [(kind, c, n) for c in calls if c in ERROR_CALLS for n in worker[c] if n > others[c]
                 for kind in ("error-once", "error-always")]
    chosen += pick(error_pts, errors)
    return chosen, (len(tosser_pts), len(both_pts), len(arch_pts), len(error_pts))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "release", "bin"))
    ap.add_argument("--points", type=int, default=40)
    ap.add_argument("--calls", default=",".join(CALLS))
    ap.add_argument("--messages", type=int, default=60)
    ap.add_argument("--areas", type=int, default=3)
    ap.add_argument("--errors", type=int, default=0, help="points where a call of the routing fails instead")
    ap.add_argument("--spin", type=float, default=30.0, help="seconds a run with failing calls may take")
    ap.add_argument("--keep", action="store_true", help="keep the scratch BBS of a failed point")
    args = ap.parse_args()
    if shutil.which("strace") is None or shutil.which("zip") is None:
        print("bundle campaign: strace and zip are needed (scripts/deps.sh installs them)")
        return 1
    bindir = os.path.abspath(args.bin)
    calls = tuple(c for c in args.calls.split(",") if c)
    failed = killed = 0
    with tempfile.TemporaryDirectory(prefix="bundle-crash-") as work:
        half = args.messages // 2
        set1 = tc.write_packets(os.path.join(work, "set1"), half, args.areas, half)
        set2 = [os.path.join(work, "set2", "00000001.pkt")]
        os.makedirs(os.path.dirname(set2[0]))
        # The second set: the same writer, serials behind the first set's.
        full = tc.write_packets(os.path.join(work, "all"), args.messages, args.areas, half)
        shutil.copy(full[1], set2[0])
        pristine = os.path.join(work, "pristine")
        setup(bindir, pristine, set1, set2, args.areas)
        clean = os.path.join(work, "clean")
        shutil.copytree(pristine, clean, symlinks=True)
        rc, err = tosser(bindir, clean, "TOLLMR.CTL", ["RO"])
        expected, problems = judge(clean)
        if rc != 0 or problems or sum(len(v) for v in expected.values()) != 2 * args.messages:
            print(f"the uninterrupted runs already fail (exit {rc}):\n  " + "\n  ".join(problems[:20]))
            return 1
        probe = os.path.join(work, "probe")
        shutil.copytree(pristine, probe, symlinks=True)
        chosen, totals = points_of(bindir, probe, calls, args.points, args.errors)
        print(f"bundle campaign: {len(chosen)} points ({totals[0]} tosser, {totals[1]} both, {totals[2]} archiver "
              f"kill points and {totals[3]} failed calls found), {args.messages} messages for {len(tc.LINKS)} links, "
              "points spread evenly", flush=True)
        for i, (mode, call, n) in enumerate(chosen):
            root = os.path.join(work, f"p{i}")
            shutil.copytree(pristine, root, symlinks=True)
            inject = f"{call}:signal=KILL:when={n}"
            problems = []
            if mode.startswith("error"):
                error = "ENOSPC" if call == "write" else "EIO"
                inject = f"{call}:error={error}:when={n}{'+' if mode == 'error-always' else ''}"
                start = time.perf_counter()
                rc, err = tosser(bindir, root, "TOLLMR.CTL", ["RO"], strace=["-o", "/dev/null", "-e", "inject=" + inject])
                took = time.perf_counter() - start
                if rc != 0:
                    problems.append(f"the run with the failed call ended with {rc}: {err[-200:]}")
                if took > args.spin:
                    problems.append(f"the run with the failed call took {took:.0f} s")
            elif mode == "archiver":
                rc, err = tosser(bindir, root, "TOLLMR.CTL", ["RO"], extra={"ARC_KILL": inject})
            else:
                rc, err = tosser(bindir, root, "TOLLMR.CTL", ["RO"], strace=["-o", "/dev/null", "-e", "inject=" + inject])
            killed += rc != 0
            rc2, err2 = tosser(bindir, root, "TOLLMR.CTL", ["RO"])
            found, more = judge(root)
            problems += more
            if rc2 != 0:
                problems.append(f"the run after the kill ended with {rc2}: {err2[-200:]}")
            compare(expected, found, problems)
            if problems:
                failed += 1
                print(f"FAULT {mode} {call} #{n} (first run ended {rc}):\n  " + "\n  ".join(problems[:8]), flush=True)
                if args.keep:
                    kept = tempfile.mkdtemp(prefix="bundle-crash-failed-")
                    shutil.move(root, os.path.join(kept, "bbs"))
                    print(f"  kept in {kept}/bbs")
                    continue
            shutil.rmtree(root, ignore_errors=True)
    print(f"bundle campaign: {len(chosen)} points, {killed} runs killed, {failed} faults", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
