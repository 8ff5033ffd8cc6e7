#!/usr/bin/env python3
"""Fails the system calls of a program that rewrites a base, one point at a
time, and checks that it never reports a failure as a success and that its
next run ends as a run that nothing disturbed.

A campaign module describes its operations (`Operation`) and calls `main`.
For each operation the runner:

  1. builds the pristine state once (`setup`) and keeps a copy;
  2. runs the operation on a copy under strace, counting every mutating call
     per system call and per process or thread (write, pwrite64, pwritev,
     writev, fsync, fdatasync, rename, renameat, renameat2, link, linkat,
     unlink, unlinkat, ftruncate, fallocate, and openat with O_CREAT); the
     state this uninterrupted run leaves is the reference;
  3. for each point (system call, n) and each mode, on a fresh copy, fails
     that call: "once" fails only the n-th call, "always" the n-th and every
     later one (a disk that stays full). Writes, truncates, fallocate and
     creating opens fail with ENOSPC; fsync, fdatasync, renames, links and
     unlinks with EIO. Then it checks:

       success    the run exited 0 (for a program whose exit is not always 0
                  by design) but left a state other than the reference;
       crash      the run ended on a signal;
       mixed      (only for operations marked `whole`) the run failed and
                  left neither the pristine state nor the reference;
       next run   the operation run again without a fault (`rerun_argv`,
                  by default the same command) leaves a state other than
                  the reference.

strace counts per system call and per process: "n" is the n-th call of that
system call in each process or thread of the run (children included), so a
point fails the n-th call in every one of them that gets so far. An openat
point is the ordinal of a creating open among all openat calls of its
process, since strace counts them all.

Options every campaign takes:
  --bin DIR           the programs' folder (build/release/bin)
  --only a,b          run only these operations
  --max-points K      at most K points per system call and operation
                      (spread evenly, first and last included; 0: all)
  --modes once,always which modes to run
  --seed N            the seed for the campaign's own random input
  --keep              keep the scratch folders of failed points

Prints one line per operation (points tried, faults by kind) and a closing
"N passed, N failed" line; exits 0 only when no point found a fault.
"""
import argparse
import collections
import difflib
import os
import pprint
import re
import shutil
import subprocess
import sys
import tempfile

MUTATING = ["write", "pwrite64", "pwritev", "writev", "fsync", "fdatasync",
            "rename", "renameat", "renameat2", "link", "linkat", "unlink",
            "unlinkat", "ftruncate", "fallocate", "openat"]
EIO_CALLS = {"fsync", "fdatasync", "rename", "renameat", "renameat2", "link",
             "linkat", "unlink", "unlinkat"}


# What a sanitizer prints when a call of its own failed under it.
SANITIZER_OWN = (b"SanitizerTool: CHECK failed", b"Sanitizer has encountered a fatal error")


def error_for(syscall):
    return "EIO" if syscall in EIO_CALLS else "ENOSPC"


class Operation:
    """One operation of a campaign.

    setup(root)            builds the pristine state in the empty folder root
    argv(root, bin)        the command line, a list of strings
    snapshot(root)         the state as a comparable value (dicts, lists,
                           strings): equal values are equal states; leave
                           out what legitimately differs between runs (log
                           lines, times)
    env(root)              extra environment variables (e.g. VIPC)
    cwd(root)              the folder to run in (default root)
    always_zero            the program ends 0 by design (the tosser): a zero
                           exit proves nothing and the next run is always made
    whole                  a failed run must leave the pristine state or the
                           reference, nothing between
    rerun_argv(root, bin)  the next run (default: argv again)
    timeout                seconds one run may take
    """

    def __init__(self, name, setup, argv, snapshot, *, env=None, cwd=None,
                 always_zero=False, whole=False, rerun_argv=None, timeout=300):
        self.name = name
        self.setup = setup
        self.argv = argv
        self.snapshot = snapshot
        self.env = env or (lambda root: {})
        self.cwd = cwd or (lambda root: root)
        self.always_zero = always_zero
        self.whole = whole
        self.rerun_argv = rerun_argv or argv
        self.timeout = timeout


