#!/usr/bin/env python3
"""Fails the system calls of a program that rewrites a base, one point at a
time, and checks that it never reports a failure as a success and that its
next run ends as a run that nothing disturbed.

A campaign module describes its operations (`Operation`) and calls `main`.
For each operation the runner:

  1. builds the pristine state once (`setup`) and keeps a copy;
  2. runs the operation on a copy under strace, counting the calls a point
     may fail per system call and per process or thread; the state this
     uninterrupted run leaves is the reference. The calls come in kinds
     (`--kinds`), each failed with its own error:
       write   write, pwrite64, pwritev, writev, ftruncate, fallocate and
               openat with O_CREAT (ENOSPC), link and linkat (EIO);
       rename  rename, renameat, renameat2 (EIO);
       unlink  unlink, unlinkat (EIO);
       sync    fsync, fdatasync, syncfs, msync (EIO);
       read    read and pread64 of a file inside the scratch folder (EIO);
       open    openat of a file or folder inside the scratch folder that
               the counting run opened: without O_CREAT by default, every
               such openat with `creating_opens` (EIO, and with
               --open-errors EACCES and EMFILE too, each a point of its own);
       list    getdents64 of a folder inside the scratch folder (EIO);
       stat    newfstatat, statx and fstat of a path inside the scratch
               folder, there or not (EIO);
  3. for each point (system call, n, error) and each mode, on a fresh copy,
     fails that call: "once" fails only the n-th call, "always" the n-th
     and every later one (a disk that stays full, or that cannot be read
     any more). Then it checks the run, and (when it failed, changed
     something or the program ends 0 by design) runs it again once without
     a fault:

       success    the run exited 0 (for a program whose exit is not always 0
                  by design) but left a state other than the reference;
       sync       (sync points) the run exited 0 and left the reference: a
                  flush that failed ended as a run nothing disturbed, though
                  what it flushed may not be on disk; for a program that
                  ends 0 by design, with --strict-sync, the run after the
                  failed flush left what one undisturbed run leaves (often
                  by design: a later flush of the run wrote the same again);
       crash      the run ended on a signal;
       spin       the run did not end within the time limit (--run-limit;
                  by default 15 times the counting run, at least 30 s);
       mixed      (only for operations marked `whole`) the run failed and
                  left neither the pristine state nor the reference;
       next run   the operation run again without a fault (`rerun_argv`,
                  by default the same command) leaves a state other than
                  the reference.
     An operation whose snapshot is a list of items (messages, entries,
     packet members, files under temporary names, each a string) has the
     next run judged item by item against the reference instead:
       lost       an item of the reference is missing;
       twice      an item is there more often than in the reference;
       stranded   an item the reference does not have at all (a file left
                  under a temporary name, mail in a place it does not
                  belong, a packet left in the inbound);
       damaged    an item starting with "problem" (a base or packet whose
                  files disagree).

strace counts per system call and per process: "n" is the n-th call of that
system call in each process or thread of the run (children included), so a
point fails the n-th call in every one of them that gets so far. An openat,
read, getdents64 or stat point is the ordinal of its call among all calls of
that system call in its process (the loader's included), since strace counts
them all; only the calls on the scratch folder are points.

Options every campaign takes:
  --bin DIR           the programs' folder (build/release/bin)
  --only a,b          run only these operations
  --kinds write,rename,unlink,sync,read,open,list,stat
                      the kinds of calls failed (the campaign's default)
  --open-errors EIO,EACCES,EMFILE
                      the errors an open point fails with
  --max-points K      at most K points per system call, kind and operation
                      (every call where there are no more, spread evenly
                      otherwise, first and last included; 0: all)
  --modes once,always which modes to run
  --syscalls a,b      fail only these system calls
  --jobs N            points run side by side (each in a folder of its own)
  --run-limit S       seconds a run may take before it counts as a spin
  --strict-sync       the "sync" check for programs that end 0 by design
  --known KIND[/FAULT]:OP,..
                      faults of points of that kind in operation OP (only
                      that fault with /FAULT; "*" for every operation) are
                      printed as KNOWN and do not fail the campaign: for
                      faults another change fixes
  --seed N            the seed for the campaign's own random input
  --keep              keep the scratch folders of failed points

Prints one line per fault, one line per operation (points tried, faults by
kind and category), a table per operation, kind, error and mode (points and
the points with each category of fault), and a closing "N passed, N failed"
line; exits 0 only when no point found a fault that is not known.
"""
import argparse
import collections
import concurrent.futures
import difflib
import os
import pprint
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

