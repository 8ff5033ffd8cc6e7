#!/usr/bin/env python3
"""Fails the system calls of a program that rewrites a base, one point at a
time, and checks that it never reports a failure as a success and that its
next run ends as a run that nothing disturbed.

A campaign module describes its operations (`Operation`) and calls `main`.
For each operation the runner:

  1. builds the pristine state once (`setup`) and keeps a copy;
  2. runs the operation on a copy under strace, counting the calls a point
     may fail per system call and per process or thread; the state this
     uninterrupted run leaves is the reference. The calls come in four
     classes (`--kinds`):
       write  the mutating calls: write, pwrite64, pwritev, writev, rename,
              renameat, renameat2, link, linkat, unlink, unlinkat, ftruncate,
              fallocate, and openat with O_CREAT;
       sync   fsync, fdatasync, syncfs, msync;
       read   read and pread64 of a file inside the scratch folder;
       open   openat without O_CREAT of a file or folder inside the scratch
              folder that is there (the open succeeded in the counting run);
  3. for each point (system call, n) and each mode, on a fresh copy, fails
     that call: "once" fails only the n-th call, "always" the n-th and every
     later one (a disk that stays full, or that cannot be read any more).
     Writes, truncates, fallocate and creating opens fail with ENOSPC;
     syncs, renames, links, unlinks, reads and opens with EIO. Then it
     checks:

       success    the run exited 0 (for a program whose exit is not always 0
                  by design) but left a state other than the reference;
       sync       (sync points) the run exited 0 and left the reference: a
                  flush that failed ended as a run nothing disturbed, though
                  what it flushed may not be on disk (for a program whose
                  exit is not always 0 by design);
       crash      the run ended on a signal;
       hang       the run did not end within the operation's time-out;
       mixed      (only for operations marked `whole`) the run failed and
                  left neither the pristine state nor the reference;
       next run   the operation run again without a fault (`rerun_argv`,
                  by default the same command) leaves a state other than
                  the reference.

strace counts per system call and per process: "n" is the n-th call of that
system call in each process or thread of the run (children included), so a
point fails the n-th call in every one of them that gets so far. An openat,
read or pread64 point is the ordinal of its call among all calls of that
system call in its process (the loader's reads of the libraries included),
since strace counts them all; only the calls on files of the scratch folder
are points.

Options every campaign takes:
  --bin DIR           the programs' folder (build/release/bin)
  --only a,b          run only these operations
  --kinds write,sync,read,open
                      the classes of calls failed (default all four)
  --max-points K      at most K points per system call and operation
                      (spread evenly, first and last included; 0: all)
  --modes once,always which modes to run
  --syscalls a,b      fail only these system calls
  --known CLASS:OP,.. faults that points of class read or open find in
                      operation OP, and "sync" faults of OP, are printed as
                      KNOWN and do not fail the campaign ("CLASS:*" for
                      every operation): for faults another change fixes
  --seed N            the seed for the campaign's own random input
  --keep              keep the scratch folders of failed points

Prints one line per operation (points tried, faults by class and kind) and
a closing "N passed, N failed" line; exits 0 only when no point found a
fault that is not known.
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

WRITES = ["write", "pwrite64", "pwritev", "writev", "rename", "renameat",
          "renameat2", "link", "linkat", "unlink", "unlinkat", "ftruncate",
          "fallocate", "openat"]
SYNCS = ["fsync", "fdatasync", "syncfs", "msync"]
READS = ["read", "pread64"]
TRACED = WRITES + SYNCS + READS
EIO_CALLS = {"fsync", "fdatasync", "syncfs", "msync", "rename", "renameat", "renameat2",
             "link", "linkat", "unlink", "unlinkat", "read", "pread64"}
KINDS = ("write", "sync", "read", "open")


# What a sanitizer prints when a call of its own failed under it.
SANITIZER_OWN = (b"SanitizerTool: CHECK failed", b"Sanitizer has encountered a fatal error")


def error_for(syscall, kind="write"):
    return "EIO" if syscall in EIO_CALLS or kind == "open" else "ENOSPC"


def kind_of(call, creating=True):
    """The class of a point: write, sync, read or open."""
    if call in SYNCS:
        return "sync"
    if call in READS:
        return "read"
    if call == "openat" and not creating:
        return "open"
    return "write"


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
_RESUMED = re.compile(rb"^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>(.*)")
# strace -y: a descriptor with the path it leads to, "3</tmp/x/Users>".
_FD_PATH = re.compile(rb"^(\d+)<(.*?)>")
_RESULT_PATH = re.compile(rb"=\s+\d+<(.*?)>\s*$")


def _inside(path, roots):
    return any(path == r or path.startswith(r + b"/") for r in roots)


def count_points(op, root, bindir, tracefile):
    """Runs the operation once under strace and returns its exit code, its
    output and {(syscall, class): sorted list of the n a point may fail}."""
    rc, out = _run(op, root, bindir, op.argv(root, bindir),
                   ["-y", "-o", tracefile, "-e", "trace=" + ",".join(TRACED)])
    roots = {os.fsencode(os.path.abspath(root)), os.fsencode(os.path.realpath(root))}
    per = collections.defaultdict(collections.Counter)
    points = collections.defaultdict(set)
    pending = {}  # pid -> (call, ordinal, args) of an openat that is not finished

    def note_open(call, n, args, tail):
        if b"O_CREAT" in args:
            points[(call, "write")].add(n)
            return
        m = _RESULT_PATH.search(tail)
        if m and _inside(m.group(1), roots):
            points[(call, "open")].add(n)

    with open(tracefile, "rb") as f:
        for line in f:
            line = line.rstrip(b"\n")
            m = _RESUMED.match(line)
            if m:
                started = pending.pop(m.group(1), None)
                if started and started[0] == m.group(2).decode():
                    note_open(started[0], started[1], started[2], m.group(3))
                continue
            m = _LINE.match(line)
            if not m:
                continue
            pid, call, args = m.group(1), m.group(2).decode(), m.group(3)
            if call not in TRACED:
                continue
            per[pid][call] += 1
            n = per[pid][call]
            if call == "openat":
                if args.endswith(b"<unfinished ...>"):
                    pending[pid] = (call, n, args)
                else:
                    note_open(call, n, args, args)
            elif call in READS:
                fd = _FD_PATH.match(args)
                if fd and _inside(fd.group(2), roots):
                    points[(call, "read")].add(n)
            else:
                points[(call, kind_of(call))].add(n)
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
        return 0, collections.Counter({("setup", "failed"): 1}), collections.Counter()
    reference = op.snapshot(scratch)
    if op.always_zero:
        # The tosser's next run is part of its work: the reference is what a
        # second run leaves, with nothing failed in either.
        _run(op, scratch, args.bin, op.rerun_argv(scratch, args.bin))
        reference = op.snapshot(scratch)

    tried = skipped = 0
    faults = collections.Counter()  # (class, kind) -> count
    known = collections.Counter()
    modes = [m for m in args.modes.split(",") if m]
    kinds = [k for k in args.kinds.split(",") if k]
    for call, kind in sorted(points):
        if kind not in kinds:
            continue
        if args.syscalls and call not in args.syscalls.split(","):
            continue
        error = error_for(call, kind)
        for n in spread(points[(call, kind)], args.max_points):
            for mode in modes:
                if args.sanitized and mode == "always" and call in ("write", "read"):
                    # Every write (or read) failing fails the sanitizer's
                    # own probes too, and it then ends the program before
                    # (and without) saying so: the release build judges these.
                    continue
                tried += 1
                when = f"{n}+" if mode == "always" else str(n)
                _fresh(pristine, scratch)
                inject = ["-o", "/dev/null", "-e", "trace=" + call,
                          "-e", f"inject={call}:error={error}:when={when}"]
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
                elif rc1 == 0 and not op.always_zero and kind == "sync":
                    found.append(("sync", "a flush failed and the run ended 0 with the reference state, "
                                  "as a run nothing disturbed"))
                elif rc1 != 0 and op.whole and state1 not in (pristine_state, reference):
                    found.append(("mixed", "a failed run left neither the old nor the new state:\n" +
                                  _diff(reference, state1)))
                if rc1 != 0 or op.always_zero or state1 != reference:
                    rc2, out2 = _run(op, scratch, args.bin, op.rerun_argv(scratch, args.bin))
                    state2 = op.snapshot(scratch)
                    if state2 != reference:
                        found.append(("next run", f"the next run (exit {rc2}) left:\n" +
                                      _diff(reference, state2)))
                for fault, text in found:
                    excused = _is_known(args, op.name, kind, fault)
                    (known if excused else faults)[(kind, fault)] += 1
                    print(f"{'KNOWN ' if excused else ''}FAULT {op.name} {call}:{error}:when={when} "
                          f"[{kind}/{fault}] (exit {rc1})\n{text}\n  output: "
                          f"{out1.decode(errors='replace')[-600:]}")
                if found and args.keep:
                    kept = scratch + f".{call}.{when}"
                    shutil.copytree(scratch, kept, symlinks=True)
                    print(f"  kept in {kept}")
    if skipped:
        print(f"{op.name}: {skipped} points failed a call of the sanitizer's own and were not judged")
    return tried - skipped, faults, known


def _is_known(args, name, kind, fault):
    """Faults of the new classes that --known lets pass: any fault a read or
    open point finds, and the "sync" fault of a sync point."""
    if kind in ("read", "open"):
        key = kind
    elif kind == "sync" and fault == "sync":
        key = "sync"
    else:
        return False
    return (key, name) in args.known or (key, "*") in args.known


def _parse_known(text):
    known = set()
    for item in filter(None, text.split(",")):
        key, sep, name = item.partition(":")
        if not sep or key not in ("read", "open", "sync") or not name:
            raise SystemExit(f"errinject: --known takes CLASS:OPERATION with CLASS read, open or sync, not {item!r}")
        known.add((key, name))
    return known


def _detail(counter):
    return ", ".join(f"{k}/{f} {v}" for (k, f), v in sorted(counter.items())) or "none"


def main(operations, description=None, argv=None):
    parser = argparse.ArgumentParser(description=description or __doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--max-points", type=int, default=0)
    parser.add_argument("--modes", default="once,always")
    parser.add_argument("--syscalls", default="")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--known", default="")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args(argv)
    args.bin = os.path.abspath(args.bin)
    args.known = _parse_known(args.known)
    for kind in filter(None, args.kinds.split(",")):
        if kind not in KINDS:
            parser.error(f"--kinds: {kind!r} is none of {', '.join(KINDS)}")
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
            tried, faults, known = run_operation(op, args, work)
            total = sum(faults.values())
            line = f"{op.name}: {tried} points tried, faults: {_detail(faults)}"
            if known:
                line += f"; known: {_detail(known)}"
            print(line, flush=True)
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