def _environment(op, root):
    env = dict(os.environ)
    env.update(op.env(root))
    # LeakSanitizer cannot work under ptrace and ends the program with an
    # error of its own: a sanitizer build is checked here without it.
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)
    return env


def _run(op, root, bindir, argv, strace=None):
    cmd = list(argv)
    if strace:
        cmd = ["strace", "-f", "-qq"] + strace + ["--"] + cmd
    try:
        proc = subprocess.run(cmd, cwd=op.cwd(root), env=_environment(op, root),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=op.timeout)
    except subprocess.TimeoutExpired:
        return None, b"timed out"
    return proc.returncode, proc.stdout


_LINE = re.compile(rb"^(\d+)\s+([a-z0-9_]+)\((.*)")


def count_points(op, root, bindir, tracefile):
    """Runs the operation once under strace and returns its exit code and
    {syscall: sorted list of the n a point may fail}."""
    rc, out = _run(op, root, bindir, op.argv(root, bindir),
                   ["-o", tracefile, "-e", "trace=" + ",".join(MUTATING)])
    per = collections.defaultdict(collections.Counter)
    points = collections.defaultdict(set)
    with open(tracefile, "rb") as f:
        for line in f:
            m = _LINE.match(line)
            if not m:
                continue
            pid, call, args = m.group(1), m.group(2).decode(), m.group(3)
            if call not in MUTATING:
                continue
            per[pid][call] += 1
            if call == "openat" and b"O_CREAT" not in args:
                continue
            points[call].add(per[pid][call])
    return rc, out, {k: sorted(v) for k, v in points.items()}


def spread(values, most):
    if most <= 0 or len(values) <= most:
        return list(values)
    if most == 1:
        return [values[0]]
    picks = {values[round(i * (len(values) - 1) / (most - 1))] for i in range(most)}
    return sorted(picks)


def _diff(a, b):
    left = pprint.pformat(a, width=100).splitlines()
    right = pprint.pformat(b, width=100).splitlines()
    lines = list(difflib.unified_diff(left, right, "reference", "found", lineterm="", n=1))
    return "\n".join(lines[:40]) + ("\n..." if len(lines) > 40 else "")


def _fresh(pristine, scratch):
    if os.path.exists(scratch):
        shutil.rmtree(scratch)
    shutil.copytree(pristine, scratch, symlinks=True)