KIND_CALLS = {
    "write": ["write", "pwrite64", "pwritev", "writev", "link", "linkat", "ftruncate", "fallocate", "openat"],
    "rename": ["rename", "renameat", "renameat2"],
    "unlink": ["unlink", "unlinkat"],
    "sync": ["fsync", "fdatasync", "syncfs", "msync"],
    "read": ["read", "pread64"],
    "open": ["openat"],
    "list": ["getdents64"],
    "stat": ["newfstatat", "statx", "fstat"],
}
KINDS = tuple(KIND_CALLS)
# The kinds of the first campaigns (what "write" used to hold is split into
# write, rename and unlink).
CLASSIC_KINDS = "write,rename,unlink,sync,read,open"
TRACED = sorted({c for calls in KIND_CALLS.values() for c in calls})
OPEN_ERRORS = ("EIO", "EACCES", "EMFILE")
CATEGORIES = ("lost", "twice", "stranded", "damaged", "spin", "crash", "sync", "success", "mixed", "next run")


# What a sanitizer prints when a call of its own failed under it.
SANITIZER_OWN = (b"SanitizerTool: CHECK failed", b"Sanitizer has encountered a fatal error")


def errors_for(call, kind, open_errors=("EIO",)):
    if kind == "open":
        return list(open_errors)
    if kind == "write" and call not in ("link", "linkat"):
        return ["ENOSPC"]
    return ["EIO"]


class Operation:
    """One operation of a campaign.

    setup(root)            builds the pristine state in the empty folder root
    argv(root, bin)        the command line, a list of strings
    snapshot(root)         the state as a comparable value (dicts, lists,
                           strings): equal values are equal states; leave
                           out what legitimately differs between runs (log
                           lines, times). A list of strings is judged item
                           by item (lost, twice, stranded, damaged)
    env(root)              extra environment variables (e.g. VIPC)
    cwd(root)              the folder to run in (default root)
    always_zero            the program ends 0 by design (the tosser): a zero
                           exit proves nothing and the next run is always made
    whole                  a failed run must leave the pristine state or the
                           reference, nothing between
    rerun_argv(root, bin)  the next run (default: argv again)
    timeout                seconds one run may take at most (--run-limit
                           and the counting run's time bound it further)
    creating_opens         open points take the creating opens too
    """

    def __init__(self, name, setup, argv, snapshot, *, env=None, cwd=None,
                 always_zero=False, whole=False, rerun_argv=None, timeout=300, creating_opens=False):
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
        self.creating_opens = creating_opens


def _environment(op, root):
    env = dict(os.environ)
    env.update(op.env(root))
    # LeakSanitizer cannot work under ptrace and ends the program with an
    # error of its own: a sanitizer build is checked here without it.
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)
    return env


