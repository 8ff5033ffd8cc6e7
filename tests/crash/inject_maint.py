#!/usr/bin/env python3
"""Fails the system calls of the user base tools (stellig, quellin), the
message base utility (vmsg), the SMTP mail import (gorvane) and the script
packer (trasko) one point at a time (errinject.py) and checks that none of
them reports a failure as a success and that the next run ends as a run
nothing disturbed.

  inject_maint.py --bin build/release/bin [--only stellig,vmsg-P,...]
                  [--max-points K] [--modes once,always] [--seed N]

The operations: stellig /Q and /Q /K over a user base with last-read files;
quellin; vmsg -P (with archive and compression, and with archive and
backups deleted), -R, -D (with archive), -T,
-T with backups deleted, -K, -U and -Z over a few boards with users to whom
mail is addressed; gorvane storing one mail from standard input; trasko
packing a script. See errinject.py for the options and what counts as a
fault.
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import errinject  # noqa: E402
import stellig_campaign  # noqa: E402
import vmsg_campaign  # noqa: E402

USERS = 300
BOARDS = 2
MESSAGES = 150


LMDB_MAGIC = 0xBEEFC0DE


def index_keys(data):
    """An index file (Kelvak's, over LMDB) as its keys and values: two
    indexes with the same entries may lie on different pages."""
    scratch = tempfile.mkdtemp(prefix="inject_maint.index.")
    try:
        path = os.path.join(scratch, "index")
        with open(path, "wb") as f:
            f.write(data)
        dump = subprocess.run(["mdb_dump", "-n", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if dump.returncode != 0:
            return ("unreadable index", dump.stdout)
        return ("index", dump.stdout.split(b"HEADER=END\n", 1)[-1])
    finally:
        shutil.rmtree(scratch)


def user_base_snapshot(root):
    """Every file of the BBS but the named objects; indexes by their
    entries, LMDB's lock companions by their names only (their bytes are
    the library's own)."""
    state = errinject.tree(root, skip=("IPC",))
    for name, data in list(state.items()):
        if name.endswith("-lock"):
            state[name] = "lock companion"
        elif isinstance(data, bytes) and len(data) >= 20 and struct.unpack_from("<I", data, 16)[0] == LMDB_MAGIC:
            state[name] = index_keys(data)
    return state


def env_for(root):
    return {"VIPC": os.path.join(root, "IPC"), "VMSG": os.path.join(root, "Message_Bases")}


def user_operations(args):
    def setup(root):
        stellig_campaign.make_base(args.bin, root, USERS)

    def stellig(*options):
        return lambda root, bindir: [os.path.join(bindir, "stellig")] + list(options)

    return [
        errinject.Operation("stellig", setup, stellig("/Q"), user_base_snapshot, env=env_for),
        errinject.Operation("stellig-K", setup, stellig("/Q", "/K"), user_base_snapshot, env=env_for),
        # Not `whole`: on a disk where every unlink fails the new index is in
        # place but the library's lock companion of the rebuilt file cannot
        # go (the run says so and fails; the next run removes it).
        errinject.Operation("quellin", setup, lambda root, bindir: [os.path.join(bindir, "quellin")],
                            user_base_snapshot, env=env_for),
    ]


# The people of the boards (vmsg_campaign's headers) as users, so the
# personal-mail pass at the end of every vmsg run has mail to index.
MAIL_USERS = [b"Rita Reader", b"Sam Sender", b"Junk Sender", b"Camp User 3", b"Camp User 4"]


def vmsg_setup(seed):
    def setup(root):
        rnd = random.Random(seed)
        vmsg_campaign.make_bbs(root, BOARDS, MESSAGES, rnd)
        # A received message marked keep would make every -R pack again
        # (its verify looks at the received mark alone), so a run that
        # finishes what a failed one left would put the backups a step on.
        for b in range(1, BOARDS + 1):
            path = os.path.join(root, "Message_Bases", "Board%d.Data" % b)
            with open(path, "r+b") as f:
                data = bytearray(f.read())
                size = vmsg_campaign.HEADER_SIZE
                for at in range(0, len(data) - size + 1, size):
                    attribute, status = struct.unpack_from("<HH", data, at + 283)
                    if attribute & vmsg_campaign.RECEIVED:
                        struct.pack_into("<H", data, at + 285, status & ~vmsg_campaign.KEEP)
                f.seek(0)
                f.write(data)
        stellig_campaign.make_base(os.environ["INJECT_BIN"], root, len(MAIL_USERS),
                                   name_of=lambda i: MAIL_USERS[i])
        # Old personal mail, to be replaced whole.
        folder = os.path.join(root, "Personal_Mail")
        os.makedirs(folder)
        for name in ("Rita Reader", "Gone User"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"old entry".ljust(64, b"\0"))
    return setup


def vmsg_operations(args):
    os.environ["INJECT_BIN"] = args.bin
    setup = vmsg_setup(args.seed)
    commands = {
        "vmsg-P": ["-P", "1", "2", "E", "C300"],
        "vmsg-PB": ["-P", "1", "2", "E", "B"],
        "vmsg-R": ["-R", "1", "2", "U"],
        "vmsg-D": ["-D", "1", "2", "40", "E"],
        "vmsg-T": ["-T", "1", "2", "60"],
        "vmsg-TB": ["-T", "1", "2", "90", "B", "C300"],
        "vmsg-K": ["-K", "1", "2", "FJunk Sender", "E"],
        "vmsg-U": ["-U", "1", "2"],
        "vmsg-Z": ["-Z"],
    }
    ops = []
    for name, words in commands.items():
        ops.append(errinject.Operation(
            name, setup, lambda root, bindir, words=words: [os.path.join(bindir, "vmsg")] + words,
            user_base_snapshot, env=env_for))
    return ops


MAIL = (b"From sender@example.org  Mon Dec 14 04:00:00 2026\n"
        b"Received: from mx.example.org\nFrom: Sender <sender@example.org>\nTo: rita@bbs.example\n"
        b"Subject: greetings\n\n" + b"".join(b"Line %d of a mail that takes a few writes.\n" % i
                                             for i in range(4000)))


def gorvane_setup(root):
    os.makedirs(os.path.join(root, "IMail"))
    os.makedirs(os.path.join(root, "IPC"))
    with open(os.path.join(root, "mail.in"), "wb") as f:
        f.write(MAIL)


_MAIL_NAME = re.compile(r"^IMail/VN[0-9a-f]+\.")


def gorvane_snapshot(root):
    """The mails stored, without the millisecond in their names."""
    state = {}
    for name, data in errinject.tree(root, skip=("IPC",)).items():
        state[_MAIL_NAME.sub("IMail/VN<ms>.", name)] = data
    return state


def gorvane_argv(root, bindir):
    gorvane = os.path.join(bindir, "gorvane")
    return ["sh", "-c", 'exec "$0" smtp rita < mail.in', gorvane]


def trasko_setup(root):
    rnd = random.Random(11)
    with open(os.path.join(root, "script.srx"), "wb") as f:
        f.write(b"".join(b"say 'line %d %d'\r\n" % (i, rnd.randrange(1 << 30)) for i in range(3000)))
    with open(os.path.join(root, "script.erx"), "wb") as f:
        f.write(b"an older packed script")


def other_operations(args):
    return [
        errinject.Operation("gorvane", gorvane_setup, gorvane_argv, gorvane_snapshot,
                            env=lambda root: {"VANTRI": root, "VIPC": os.path.join(root, "IPC")}),
        errinject.Operation("trasko", trasko_setup, lambda root, bindir: [os.path.join(bindir, "trasko"), "script"],
                            lambda root: errinject.tree(root), whole=True),
    ]


def operations(args):
    return user_operations(args) + vmsg_operations(args) + other_operations(args)


if __name__ == "__main__":
    sys.exit(errinject.main(operations, __doc__))
