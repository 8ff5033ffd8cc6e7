#!/usr/bin/env python3
"""Kills the file base tools at random moments and checks that the next run
leaves the base as a run without a kill leaves it.

A scratch BBS is made once (file areas with download directories, files and
file lists; the base built by fenlow) and kept as a pristine copy. For each
operation (fenlow's build, brell's MOVEAREA with the files, DELAREA with
DELETEFILES, ADDFILE and PRUNE, quorrin /P, /N and /D) one run without a
kill gives the reference (quorrin /N on a base with a record its indexes
do not know, so the new indexes differ from the old). Each trial then
puts the pristine BBS back, starts the operation and kills it with SIGKILL:
at a random step point (the FILEBASE_KILL_AT hook the tools carry) or after
a random delay, alternately; then runs the same operation again to its end
and compares:

  lost         records of the reference that are missing or changed (fields,
               description, directory);
  out of step  records the indexes do not find where they are, area
               listings or the name index holding more or fewer entries than
               there are live records, a base that does not open;
  left over    files in the download and upload directories that differ from
               the reference (temporary copies, files in the wrong place),
               or a "Files/New", "Files/Reindex", "File.New" or "File.Relink"
               left behind;
  mixed        (quorrin /N) the base as another program's open finds it
               right after the kill, before the next run: neither the base
               before nor the reference (some indexes old, some new).

  filebase_campaign.py --bin build/release/bin [--trials 30] [--areas 6]
                       [--files 40] [--seed N] [--only fenlow,quorrin,...]

The state of a base is read with fbcheck (built with the tests, in the same
folder). Exits 0 when every trial passed; prints the figures either way.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RUN_TIMEOUT = 300


def write_bbs(root, areas, files, relative=False):
    """The scratch BBS in root. The area list names the directories by
    their full paths, or with `relative` by paths relative to root (the
    tools run in root), so a copy of the BBS elsewhere works on its own."""
    os.makedirs(os.path.join(root, "System"))
    named = (lambda p: os.path.relpath(p, root)) if relative else (lambda p: p)  # noqa: E731
    os.makedirs(os.path.join(root, "Files"))
    os.makedirs(os.path.join(root, "IPC"))
    os.makedirs(os.path.join(root, "in"))
    text = []
    for a in range(1, areas + 1):
        dl, ul = os.path.join(root, "dl", str(a)), os.path.join(root, "ul", str(a))
        os.makedirs(dl)
        os.makedirs(ul)
        lines = []
        for f in range(files):
            name = f"A{a:02d}F{f:04d}.ZIP"
            with open(os.path.join(dl, name), "wb") as out:
                out.write(os.urandom(64 + (f * 37) % 300))
            lines.append(f"{name}  File {f} of area {a}, a description long enough to wrap "
                         f"across the seventy columns of a stored line")
        with open(os.path.join(dl, "Files.BBS"), "w", newline="") as out:
            out.write("\r\n".join(lines) + "\r\n")
        text.append(f"AREABEGIN\r\nNAME Area {a}\r\nNUMBER {a}\r\nDLPATH {named(dl)}\r\nULPATH {named(ul)}\r\n"
                    "AREAEND\r\n")
    # An empty area the moves go into.
    target = os.path.join(root, "dl", "target")
    os.makedirs(target)
    text.append(f"AREABEGIN\r\nNAME Target\r\nNUMBER 900\r\nDLPATH {named(target)}\r\nAREAEND\r\n")
    with open(os.path.join(root, "System", "File_Areas"), "w", newline="") as out:
        out.write("".join(text))
    with open(os.path.join(root, "in", "UPLOAD.ZIP"), "wb") as out:
        out.write(os.urandom(5000))
    with open(os.path.join(root, "in", "UPLOAD.DSC"), "w") as out:
        out.write("An upload\nwith two lines\n")


def operations(areas):
    return {
        "fenlow": ("fenlow", []),
        "brell-movearea": ("brell", ["MOVEAREA", f"1-900,2-{areas}", "MOVEFILESTODL"]),
        "brell-delarea": ("brell", ["DELAREA", "1,3", "DELETEFILES"]),
        "brell-addfile": ("brell", ["ADDFILE", "in/UPLOAD.ZIP", "900", "in/UPLOAD.DSC"]),
        "brell-prune": ("brell", ["DELFILE", "A02F0003.ZIP", "2", "PRUNE"]),
        "quorrin-prune": ("quorrin", ["/P"]),
        "quorrin-nuke": ("quorrin", ["/N"]),
        "quorrin-desc": ("quorrin", ["/D"]),
    }


def add_unindexed_record(root):
    """A copy of the first record under a new name and without a
    description, appended to File.Data behind the library's back: the
    indexes do not know it, so the re-indexer's new set differs from the
    old one in all three indexes."""
    data = os.path.join(root, "Files", "File.Data")
    with open(data, "rb") as f:
        rec = bytearray(f.read(RECORD_SIZE))
    rec[0:31] = b"UNINDEXED.ZIP".ljust(31, b"\0")
    rec[84:88] = bytes(4)  # the description offset
    with open(data, "ab") as f:
        f.write(rec)


RECORD_SIZE = 100
# What an operation needs in the base besides the scratch BBS.
PREPARE = {"quorrin-nuke": add_unindexed_record}
# Operations whose whole change another program's open must see whole or
# not at all right after a kill: the base as fbcheck (the library's open)
# finds it then is the base before or the reference, never a mix.
WHOLE_ON_OPEN = {"quorrin-nuke"}


def run(bindir, root, program, args, kill_at=None, kill_after=None):
    """Runs a tool; True when it was killed."""
    env = dict(os.environ, VIPC=os.path.join(root, "IPC"))
    env.pop("FILEBASE_KILL_AT", None)
    if kill_at is not None:
        env["FILEBASE_KILL_AT"] = str(kill_at)
    p = subprocess.Popen([os.path.join(bindir, program)] + args, cwd=root, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if kill_after is not None:
        try:
            p.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
    p.wait(timeout=RUN_TIMEOUT)
    return p.returncode == -signal.SIGKILL


def disk_state(root):
    out = []
    for top in ("dl", "ul", "in"):
        for d, _, names in os.walk(os.path.join(root, top)):
            for n in names:
                p = os.path.join(d, n)
                out.append(f"{os.path.relpath(p, root)} {os.path.getsize(p)}")
    files = os.path.join(root, "Files")
    for n in ("New", "Reindex", "File.New", "File.Relink"):
        if os.path.exists(os.path.join(files, n)):
            out.append(f"Files/{n}")
    return sorted(out)


def base_state(bindir, root):
    p = subprocess.run([os.path.join(bindir, "fbcheck"), "Files"], cwd=root, capture_output=True, text=True,
                       env=dict(os.environ, VIPC=os.path.join(root, "IPC")), timeout=RUN_TIMEOUT)
    return p.stdout.splitlines()


def compare(want_base, got_base, want_disk, got_disk):
    """(lost, out_of_step, left_over) of one trial."""
    records = lambda lines: [l for l in lines if "|" in l]  # noqa: E731
    rest = lambda lines: [l for l in lines if "|" not in l]  # noqa: E731
    lost = len(set(records(want_base)) - set(records(got_base)))
    out_of_step = 0
    for line in rest(got_base):
        if line.startswith("the base does not open"):
            out_of_step += 1
        elif line.startswith("not found through the indexes: "):
            out_of_step += int(line.rsplit(" ", 1)[1])
        elif " listed of " in line or line.startswith("name index: "):
            nums = [int(w) for w in line.replace(":", " ").split() if w.isdigit()]
            out_of_step += abs(nums[-2] - nums[-1])
    out_of_step += abs(len(records(got_base)) - len(records(want_base))) if lost == 0 else 0
    left_over = len(set(want_disk) ^ set(got_disk))
    return lost, out_of_step, left_over


def restore(pristine, root):
    shutil.rmtree(root)
    shutil.copytree(pristine, root, symlinks=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/release/bin")
    ap.add_argument("--trials", type=int, default=30)
    ap.add_argument("--areas", type=int, default=6)
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--only", default="")
    o = ap.parse_args()
    bindir = os.path.abspath(o.bin)
    seed = o.seed if o.seed is not None else int(time.time())
    rng = random.Random(seed)
    ops = operations(o.areas)
    if o.only:
        ops = {k: v for k, v in ops.items() if k in o.only.split(",")}
    print(f"seed {seed}, {o.trials} trials per operation, {o.areas} areas of {o.files} files")
    failed = False
    with tempfile.TemporaryDirectory(prefix="fbcampaign-") as tmp:
        root, pristine = os.path.join(tmp, "bbs"), os.path.join(tmp, "pristine")
        write_bbs(root, o.areas, o.files)
        if run(bindir, root, "fenlow", []) or base_state(bindir, root)[-1].startswith("the base"):
            print("the scratch base could not be built")
            return 1
        shutil.copytree(root, pristine, symlinks=True)
        print(f"{'operation':<16} {'kills':>6} {'lost':>6} {'out of step':>12} {'left over':>10} {'steps':>6}"
              f" {'mixed':>6}")
        for label, (program, args) in ops.items():
            prepare = PREPARE.get(label, lambda root: None)

            def restore_op():
                restore(pristine, root)
                prepare(root)
            restore_op()
            before_base = base_state(bindir, root)
            restore_op()
            t0 = time.monotonic()
            run(bindir, root, program, args)
            ref_time = time.monotonic() - t0
            want_base, want_disk = base_state(bindir, root), disk_state(root)
            # The step points one run passes: the first kill point it does
            # not reach.
            lo, hi = 1, 1
            while True:
                restore_op()
                if not run(bindir, root, program, args, kill_at=hi):
                    break
                lo, hi = hi, hi * 2
            while hi - lo > 1:
                mid = (lo + hi) // 2
                restore_op()
                if run(bindir, root, program, args, kill_at=mid):
                    lo = mid
                else:
                    hi = mid
            steps = lo
            kills = lost = out_of_step = left_over = mixed = 0
            for t in range(o.trials):
                restore_op()
                if t % 2 == 0:
                    killed = run(bindir, root, program, args, kill_at=rng.randint(1, steps))
                else:
                    killed = run(bindir, root, program, args, kill_after=rng.uniform(0, ref_time * 1.2))
                kills += killed
                if label in WHOLE_ON_OPEN:
                    between = base_state(bindir, root)
                    if between not in (before_base, want_base):
                        mixed += 1
                        failed = True
                        print(f"  {label} trial {t}: another program's open found a mix")
                        for line in sorted(set(want_base) ^ set(between))[:6]:
                            print("    " + ("-" if line in want_base else "+") + " " + line[:120])
                run(bindir, root, program, args)
                got_base, got_disk = base_state(bindir, root), disk_state(root)
                a, b, c = compare(want_base, got_base, want_disk, got_disk)
                lost, out_of_step, left_over = lost + a, out_of_step + b, left_over + c
                if a or b or c:
                    failed = True
                    print(f"  {label} trial {t}: lost {a}, out of step {b}, left over {c}")
                    for line in sorted(set(want_base) ^ set(got_base))[:6]:
                        print("    " + ("-" if line in want_base else "+") + " " + line[:120])
                    for line in sorted(set(want_disk) ^ set(got_disk))[:6]:
                        print("    " + ("-" if line in want_disk else "+") + " " + line)
            shown = mixed if label in WHOLE_ON_OPEN else "-"
            print(f"{label:<16} {kills:>6} {lost:>6} {out_of_step:>12} {left_over:>10} {steps:>6} {shown:>6}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
