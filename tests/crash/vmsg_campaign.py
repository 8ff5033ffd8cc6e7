#!/usr/bin/env python3
"""Kills vmsg at random moments of a maintenance run and checks that the next
run leaves the message bases as an uninterrupted run does.

Each trial builds a fresh scratch BBS with a few boards (messages with
deleted, received, old and junk ones among them, and a last-read file per
board), picks a command (-P, -R, -D, -T or -K, with or without the options X, B,
V, E and C),
runs it once to the end in a copy to get the reference, and then, in the
scratch BBS, starts it and kills it with SIGKILL: at a random moment of the
run, or at a random one of its kill points (VMSG_KILL_AT). While it lies
killed, every board that has headers must have the texts that go with them
(a header is never seen beside another base's texts). Then the same command
runs again to its end, and every board must be byte for byte the
reference's: headers, texts, index, last-read file and archive.

  vmsg_campaign.py [--bin build/release/bin] [--trials 100] [--boards 3]
                   [--messages 2000] [--seed N]

Prints the figures (kills, lost messages, boards out of step) and exits 0
when every trial passed.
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

HEADER_SIZE = 295
DELETED, KEEP, COMPRESSED = 0x0001, 0x0080, 0x0200
RECEIVED = 0x0004
RUN_TIMEOUT = 300


def header(frm, to, subject, offset, length, status, attribute, age_days):
    h = bytearray(HEADER_SIZE)
    h[4:4 + len(frm)] = frm
    h[64:64 + len(to)] = to
    h[124:124 + len(subject)] = subject
    h[194:213] = b"01 Jun 26  12:00:00"
    day = time.localtime(time.time() - age_days * 86400)
    h[229], h[230], h[231] = day.tm_year - 1989, day.tm_mon, day.tm_mday
    struct.pack_into("<II", h, 245, length, offset)
    struct.pack_into("<HH", h, 283, attribute, status)
    return bytes(h)


def body(subject, rnd):
    return b"Body of " + subject + b"\r" + b"".join(
        b"line %d of %s\r" % (i, subject) for i in range(rnd.randint(1, 12)))


def make_board(folder, name, count, rnd):
    data, text = bytearray(), bytearray()
    for i in range(count):
        subject = b"%s-%d" % (name.encode(), i + 1)
        t = body(subject, rnd) + b"\0"
        status = 0x0100
        r = rnd.random()
        if r < 0.15:
            status |= DELETED
        elif r < 0.18:
            status |= KEEP
        attribute = RECEIVED if rnd.random() < 0.2 else 0
        frm = b"Junk Sender" if rnd.random() < 0.1 else b"Sam Sender"
        data += header(frm, b"Rita Reader", subject, len(text), len(t), status, attribute, rnd.randint(0, 90))
        text += t + b"\0"
    with open(os.path.join(folder, name + ".Data"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, name + ".Text"), "wb") as f:
        f.write(text)
    users = [rnd.randint(0, count + 5) for _ in range(40)]
    with open(os.path.join(folder, name + ".LMR"), "wb") as f:
        f.write(struct.pack("<%dI" % len(users), *users))


def make_bbs(root, boards, messages, rnd):
    os.makedirs(os.path.join(root, "System"), exist_ok=True)
    os.makedirs(os.path.join(root, "Message_Bases"), exist_ok=True)
    os.makedirs(os.path.join(root, "IPC"), exist_ok=True)
    areas = []
    for b in range(1, boards + 1):
        name = "Board%d" % b
        areas += ["AREABEGIN", " NAME " + name, " NUMBER %d" % b, "AREAEND"]
        make_board(os.path.join(root, "Message_Bases"), name, messages, rnd)
    with open(os.path.join(root, "System", "Message_Areas"), "w", newline="") as f:
        f.write("\r\n".join(areas) + "\r\n")


def command(rnd, boards):
    extra = [w for w in ("X", "B", "V", "E", "C300") if rnd.random() < 0.3]
    kind = rnd.choice(["P", "R", "D", "T", "K"])
    words = ["-" + kind, "1", str(boards)]
    if kind == "D":
        words.append(str(rnd.randint(10, 80)))
    elif kind == "T":
        words.append(str(rnd.randint(100, 1500)))
    elif kind == "K":
        extra.append("FJunk Sender")
    return words + extra


def run(vmsg, root, args, kill_after=None, kill_at=None):
    env = dict(os.environ, VIPC=os.path.join(root, "IPC"))
    env.pop("VMSG_KILL_AT", None)
    if kill_at is not None:
        env["VMSG_KILL_AT"] = str(kill_at)
    started = time.monotonic()
    p = subprocess.Popen([vmsg] + args, cwd=root, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if kill_after is not None:
        try:
            p.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
    rc = p.wait(timeout=RUN_TIMEOUT)
    return rc, time.monotonic() - started


def board_files(root, boards):
    out = {}
    folder = os.path.join(root, "Message_Bases")
    for b in range(1, boards + 1):
        for name in ("Board%d.Data", "Board%d.Text", "Board%d.Index", "Board%d.LMR", "Archive.%d"):
            path = os.path.join(folder, name % b)
            out[path[len(root):]] = open(path, "rb").read() if os.path.exists(path) else None
    return out


def out_of_step(root, boards):
    """Boards whose headers point at texts that are not theirs."""
    bad = 0
    folder = os.path.join(root, "Message_Bases")
    for b in range(1, boards + 1):
        base = os.path.join(folder, "Board%d" % b)
        if not os.path.exists(base + ".Data"):
            continue
        data = open(base + ".Data", "rb").read()
        text = open(base + ".Text", "rb").read() if os.path.exists(base + ".Text") else b""
        for at in range(0, len(data) - HEADER_SIZE + 1, HEADER_SIZE):
            h = data[at:at + HEADER_SIZE]
            subject = h[124:194].split(b"\0")[0]
            length, offset = struct.unpack_from("<II", h, 245)
            status = struct.unpack_from("<H", h, 285)[0]
            if status & COMPRESSED:
                continue
            if not text[offset:offset + length].startswith(b"Body of " + subject + b"\r"):
                bad += 1
                break
    return bad


def subjects(files):
    found = set()
    for path, data in files.items():
        if path.endswith(".Data") and data:
            for at in range(0, len(data) - HEADER_SIZE + 1, HEADER_SIZE):
                found.add(data[at + 124:at + 194].split(b"\0")[0])
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default="build/release/bin")
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--boards", type=int, default=3)
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    vmsg = os.path.abspath(os.path.join(a.bin, "vmsg"))
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    kills = lost = stepped = failed = 0
    work = tempfile.mkdtemp(prefix="vmsg_campaign.")
    try:
        for trial in range(a.trials):
            root = os.path.join(work, "bbs")
            ref = os.path.join(work, "ref")
            shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(ref, ignore_errors=True)
            make_bbs(root, a.boards, a.messages, random.Random(rnd.random()))
            shutil.copytree(root, ref)
            args = command(rnd, a.boards)
            rc, took = run(vmsg, ref, args)
            want = board_files(ref, a.boards)
            if rnd.random() < 0.5:
                rc, _ = run(vmsg, root, args, kill_at=rnd.randint(1, 40))
            else:
                rc, _ = run(vmsg, root, args, kill_after=rnd.uniform(0, took))
            killed = rc == -signal.SIGKILL
            kills += killed
            bad = out_of_step(root, a.boards) if killed else 0
            run(vmsg, root, args)
            got = board_files(root, a.boards)
            missing = len(subjects(want) - subjects(got))
            differ = sum(1 for k in want if want[k] != got[k])
            lost += missing
            stepped += bad + (differ and not missing)
            if bad or differ or missing:
                failed += 1
                print("trial %d (%s, %s): %d out of step while killed, %d files differ, %d lost"
                      % (trial, " ".join(args), "killed" if killed else "not killed", bad, differ, missing))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("vmsg campaign: seed %d, %d trials, %d kills, %d lost, %d out of step, %d trials failed"
          % (seed, a.trials, kills, lost, stepped, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