def run_operation(op, args, work):
    pristine = os.path.join(work, op.name + ".pristine")
    os.makedirs(pristine)
    op.setup(pristine)
    pristine_state = op.snapshot(pristine)
    scratch = os.path.join(work, op.name)

    _fresh(pristine, scratch)
    rc, out, points = count_points(op, scratch, args.bin, os.path.join(work, op.name + ".trace"))
    if rc != 0 and not op.always_zero:
        print(f"{op.name}: the uninterrupted run failed (exit {rc}):\n{out.decode(errors='replace')}")
        return 0, {"setup": 1}
    reference = op.snapshot(scratch)
    if op.always_zero:
        # The tosser's next run is part of its work: the reference is what a
        # second run leaves, with nothing failed in either.
        _run(op, scratch, args.bin, op.rerun_argv(scratch, args.bin))
        reference = op.snapshot(scratch)

    tried = skipped = 0
    faults = collections.Counter()
    modes = [m for m in args.modes.split(",") if m]
    for call in sorted(points):
        if args.syscalls and call not in args.syscalls.split(","):
            continue
        for n in spread(points[call], args.max_points):
            for mode in modes:
                if args.sanitized and mode == "always" and call == "write":
                    # Every write failing fails the sanitizer's own probe
                    # writes too, and it then ends the program before (and
                    # without) saying so: the release build judges these.
                    continue
                tried += 1
                when = f"{n}+" if mode == "always" else str(n)
                _fresh(pristine, scratch)
                inject = ["-o", "/dev/null", "-e", "trace=" + call,
                          "-e", f"inject={call}:error={error_for(call)}:when={when}"]
                rc1, out1 = _run(op, scratch, args.bin, op.argv(scratch, args.bin), inject)
                if any(mark in out1 for mark in SANITIZER_OWN):
                    # The call failed was the sanitizer's own (a build with
                    # AddressSanitizer writes through a pipe of its own at
                    # start): nothing of the program's to judge.
                    skipped += 1
                    continue
                state1 = op.snapshot(scratch)
                found = []
                if rc1 is None:
                    found.append(("hang", "the run did not end"))
                elif rc1 < 0:
                    found.append(("crash", f"ended on signal {-rc1}"))
                elif rc1 == 0 and not op.always_zero and state1 != reference:
                    found.append(("success", "exit 0 with a state other than the reference:\n" +
                                  _diff(reference, state1)))
                elif rc1 != 0 and op.whole and state1 not in (pristine_state, reference):
                    found.append(("mixed", "a failed run left neither the old nor the new state:\n" +
                                  _diff(reference, state1)))
                if rc1 != 0 or op.always_zero or state1 != reference:
                    rc2, out2 = _run(op, scratch, args.bin, op.rerun_argv(scratch, args.bin))
                    state2 = op.snapshot(scratch)
                    if state2 != reference:
                        found.append(("next run", f"the next run (exit {rc2}) left:\n" +
                                      _diff(reference, state2)))
                for kind, text in found:
                    faults[kind] += 1
                    print(f"FAULT {op.name} {call}:{error_for(call)}:when={when} [{kind}] "
                          f"(exit {rc1})\n{text}\n  output: "
                          f"{out1.decode(errors='replace')[-600:]}")
                if found and args.keep:
                    kept = scratch + f".{call}.{when}"
                    shutil.copytree(scratch, kept, symlinks=True)
                    print(f"  kept in {kept}")
    if skipped:
        print(f"{op.name}: {skipped} points failed a call of the sanitizer's own and were not judged")
    return tried - skipped, faults


def main(operations, description=None, argv=None):
    parser = argparse.ArgumentParser(description=description or __doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--max-points", type=int, default=0)
    parser.add_argument("--modes", default="once,always")
    parser.add_argument("--syscalls", default="")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args(argv)
    args.bin = os.path.abspath(args.bin)
    cache = os.path.join(args.bin, "..", "CMakeCache.txt")
    args.sanitized = os.path.exists(cache) and "VANTRI_SANITIZE:BOOL=ON" in open(cache).read()
    if shutil.which("strace") is None:
        print("errinject: strace is not installed (scripts/deps.sh installs it)")
        return 2
    ops = operations(args) if callable(operations) else operations
    if args.only:
        wanted = set(args.only.split(","))
        ops = [op for op in ops if op.name in wanted]
    passed = failed = 0
    work = tempfile.mkdtemp(prefix="errinject.")
    try:
        for op in ops:
            tried, faults = run_operation(op, args, work)
            total = sum(faults.values())
            detail = ", ".join(f"{k} {v}" for k, v in sorted(faults.items())) or "none"
            print(f"{op.name}: {tried} points tried, faults: {detail}")
            if total:
                failed += 1
            else:
                passed += 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def tree(root, skip=()):
    """A snapshot helper: every file under root (path relative to root ->
    its bytes), folders as entries of their own; names in `skip` (relative
    paths or base names) are left out."""
    state = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs.sort()
        for d in list(dirs):
            path = os.path.normpath(os.path.join(rel, d))
            if path in skip or d in skip:
                dirs.remove(d)
                continue
            state[path + "/"] = None
        for f in sorted(files):
            path = os.path.normpath(os.path.join(rel, f))
            if path in skip or f in skip:
                continue
            full = os.path.join(folder, f)
            if os.path.islink(full):
                state[path] = ("link", os.readlink(full))
            else:
                with open(full, "rb") as fh:
                    state[path] = fh.read()
    return state


if __name__ == "__main__":
    sys.exit("errinject.py is a library: run one of the campaigns that use it")
