#!/usr/bin/env python3
"""Fails the system calls of the file base tools one at a time (errinject.py)
and checks that a failed run says so, and that the next run leaves the base
as a run that nothing disturbed.

The operations: every command of brell (DELAREA with DELETEFILES, MOVEAREA
with the files, MOVEAFILE, TOUCHFILE, ADDFILE, ADDAFILE, DELFILE,
DELFILESBYDAYS DEL, PRUNE), fenlow's build and quorrin /N, /D and /P, each
on a copy of one scratch BBS (filebase_campaign.py's builder: file areas
with files and file lists, the base built by fenlow, a few records deleted
so the prune has work; for /N a record the indexes do not know). The state compared is what fbcheck reads from the
base (every live record, and how the indexes agree with them), the files of
the download and upload directories, what is left in "Files" of a build or
a swap, and whether brell's journal still holds a step.

  inject_filebase.py --bin build/release/bin [--areas 3] [--files 12]
                     [--max-points K] [--only brell-movearea,fenlow,...]
                     [--modes once,always]

fbcheck is built with the tests, in the same folder as the tools.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import errinject  # noqa: E402
import filebase_campaign as fc  # noqa: E402

OLD = 400 * 86400  # seconds: the age of the files DELFILESBYDAYS takes


def make_setup(areas, files):
    made = []  # the first BBS made: the others are copies of it

    def setup(root):
        if made:
            shutil.rmtree(root)
            shutil.copytree(made[0], root, symlinks=True)
            return
        build(root)
        made.append(root)

    def build(root):
        fc.write_bbs(root, areas, files, relative=True)
        # A third of area 2's files are old.
        for name in sorted(os.listdir(os.path.join(root, "dl", "2")))[::3]:
            path = os.path.join(root, "dl", "2", name)
            st = os.stat(path)
            os.utime(path, (st.st_atime - OLD, st.st_mtime - OLD))
        # A file ADDAFILE adds where it lies, and the answers it is given.
        with open(os.path.join(root, "ul", "1", "EXTRA.ZIP"), "wb") as out:
            out.write(b"x" * 777)
        with open(os.path.join(root, "in", "answers.txt"), "w") as out:
            out.write("EXTRA.ZIP\n1\nAn extra file\nwith a second line\n\n\n")
        bindir = setup.bindir
        if fc.run(bindir, root, "fenlow", []):
            raise RuntimeError("fenlow was killed while the scratch base was made")
        # Blank records for the prune, a deleted area's records among them.
        fc.run(bindir, root, "brell", ["DELFILE", "A01F0002.ZIP", "1"])
        fc.run(bindir, root, "brell", ["DELAREA", str(areas)])
        if fc.base_state(bindir, root)[-1].startswith("the base"):
            raise RuntimeError("the scratch base could not be built")
    return setup


def snapshot_for(bindir):
    def snapshot(root):
        journal = os.path.join(root, "Files", "Brell.Journal")
        pending = os.path.exists(journal) and os.path.getsize(journal) > 0
        # The base as every program sees it: fbcheck's open first finishes
        # what the library finishes for any program (a swap of a new base
        # that is marked ready, a re-link, the entries of records a run
        # left noted in File.Journal).
        base = fc.base_state(bindir, root)
        # A "Files/New" without its ready marker is a build that never got
        # anywhere (or whose folder could not be removed): the next build
        # or prune empties it, no open of the base looks at it.
        ready = os.path.exists(os.path.join(root, "Files", "New", "Swap.Ready"))
        # So is a "Files/Reindex" without its mark: only the re-indexer
        # clears it, and no open of the base looks at it.
        reindex_ready = os.path.exists(os.path.join(root, "Files", "Reindex", "Ready"))
        disk = [d for d in fc.disk_state(root)
                if (d != "Files/New" or ready) and (d != "Files/Reindex" or reindex_ready)]
        return {"base": base, "disk": disk, "journal": "a step left" if pending else "empty"}
    return snapshot


def operations(args):
    areas, files = args.areas, args.files
    setup = make_setup(areas, files)
    setup.bindir = args.bin
    commands = {
        "brell-delarea": ["DELAREA", "1,2", "DELETEFILES"],
        "brell-movearea": ["MOVEAREA", f"1-900,2-{areas}", "MOVEFILESTODL"],
        # Files of area 1 (the last area's records are deleted by the
        # setup, and a file that is not found refuses the command).
        "brell-moveafile": ["MOVEAFILE", "A01F0001.ZIP", "1", "900", "MOVEFILESTODL"],
        "brell-touchfile": ["TOUCHFILE", "A01F0000.ZIP", "1", "TOUCHDATE", "120-1-15"],
        "brell-addfile": ["ADDFILE", "in/UPLOAD.ZIP", "900", "in/UPLOAD.DSC"],
        "brell-delfile": ["DELFILE", "A01F0001.ZIP", "1"],
        "brell-delfilesbydays": ["DELFILESBYDAYS", "DEL", "30", "2"],
        "brell-prune": ["PRUNE"],
    }
    ops = []
    snapshot = snapshot_for(args.bin)
    env = lambda root: {"VIPC": os.path.join(root, "IPC")}  # noqa: E731
    for name, words in commands.items():
        ops.append(errinject.Operation(
            name, setup, lambda root, bindir, w=words: [os.path.join(bindir, "brell")] + w,
            snapshot, env=env))
    # ADDAFILE asks on standard input.
    ops.append(errinject.Operation(
        "brell-addafile", setup,
        lambda root, bindir: ["sh", "-c", f'exec "{os.path.join(bindir, "brell")}" ADDAFILE < in/answers.txt'],
        snapshot, env=env))
    # The builder and the re-indexer make a whole new base or new files
    # beside the old: a failed run leaves the old state.
    ops.append(errinject.Operation(
        "fenlow", setup, lambda root, bindir: [os.path.join(bindir, "fenlow")], snapshot, env=env, whole=True))
    # /N on a base with a record its indexes do not know: the new set
    # differs from the old one in every index, so the state after a failed
    # run (read through the library's open, as any program finds it) shows
    # a set of some old and some new indexes.
    def unindexed_setup(root):
        setup(root)
        fc.add_unindexed_record(root)
    for letter in ("N", "D", "P"):
        ops.append(errinject.Operation(
            f"quorrin-{letter}", unindexed_setup if letter == "N" else setup,
            lambda root, bindir, l=letter: [os.path.join(bindir, "quorrin"), f"/{l}"],
            snapshot, env=env, whole=True))
    return ops


if __name__ == "__main__":
    # The size of the scratch BBS, taken before errinject reads the rest.
    import argparse
    pre = argparse.ArgumentParser(add_help=False)
    pre.add_argument("--areas", type=int, default=3)
    pre.add_argument("--files", type=int, default=12)
    known, rest = pre.parse_known_args()

    def ops(args):
        args.areas, args.files = known.areas, known.files
        return operations(args)
    sys.exit(errinject.main(ops, __doc__, rest))
