#!/usr/bin/env python3
"""The tosser under failed system calls (errinject.py): every kind of call of
a run (writes, renames, unlinks, flushes, reads, opens failing with EIO,
EACCES and EMFILE, folder listings, stats) fails in turn, once and from then
on; the state the faulted run leaves, after ONE clean run of the same
command, must be what two undisturbed runs leave (the tosser ends 0 by
design: it logs a failure and keeps the work for its next run).

Operations:
  toss        `tollmr_vio ... I S` on the mail BBS below;
  export      `tollmr_vio ... E S`: its local echomail and netmail;
  tossexport  `tollmr_vio ... I E S`: both, the outbound bundled;
  tic         `tollmr_vio ... FI S` on a second delivery of TICs: new copies
              of files in the base (FILECOLLISION replace), each with its
              description, Files.BBS, the dupe log and two downlinks, and a
              pass-through file; compared: the inbound, the area folder and
              HOLD (leftover copies included), Files.BBS and the dupe log,
              the flow lines and their TICs, every record with its index
              entries and description, a journal left behind;
  areactl     `tollmr_vio ... I S` on packets of area-control requests
              (links added and removed, %PAUSE, requests forwarded to an
              uplink and the uplink making the area); compared: the links of
              every area, the paused list, the queue, the inbound, and what
              is left in the BBS folder.

The mail BBS (2:5047/13): echo areas fed by the hub 2:5047/14 and linked to
2:5047/15 (loose packets) and 2:5047/16 (routed into zip bundles by a ROUTE
line, the archiver from `Archivers`); two users. Its inbound holds loose
packets of echomail (messages to a user among them, and one for an area the
system does not carry), netmail to a user, netmail to forward to 15 and to
16, and a zip bundle of echomail; its message bases hold new local echomail
and netmail for the export. The state compared is a list of items: every
message of every message base (by its subject), every personal-mail entry
(and whether it names its message), every message of every outbound packet
and zip bundle member per link, the problems of the bases' files and of the
packets, and every other file of the BBS by name (files under temporary
names, what is left in the inbound).

  inject_tosser.py --bin build/release/bin [--lib DIR] [--only toss,export,...]
                   [--max-points K] [--modes once,always] [--jobs N]
                   [--kinds ...] [--open-errors EIO,EACCES,EMFILE] [--known ...]
                   [--files 3] [--areas 12] [--nodes 4] [--messages 24]
"""
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_campaign  # noqa: E402  (the checks of message bases)
import errinject  # noqa: E402
import stellig_campaign  # noqa: E402  (the user base)
import tic_campaign  # noqa: E402  (the TIC and area-control BBSes)

TOSSER = "tollmr_vio"
SKIP = {"TollMr.Log", "TOLLMR.LOG"}
ZONE, NET, US, HUB, LINK, ZIPPED = 2, 5047, 13, 14, 15, 16
PASSWORD = "SECRET"