def _run(op, root, argv, strace=None, limit=None):
    """(exit code or None when the run passed its limit, output)."""
    cmd = list(argv)
    if strace:
        cmd = ["strace", "-f", "-qq"] + strace + ["--"] + cmd
    proc = subprocess.Popen(cmd, cwd=op.cwd(root), env=_environment(op, root), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=limit or op.timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, _ = proc.communicate()
        return None, out + b"\n(killed: past the time limit)"
    return proc.returncode, out


_LINE = re.compile(rb"^(\d+)\s+([a-z0-9_]+)\((.*)")
_RESUMED = re.compile(rb"^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>(.*)")
# strace -y: a descriptor with the path it leads to, "3</tmp/x/Users>".
_FD_PATH = re.compile(rb"^(\d+|AT_FDCWD)<(.*?)>")
_RESULT_PATH = re.compile(rb"=\s+\d+<(.*?)>\s*$")
_STAT_ARGS = re.compile(rb'^(\d+|AT_FDCWD)(?:<(.*?)>)?,\s+"((?:[^"\\]|\\.)*)"')


def _inside(path, roots):
    return any(path == r or path.startswith(r + b"/") for r in roots)


def _stat_path(args):
    """The path a newfstatat, statx or fstat call looks at, or None."""
    m = _STAT_ARGS.match(args)
    if not m:
        m = _FD_PATH.match(args)
        return m.group(2) if m else None
    base, path = m.group(2) or b"", m.group(3)
    if path.startswith(b"/"):
        return path
    if not path:
        return base
    return base + b"/" + path if base else None


def count_points(op, root, bindir, tracefile):
    """Runs the operation once under strace and returns its exit code, its
    output, the seconds it took and {(syscall, kind): sorted list of the n a
    point may fail}."""
    start = time.monotonic()
    rc, out = _run(op, root, op.argv(root, bindir),
                   ["-y", "-o", tracefile, "-e", "trace=" + ",".join(TRACED)])
    seconds = time.monotonic() - start
    roots = {os.fsencode(os.path.abspath(root)), os.fsencode(os.path.realpath(root))}
    per = collections.defaultdict(collections.Counter)
    points = collections.defaultdict(set)
    pending = {}  # pid -> (call, ordinal, args) of a call that is not finished

    def finish(call, n, args, tail):
        if call == "openat":
            m = _RESULT_PATH.search(tail)
            inside = bool(m and _inside(m.group(1), roots))
            creating = b"O_CREAT" in args
            if creating:
                points[(call, "write")].add(n)
            if inside and (not creating or op.creating_opens):
                points[(call, "open")].add(n)

    with open(tracefile, "rb") as f:
        for line in f:
            line = line.rstrip(b"\n")
            m = _RESUMED.match(line)
            if m:
                started = pending.pop(m.group(1), None)
                if started and started[0] == m.group(2).decode():
                    finish(started[0], started[1], started[2], m.group(3))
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
                    finish(call, n, args, args)
            elif call in KIND_CALLS["read"] or call in KIND_CALLS["list"]:
                fd = _FD_PATH.match(args)
                if fd and _inside(fd.group(2), roots):
                    points[(call, "read" if call in KIND_CALLS["read"] else "list")].add(n)
            elif call in KIND_CALLS["stat"]:
                path = _stat_path(args)
                if path is not None and _inside(os.path.normpath(path), roots):
                    points[(call, "stat")].add(n)
            else:
                kind = next(k for k in ("write", "rename", "unlink", "sync") if call in KIND_CALLS[k])
                points[(call, kind)].add(n)
    return rc, out, seconds, {k: sorted(v) for k, v in points.items()}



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


def judge_items(reference, state):
    """[(category, text)] of a state of items against the reference."""
    want, got = collections.Counter(reference), collections.Counter(state)
    lost = sorted((want - got).elements())
    surplus = got - want
    damaged = sorted(i for i in surplus.elements() if i.startswith("problem"))
    twice = sorted(i for i in surplus.elements() if i in want and not i.startswith("problem"))
    stranded = sorted(i for i in surplus.elements() if i not in want and not i.startswith("problem"))
    found = []
    for category, items in (("lost", lost), ("twice", twice), ("stranded", stranded), ("damaged", damaged)):
        if items:
            shown = "\n    ".join(items[:12]) + ("\n    ..." if len(items) > 12 else "")
            found.append((category, f"{len(items)} {category}:\n    {shown}"))
    return found


def _judge_next(reference, state, rc2):
    if isinstance(reference, list) and isinstance(state, list):
        return [(c, f"after the next run (exit {rc2}): {t}") for c, t in judge_items(reference, state)]
    if state != reference:
        return [("next run", f"the next run (exit {rc2}) left:\n" + _diff(reference, state))]
    return []


class _Context:
    """What the points of one operation share."""

    def __init__(self, op, args, pristine, pristine_state, reference, reference_one, limit, slots):
        self.op, self.args, self.pristine = op, args, pristine
        self.pristine_state, self.reference, self.reference_one = pristine_state, reference, reference_one
        self.limit = limit
        self.slots = slots


def _try_point(ctx, call, kind, n, error, mode):
    """Runs one point; (skipped, [(category, text)], exit, output)."""
    op, args = ctx.op, ctx.args
    scratch = ctx.slots.get()
    try:
        when = f"{n}+" if mode == "always" else str(n)
        _fresh(ctx.pristine, scratch)
        inject = ["-o", "/dev/null", "-e", "trace=" + call, "-e", f"inject={call}:error={error}:when={when}"]
        rc1, out1 = _run(op, scratch, op.argv(scratch, args.bin), inject, ctx.limit)
        if any(mark in out1 for mark in SANITIZER_OWN):
            # The call failed was the sanitizer's own (a build with
            # AddressSanitizer writes through a pipe of its own at start):
            # nothing of the program's to judge.
            return True, [], rc1, out1
        state1 = op.snapshot(scratch)
        found = []
        if rc1 is None:
            found.append(("spin", f"the run did not end within {ctx.limit:.0f} s"))
        elif rc1 < 0:
            found.append(("crash", f"ended on signal {-rc1}"))
        elif rc1 == 0 and not op.always_zero and state1 != ctx.reference:
            found.append(("success", "exit 0 with a state other than the reference:\n" +
                          _diff(ctx.reference, state1)))
        elif rc1 == 0 and kind == "sync" and not op.always_zero:
            found.append(("sync", "a flush failed and the run ended 0 with the reference state, "
                          "as a run nothing disturbed"))
        elif rc1 == 0 and kind == "sync" and op.always_zero and args.strict_sync and state1 == ctx.reference_one:
            found.append(("sync", "a flush failed and the run ended 0 leaving what one undisturbed run "
                          "leaves: nothing was kept for the next run"))
        elif rc1 != 0 and op.whole and state1 not in (ctx.pristine_state, ctx.reference):
            found.append(("mixed", "a failed run left neither the old nor the new state:\n" +
                          _diff(ctx.reference, state1)))
        if rc1 != 0 or op.always_zero or state1 != ctx.reference:
            rc2, out2 = _run(op, scratch, op.rerun_argv(scratch, args.bin), None, ctx.limit)
            if rc2 is None:
                found.append(("spin", f"the next run did not end within {ctx.limit:.0f} s"))
            elif rc2 < 0:
                found.append(("crash", f"the next run ended on signal {-rc2}"))
            found += _judge_next(ctx.reference, op.snapshot(scratch), rc2)
        if found and args.keep:
            kept = scratch + f".{call}.{error}.{when}"
            if os.path.exists(kept):
                shutil.rmtree(kept)
            shutil.copytree(scratch, kept, symlinks=True)
            found.append(("kept", f"kept in {kept}"))
        return False, found, rc1, out1
    finally:
        ctx.slots.put(scratch)


def run_operation(op, args, work, table):
    pristine = os.path.join(work, op.name + ".pristine")
    os.makedirs(pristine)
    op.setup(pristine)
    pristine_state = op.snapshot(pristine)
    # Every scratch folder's path is as long as every other's.
    slot_names = [os.path.join(work, f"{op.name}.{i:02d}") for i in range(max(1, args.jobs))]
    scratch = slot_names[0]

    _fresh(pristine, scratch)
    rc, out, seconds, points = count_points(op, scratch, args.bin, os.path.join(work, op.name + ".trace"))
    if rc is None or (rc != 0 and not op.always_zero):
        print(f"{op.name}: the uninterrupted run failed (exit {rc}):\n{out.decode(errors='replace')}")
        return 0, collections.Counter({("setup", "failed"): 1}), collections.Counter()
    reference = reference_one = op.snapshot(scratch)
    if op.always_zero:
        # The tosser's next run is part of its work: the reference is what a
        # second run leaves, with nothing failed in either.
        _run(op, scratch, op.rerun_argv(scratch, args.bin))
        reference = op.snapshot(scratch)
    limit = min(op.timeout, args.run_limit or max(30.0, 15 * seconds))

    slots = queue.Queue()
    for s in slot_names:
        slots.put(s)
    ctx = _Context(op, args, pristine, pristine_state, reference, reference_one, limit, slots)
    modes = [m for m in args.modes.split(",") if m]
    kinds = [k for k in args.kinds.split(",") if k]
    wanted_calls = set(filter(None, args.syscalls.split(",")))
    tasks = []
    for call, kind in sorted(points):
        if kind not in kinds or (wanted_calls and call not in wanted_calls):
            continue
        for n in spread(points[(call, kind)], args.max_points):
            for error in errors_for(call, kind, args.open_errors):
                for mode in modes:
                    if args.sanitized and mode == "always" and call in ("write", "read"):
                        # Every write (or read) failing fails the sanitizer's
                        # own probes too, and it then ends the program before
                        # (and without) saying so: the release build judges these.
                        continue
                    tasks.append((call, kind, n, error, mode))

    tried = skipped = 0
    faults = collections.Counter()  # (kind, category) -> points
    known = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {pool.submit(_try_point, ctx, *t): t for t in tasks}
        for future in concurrent.futures.as_completed(futures):
            call, kind, n, error, mode = futures[future]
            was_skipped, found, rc1, out1 = future.result()
            if was_skipped:
                skipped += 1
                continue
            tried += 1
            row = table.setdefault((op.name, kind, error, mode), collections.Counter())
            row["points"] += 1
            when = f"{n}+" if mode == "always" else str(n)
            kept = [t for c, t in found if c == "kept"]
            categories = {}
            for category, text in found:
                if category != "kept":
                    categories.setdefault(category, []).append(text)
            for category, texts in sorted(categories.items()):
                excused = _is_known(args, op.name, kind, category)
                (known if excused else faults)[(kind, category)] += 1
                row[("known " if excused else "") + category] += 1
                print(f"{'KNOWN ' if excused else ''}FAULT {op.name} {call}:{error}:when={when} "
                      f"[{kind}/{category}] (exit {rc1})\n" + "\n".join(texts) +
                      f"\n  output: {out1.decode(errors='replace')[-600:]}", flush=True)
            for text in kept:
                print("  " + text)
    if skipped:
        print(f"{op.name}: {skipped} points failed a call of the sanitizer's own and were not judged")
    return tried, faults, known


def _is_known(args, name, kind, category):
    return any((k, f, o) in args.known for k in (kind, "*") for f in (category, None) for o in (name, "*"))


def _parse_known(text):
    known = set()
    for item in filter(None, text.split(",")):
        key, sep, name = item.partition(":")
        kind, _, category = key.partition("/")
        if not sep or not name or (kind not in KINDS and kind != "*") or \
                (category and category not in CATEGORIES):
            raise SystemExit(f"errinject: --known takes KIND[/FAULT]:OPERATION with KIND one of "
                             f"{', '.join(KINDS)} and FAULT one of {', '.join(CATEGORIES)}, not {item!r}")
        known.add((kind, category or None, name))
    return known


def _detail(counter):
    return ", ".join(f"{k}/{f} {v}" for (k, f), v in sorted(counter.items())) or "none"


def print_table(table):
    """Points and faulty points per operation, kind, error and mode."""
    columns = [c for c in CATEGORIES if any(row.get(c) or row.get("known " + c) for row in table.values())]
    head = ["operation", "kind", "error", "mode", "points"] + list(columns)
    rows = []
    for (name, kind, error, mode), row in sorted(table.items()):
        cells = [name, kind, error, mode, str(row["points"])]
        for c in columns:
            n, k = row.get(c, 0), row.get("known " + c, 0)
            cells.append(str(n) + (f" (+{k} known)" if k else ""))
        rows.append(cells)
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


def main(operations, description=None, argv=None, default_kinds=CLASSIC_KINDS, default_open_errors="EIO",
         default_jobs=1):
    parser = argparse.ArgumentParser(description=description or __doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--max-points", type=int, default=0)
    parser.add_argument("--modes", default="once,always")
    parser.add_argument("--syscalls", default="")
    parser.add_argument("--kinds", default=default_kinds)
    parser.add_argument("--open-errors", default=default_open_errors)
    parser.add_argument("--jobs", type=int, default=default_jobs)
    parser.add_argument("--run-limit", type=float, default=0)
    parser.add_argument("--strict-sync", action="store_true")
    parser.add_argument("--known", default="")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args(argv)
    args.bin = os.path.abspath(args.bin)
    args.known = _parse_known(args.known)
    for kind in filter(None, args.kinds.split(",")):
        if kind not in KINDS:
            parser.error(f"--kinds: {kind!r} is none of {', '.join(KINDS)}")
    args.open_errors = [e for e in args.open_errors.split(",") if e]
    for error in args.open_errors:
        if error not in OPEN_ERRORS:
            parser.error(f"--open-errors: {error!r} is none of {', '.join(OPEN_ERRORS)}")
    for mode in filter(None, args.modes.split(",")):
        if mode not in ("once", "always"):
            parser.error(f"--modes: {mode!r} is neither once nor always")
    cache = os.path.join(args.bin, "..", "CMakeCache.txt")
    args.sanitized = os.path.exists(cache) and "VANTRI_SANITIZE:BOOL=ON" in open(cache).read()
    if shutil.which("strace") is None:
        print("errinject: strace is not installed (scripts/deps.sh installs it)")
        return 2
    ops = operations(args) if callable(operations) else operations
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {op.name for op in ops}
        if unknown:
            parser.error(f"--only: no operation {', '.join(sorted(unknown))}")
        ops = [op for op in ops if op.name in wanted]
    passed = failed = 0
    table = {}
    work = tempfile.mkdtemp(prefix="errinject.")
    started = time.monotonic()
    try:
        for op in ops:
            began = time.monotonic()
            tried, faults, known = run_operation(op, args, work, table)
            total = sum(faults.values())
            line = f"{op.name}: {tried} points tried, faults: {_detail(faults)}"
            if known:
                line += f"; known: {_detail(known)}"
            print(line + f" ({time.monotonic() - began:.0f} s)", flush=True)
            if total:
                failed += 1
            else:
                passed += 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if table:
        print_table(table)
    print(f"{passed} passed, {failed} failed ({time.monotonic() - started:.0f} s)")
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
