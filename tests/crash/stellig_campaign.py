#!/usr/bin/env python3
"""Kills the user file packer at random moments of a pack and checks that
the next run finishes it: nothing lost, nothing out of step.

Each trial copies a scratch BBS (a user file with every seventh user deleted,
its index, three last-read files with one entry per user; every third trial
the user file ends in a record cut short), starts
`stellig /Q` (every other trial `/Q /K`), kills it with SIGKILL after a random
part of the time a whole pack takes, runs `stellig /Q` again to the end and
checks:

  - it ended with 0 and left no "Users.New", "User.New.Name.Index" or
    "Users.Journal";
  - "Users" holds exactly the kept users, in order (none lost, none twice);
  - every last-read file has the entries of the kept users at their new
    numbers (out of step otherwise);
  - a record cut short is kept in exactly one "Users.Cut" file, whole, and
    no temporary copy of it is left.

  stellig_campaign.py [--bin build/release/bin] [--trials 100] [--users 20000] [--seed N]

Exits 0 when every trial passed; prints the figures either way.
"""
import argparse
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

RECORD = 1266
AREAS = ("General", "Sysop", "Files")


def make_base(bindir, root, users, name_of=lambda i: b"Camp User %d" % i):
    """Users (every seventh deleted), its index (made by quellin) and a
    last-read file per area with one entry per user; the kept users'
    numbers."""
    os.makedirs(os.path.join(root, "Message_Bases"), exist_ok=True)
    kept = []
    with open(os.path.join(root, "Users"), "wb") as f:
        for i in range(users):
            rec = bytearray(RECORD)
            name = name_of(i)
            rec[0:len(name)] = name
            if i % 9 == 0:
                handle = b"Alias %d" % i
                rec[36:36 + len(handle)] = handle
            rec[626:630] = struct.pack("<I", 10)
            if i % 7 == 3:
                rec[643] = 0x04
            else:
                kept.append(i)
            f.write(rec)
    for n, area in enumerate(AREAS):
        with open(os.path.join(root, "Message_Bases", area + ".LMR"), "wb") as f:
            f.write(b"".join(struct.pack("<I", 1000 * (n + 1) + i) for i in range(users)))
    subprocess.run([os.path.join(bindir, "quellin")], cwd=root, env=env_for(root),
                   stdout=subprocess.DEVNULL, check=True)
    return kept


def env_for(root):
    return dict(os.environ, VIPC=os.path.join(root, "IPC"), VMSG=os.path.join(root, "Message_Bases"))


def stellig(bindir, root, args):
    return subprocess.Popen([os.path.join(bindir, "stellig")] + args, cwd=root, env=env_for(root),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


CUT = b"Cut Short" + bytes(700 - len(b"Cut Short"))


def check(root, kept, cut=None):
    """(lost users, last-read files out of step, problems)"""
    problems = [n for n in ("Users.New", "User.New.Name.Index", "Users.Journal")
                if os.path.exists(os.path.join(root, n))]
    names = sorted(os.listdir(root))
    if any(n.startswith(".Users.Cut.") for n in names):
        problems.append("a temporary copy of the cut record is left")
    kept_cut = [n for n in names if n.startswith("Users.Cut")]
    if cut is not None:
        if len(kept_cut) != 1:
            problems.append("the cut record is kept in %s" % (kept_cut or "no file"))
        elif open(os.path.join(root, kept_cut[0]), "rb").read() != cut:
            problems.append("%s does not hold the cut record" % kept_cut[0])
    elif kept_cut:
        problems.append("%s without a cut record" % kept_cut)
    with open(os.path.join(root, "Users"), "rb") as f:
        data = f.read()
    names = [data[o:o + 36].split(b"\0")[0] for o in range(0, len(data) - RECORD + 1, RECORD)]
    want = [b"Camp User %d" % i for i in kept]
    lost = len(set(want) - set(names))
    if names != want:
        problems.append("Users is not the kept users in order")
    out_of_step = 0
    for n, area in enumerate(AREAS):
        with open(os.path.join(root, "Message_Bases", area + ".LMR"), "rb") as f:
            raw = f.read()
        got = list(struct.unpack("<%dI" % (len(raw) // 4), raw))
        if got != [1000 * (n + 1) + i for i in kept]:
            out_of_step += 1
    return lost, out_of_step, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/release/bin")
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--users", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    bindir = os.path.abspath(a.bin)
    scratch = tempfile.mkdtemp(prefix="stellig-campaign-")
    try:
        master = os.path.join(scratch, "master")
        kept = make_base(bindir, master, a.users)
        cut_master = os.path.join(scratch, "cut-master")
        shutil.copytree(master, cut_master)
        with open(os.path.join(cut_master, "Users"), "ab") as f:
            f.write(CUT)
        # How long a whole pack takes, so the kills land all over it.
        timing = os.path.join(scratch, "timing")
        shutil.copytree(master, timing)
        start = time.monotonic()
        p = stellig(bindir, timing, ["/Q"])
        p.communicate(timeout=300)
        whole = time.monotonic() - start
        kills = lost = out_of_step = failed = 0
        for trial in range(a.trials):
            root = os.path.join(scratch, "t%d" % trial)
            cut = CUT if trial % 3 == 2 else None
            shutil.copytree(cut_master if cut else master, root)
            p = stellig(bindir, root, ["/Q", "/K"] if trial % 2 else ["/Q"])
            time.sleep(rng.uniform(0, whole * 1.1))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                kills += 1
            p.communicate(timeout=300)
            again = stellig(bindir, root, ["/Q"])
            out, _ = again.communicate(timeout=300)
            tl, to, problems = check(root, kept, cut)
            lost += tl
            out_of_step += to
            if again.returncode != 0 or tl or to or problems:
                failed += 1
                print("trial %d: exit %d, %d lost, %d out of step, %s\n%s" %
                      (trial, again.returncode, tl, to, problems, out.decode(errors="replace")[-400:]))
            shutil.rmtree(root)
        print("stellig campaign (seed %d): %d trials, %d kills, %d users lost, %d last-read files out of step, "
              "%d trials failed" % (seed, a.trials, kills, lost, out_of_step, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