def run_tosser(bindir, root, letters):
    subprocess.run([os.path.join(bindir, TOSSER), "TOLLMR.CTL"] + letters, cwd=root,
                   env=dict(tic_campaign.child_environ(), VIPC=os.path.join(root, "IPC")),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def leftovers(folder, keep=()):
    """Names in the folder that a run which ended well never leaves."""
    out = []
    for name in sorted(os.listdir(folder)):
        if name in keep:
            continue
        if name.startswith(".") or name.endswith((".New", ".BAD", ".Redo", ".Old", "$")):
            out.append(f"left {os.path.relpath(os.path.join(folder, name), os.path.dirname(folder))}")
    return out


def rooted(items, root):
    """Items with the scratch folder's path written as ROOT (flow files name
    files by their absolute paths, and every point runs in a folder of its
    own)."""
    paths = sorted({os.path.abspath(root), os.path.realpath(root)}, key=len, reverse=True)
    out = []
    for item in items:
        for p in paths:
            item = item.replace(p, "ROOT")
        out.append(item)
    return out


# ---- the mail BBS ----

AREAS = [("Netmail", 1, None), ("AreaA", 2, "AREA.A"), ("AreaB", 3, "AREA.B"), ("Chat", 4, "LOCAL.CHAT")]
USERS = [b"Ann Smith", b"Bob Jones"]


def packet_header(orig, dest=US, password=PASSWORD):
    h = struct.pack("<12H", orig, dest, 2026, 11, 12, 18, 0, 0, 0, 2, NET, NET)
    h += bytes([0xFE, 1]) + password.encode().ljust(8, b"\0")
    h += struct.pack("<4H", ZONE, ZONE, 0, 0x0100)
    h += bytes([0, 1]) + struct.pack("<5H", 0x0001, ZONE, ZONE, 0, 0) + b"\0" * 4
    return h


def packed(orig, dest, to, frm, subject, text, attribute=0):
    m = struct.pack("<7H", 2, orig, dest, NET, NET, attribute, 0)
    m += b"12 Dec 26  18:00:00\0" + to.encode() + b"\0" + frm.encode() + b"\0" + subject.encode() + b"\0"
    return m + text.encode("cp437") + b"\0"


def echo(serial, tag, to="All"):
    text = (f"AREA:{tag}\r\x01MSGID: {ZONE}:{NET}/{HUB} {serial:08x}\rEchomail number {serial}\r"
            f"--- \r * Origin: The hub ({ZONE}:{NET}/{HUB})\r"
            f"SEEN-BY: {NET}/{HUB}\r\x01PATH: {NET}/{HUB}\r")
    return packed(HUB, US, to, "Hub Sender", f"Echo {serial} {tag}", text)


def netmail(serial, dest, to):
    text = (f"\x01INTL {ZONE}:{NET}/{dest} {ZONE}:{NET}/{HUB}\r\x01MSGID: {ZONE}:{NET}/{HUB} {serial:08x}\r"
            f"Netmail number {serial} for {to}\r")
    return packed(HUB, dest, to, "Hub Sysop", f"Netmail {serial} to {dest}", text, attribute=1)


def packet(messages, orig=HUB):
    return packet_header(orig) + b"".join(messages) + b"\0\0"


def local_header(frm, to, subject, offset, length, status, dest=0):
    h = bytearray(crash_campaign.HEADER_SIZE)
    h[4:4 + len(frm)] = frm
    h[64:64 + len(to)] = to
    h[124:124 + len(subject)] = subject
    h[194:213] = b"12 Dec 26  18:00:00"
    struct.pack_into("<II", h, 245, length, offset)
    struct.pack_into("<4H", h, 265, ZONE, NET, US, 0)
    if dest:
        struct.pack_into("<4H", h, 273, ZONE, NET, dest, 0)
    struct.pack_into("<HH", h, 283, 0x0100, status)  # local
    return bytes(h)


def add_local(base, messages):
    """Appends local messages (from, to, subject, status, destination node)
    to a message base, header, text and index record each."""
    data, text, index = (open(base + s, "ab") for s in (".Data", ".Text", ".Index"))
    with data, text, index:
        offset = text.tell()
        for frm, to, subject, status, dest in messages:
            body = b"A local message: " + subject + b"\r\0"
            data.write(local_header(frm, to, subject, offset, len(body), status, dest))
            text.write(body)
            index.write(struct.pack("<3H4I", crash_campaign.name_hash16(to), crash_campaign.name_hash16(frm),
                                    crash_campaign.name_hash16(subject), 0, 0, 0, 0))
            offset += len(body)


def mail_setup(bindir, messages):
    def setup(root):
        for d in ("Inbound", "Outbound", "Message_Bases", "System", "IPC", "Mailer", "Mailer/Flags", "work"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        tic_campaign.write(os.path.join(root, "TOLLMR.CTL"), tic_campaign.crlf([
            "LOGFILE TollMr.Log", f"ADDRESS {ZONE}:{NET}/{US}@fidonet", "NETAREA 1", "INBOUND Inbound",
            "OUTBOUND Outbound", "MSGDIR Message_Bases", "AREAFILE Echo.Areas",
            f"PASSWORD {ZONE}:{NET}/{HUB} {PASSWORD}", f"ROUTE {ZONE}.{NET}.{ZIPPED}.*.* C SAME zip -q -j"]))
        tic_campaign.write(os.path.join(root, "Echo.Areas"), tic_campaign.crlf(
            f"ECHO {tag} {number} {ZONE}:{NET}/{HUB} {LINK} {ZIPPED}" for _, number, tag in AREAS if tag))
        lines = []
        for name, number, _ in AREAS:
            lines += ["AREABEGIN", f"NAME {name}", f"NUMBER {number}", "AREAEND"]
        tic_campaign.write(os.path.join(root, "System", "Message_Areas"), tic_campaign.crlf(lines))
        shutil.copy(os.path.join(HERE, "..", "..", "demo", "Archivers"), os.path.join(root, "Archivers"))
        stellig_campaign.make_base(bindir, root, len(USERS), name_of=lambda i: USERS[i])

        serial = iter(range(1, 100000))
        first = [echo(next(serial), "AREA.A" if i % 2 else "AREA.B", "Ann Smith" if i % 5 == 0 else "All")
                 for i in range(messages)]
        first.append(echo(next(serial), "NOT.CARRIED"))
        tic_campaign.write(os.path.join(root, "Inbound", "00000001.PKT"), packet(first))
        tic_campaign.write(os.path.join(root, "Inbound", "00000002.PKT"), packet([
            netmail(next(serial), US, "Ann Smith"), netmail(next(serial), US, "Bob Jones"),
            netmail(next(serial), LINK, "Sysop 15"), netmail(next(serial), ZIPPED, "Sysop 16")]))
        bundled = [echo(next(serial), "AREA.A") for _ in range(max(2, messages // 3))]
        tic_campaign.write(os.path.join(root, "work", "00000003.PKT"), packet(bundled))
        subprocess.run(["zip", "-q", "-j", os.path.join(root, "Inbound", "0000FFF1.MO0"),
                        os.path.join(root, "work", "00000003.PKT")], check=True)
        shutil.rmtree(os.path.join(root, "work"))

        bases = os.path.join(root, "Message_Bases")
        add_local(os.path.join(bases, "Chat"), [
            (b"Sysop", b"All", b"Local chat %d" % i, 0x0004, 0) for i in range(1, 4)])
        add_local(os.path.join(bases, "Netmail"), [
            (b"Sysop", b"Sysop 15", b"Local netmail to 15", 0x0008, LINK),
            (b"Sysop", b"Sysop 16", b"Local netmail to 16", 0x0008, ZIPPED)])
    return setup


def packet_items(raw, where, problems):
    """'<where> <dest net/node>: <area or netmail> <subject>' for each message
    of a packet; problems appended."""
    if len(raw) < 60 or struct.unpack_from("<H", raw, 18)[0] != 2:
        problems.append(f"{where}: no packet")
        return []
    dest = f"{struct.unpack_from('<H', raw, 22)[0]}/{struct.unpack_from('<H', raw, 2)[0]}"
    at, items = 58, []
    while True:
        if at + 2 > len(raw):
            problems.append(f"{where}: ends without the end mark")
            return items
        if struct.unpack_from("<H", raw, at)[0] == 0:
            return items
        fields = []
        at += 14 + 20
        for _ in range(4):
            end = raw.find(b"\0", at)
            if end < 0:
                problems.append(f"{where}: a message cut short")
                return items
            fields.append(raw[at:end])
            at = end + 1
        subject, text = fields[2].decode("cp437"), fields[3]
        area = text.split(b"\r", 1)[0][5:].decode("cp437") if text.startswith(b"AREA:") else "netmail"
        items.append(f"{where} {dest}: {area} {subject}")


# What the mailer sends: "<flavour>.<zone>.<net>.<node>.<point>.<domain>",
# a packet or a bundle (or an empty flag of its flavour).
MAIL_NAME = re.compile(r"^[A-Z]\.\d+\.\d+\.\d+\.\d+\.[A-Za-z0-9]+$")


def outbound_items(root, problems):
    items = []
    folder = os.path.join(root, "Outbound")
    for d, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(d, name)
            rel = os.path.relpath(path, root)
            with open(path, "rb") as f:
                raw = f.read()
            if name.endswith(".ADDED"):
                # The copy of a packet the archiver took with an error
                # status: kept for the sysop, never sent.
                continue
            if not MAIL_NAME.match(name):
                # No name the mailer sends: a file left behind (an
                # archiver's temporary file among them).
                items.append(f"file {rel}")
            elif raw.startswith(b"PK\x03\x04"):
                try:
                    with zipfile.ZipFile(io.BytesIO(raw)) as z:
                        for member in z.namelist():
                            items += packet_items(z.read(member), "zip", problems)
                except (zipfile.BadZipFile, OSError) as e:
                    problems.append(f"{rel}: a bundle that does not unpack ({e})")
            elif len(raw) >= 60 and struct.unpack_from("<H", raw, 18)[0] == 2:
                items += packet_items(raw, "pkt", problems)
            else:
                items.append(f"file {rel}")
    return items


def personal_items(root, subjects, problems):
    """Every personal-mail entry, and whether it names its message."""
    items = []
    folder = os.path.join(root, "Personal_Mail")
    if not os.path.isdir(folder):
        return items
    by_number = {number: name for name, number, _ in AREAS}
    for user in sorted(os.listdir(folder)):
        with open(os.path.join(folder, user), "rb") as f:
            raw = f.read()
        if len(raw) % 158:
            problems.append(f"personal mail of {user}: {len(raw) % 158} bytes of a torn entry")
        for at in range(0, len(raw) - 157, 158):
            area, number = struct.unpack_from("<II", raw, at)
            subject = crash_campaign.slot(raw[at + 68:at + 138]).decode("cp437")
            items.append(f"personal {user}: area {area} {subject}")
            listed = subjects.get(by_number.get(area), [])
            if not 1 <= number <= len(listed) or listed[number - 1] != subject:
                problems.append(f"personal mail of {user}: {subject} names message {number} of area {area}")
    return items


def mail_snapshot(root):
    problems, items = [], []
    subjects = {}
    bases = os.path.join(root, "Message_Bases")
    for name in sorted(os.listdir(bases)):
        if name.endswith(".Data"):
            base = name[:-5]
            subjects[base] = crash_campaign.check_area(os.path.join(bases, base), problems)
            items += [f"base {base}: {s}" for s in subjects[base]]
    items += personal_items(root, subjects, problems)
    items += outbound_items(root, problems)
    # Every other file by name: what is left in the inbound, files under
    # temporary names, the bases' own files.
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs.sort()
        if rel in ("Outbound", "Personal_Mail", "IPC") or rel.startswith(("Outbound/", "IPC/")):
            continue
        for name in dirs:
            if os.path.join(rel, name) not in ("Outbound", "Personal_Mail", "IPC"):
                items.append(f"folder {os.path.normpath(os.path.join(rel, name))}")
        for name in sorted(files):
            if name in SKIP:
                continue
            items.append(f"file {os.path.normpath(os.path.join(rel, name))}")
            if rel == "Inbound":
                # The packets of unknown-area, insecure and retried mail.
                with open(os.path.join(d, name), "rb") as f:
                    raw = f.read()
                if len(raw) >= 60 and struct.unpack_from("<H", raw, 18)[0] == 2:
                    items += packet_items(raw, f"inbound {name}", problems)
    items += [f"problem {p}" for p in problems]
    return sorted(rooted(items, root))


def mail_operations(args):
    setup = mail_setup(args.bin, args.messages)
    env = lambda root: {"VIPC": os.path.join(root, "IPC")}  # noqa: E731
    ops = []
    for name, letters in (("toss", ["I", "S"]), ("export", ["E", "S"]), ("tossexport", ["I", "E", "S"])):
        ops.append(errinject.Operation(
            name, setup, lambda root, b, letters=letters: [os.path.join(b, TOSSER), "TOLLMR.CTL"] + letters,
            mail_snapshot, env=env, always_zero=True, creating_opens=True))
    return ops


# ---- the TIC phase ----

ZARN_LOCK = threading.Lock()


def records_with_descriptions(zarn, directory):
    L = zarn.lib
    import ctypes
    records, names = zarn.read(directory)
    h = ctypes.c_void_p()
    if L.ZARNOPEN(directory.encode(), ctypes.byref(h), 0) != 0:
        return [f"file base {directory} does not open"]
    buf = ctypes.create_string_buffer(4096)
    out = []
    L.ZARNGETFILEDESCRIPTION.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    L.ZARNSETREADDESCFLAG(h, 1)
    for name, area, size, path, indexed in records:
        desc = "?"
        if L.ZARNFINDEXACT(h, name.encode("cp437"), area) == 0:
            buf.value = b""
            L.ZARNGETFILEDESCRIPTION(h, buf)
            desc = buf.value.decode("cp437").strip()
        out.append(f"description {name} {area}: {desc}")
    L.ZARNCLOSE(h)
    return out


def tic_operation(args, zarn):
    def setup(root):
        tic_campaign.tic_setup(root, zarn, args.files)
        run_tosser(args.bin, root, ["FI", "S"])
        tic_campaign.second_delivery(root)
        # A file passing through in the second delivery too.
        data = bytes(range(256)) * 9
        tic_campaign.write(os.path.join(root, "Inbound", "PASS2.ZIP"), data)
        tic_campaign.write(os.path.join(root, "Inbound", "00029999.TIC"), tic_campaign.crlf([
            "Area PASSING", "Origin 2:5047/1", "From 2:5047/1", "File PASS2.ZIP", "Desc Passing through",
            f"CRC {tic_campaign.crc_text(data)}", "Seenby 2:5047/1", "Pw HubPw"]))

    def snapshot(root):
        with ZARN_LOCK:  # one file base call at a time: points run side by side
            items = tic_campaign.tic_outcome(root, zarn)
            items += records_with_descriptions(zarn, os.path.join(root, "Files"))
        for folder in ("Inbound", "Ul", "Hold", "Files"):
            items += leftovers(os.path.join(root, folder))
        items += leftovers(root, keep={"TollMr.Log"})
        return sorted(rooted(items, root))

    return errinject.Operation("tic", setup, lambda root, b: [os.path.join(b, TOSSER), "TOLLMR.CTL", "FI", "S"],
                               snapshot, env=lambda root: {"VIPC": os.path.join(root, "IPC")},
                               always_zero=True, creating_opens=True)


# ---- area control ----

def areactl_operation(args):
    def setup(root):
        tic_campaign.areactl_setup(root, args.areas, args.nodes)
        tic_campaign.areactl_prepare(args.bin, root)

    def snapshot(root):
        items = tic_campaign.areactl_outcome(root)
        items += leftovers(root, keep={"Areas.BBS.Old", "Area.Control.Queue.Old"})
        return sorted(rooted(items, root))

    return errinject.Operation("areactl", setup,
                               lambda root, b: [os.path.join(b, TOSSER), "TOLLMR.CTL", "I", "S"],
                               snapshot, env=lambda root: {"VIPC": os.path.join(root, "IPC")},
                               always_zero=True, creating_opens=True)


def main():
    import argparse
    import tempfile
    extra = argparse.ArgumentParser(add_help=False)
    extra.add_argument("--lib")
    extra.add_argument("--files", type=int, default=3)
    extra.add_argument("--areas", type=int, default=12)
    extra.add_argument("--nodes", type=int, default=4)
    extra.add_argument("--messages", type=int, default=24)
    mine, rest = extra.parse_known_args()
    binarg = next((rest[i + 1] for i, a in enumerate(rest[:-1]) if a == "--bin"), None)
    libdir = os.path.abspath(mine.lib or os.path.join(binarg or ".", "..", "lib"))
    tic_campaign.preload_sanitizers(libdir)

    with tempfile.TemporaryDirectory(prefix="inject-tosser-") as work:
        os.makedirs(os.path.join(work, "IPC"))
        zarn = tic_campaign.Zarn(libdir, os.path.join(work, "IPC"))

        def operations(args):
            for key, value in vars(mine).items():
                setattr(args, key, value)
            return mail_operations(args) + [tic_operation(args, zarn), areactl_operation(args)]

        return errinject.main(operations, __doc__, rest, default_kinds=",".join(errinject.KINDS),
                              default_open_errors=",".join(errinject.OPEN_ERRORS), default_jobs=4)


if __name__ == "__main__":
    sys.exit(main())
