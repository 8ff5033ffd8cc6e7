#!/usr/bin/env python3
"""The tosser under failed system calls (errinject.py): every write, flush,
rename, link, unlink, truncate and creating open of a run fails in turn,
once and from then on, and the run after it must leave what two runs left
alone leave (the tosser ends 0 by design: it logs a failure and keeps the
work for its next run).

Operations:
  tic       `tollmr_vio ... FI S` on a second delivery of TICs: new copies of
            files in the base (FILECOLLISION replace), each with its
            description, Files.BBS, the dupe log and two downlinks, and a
            pass-through file; compared: the inbound, the area folder and
            HOLD (leftover copies included), Files.BBS and the dupe log,
            the flow lines and their TICs, every record with its index
            entries and description, a journal left behind;
  areactl   `tollmr_vio ... I S` on packets of area-control requests (links
            added and removed, %PAUSE, requests forwarded to an uplink and
            the uplink making the area); compared: the links of every area,
            the paused list, the queue, the inbound, and what is left in the
            BBS folder (".New" files, a ".Old" paused list, requests kept
            for the next run);
  toss      `tollmr_vio ... I S` on packets of echomail for a few areas with
            a link; compared: the subjects each message base holds, the
            MSGIDs forwarded to the link, problems of the bases' files and
            of the outbound packets, the inbound.

  inject_tosser.py --bin build/release/bin [--lib DIR] [--only tic,areactl,toss]
                   [--max-points K] [--modes once,always] [--syscalls a,b]
                   [--files 3] [--areas 12] [--nodes 4] [--messages 60]
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_campaign  # noqa: E402  (the echomail BBS, the checks of bases and packets)
import errinject  # noqa: E402
import tic_campaign  # noqa: E402  (the TIC and area-control BBSes)

TOSSER = "tollmr_vio"
SKIP = {"TollMr.Log", "TOLLMR.LOG"}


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


# ---- the TIC phase ----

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
        items = tic_campaign.tic_outcome(root, zarn)
        items += records_with_descriptions(zarn, os.path.join(root, "Files"))
        for folder in ("Inbound", "Ul", "Hold", "Files"):
            items += leftovers(os.path.join(root, folder))
        items += leftovers(root, keep={"TollMr.Log"})
        return sorted(items)

    return errinject.Operation("tic", setup, lambda root, b: [os.path.join(b, TOSSER), "TOLLMR.CTL", "FI", "S"],
                               snapshot, env=lambda root: {"VIPC": os.path.join(root, "IPC")},
                               always_zero=True)


# ---- area control ----

def areactl_operation(args):
    def setup(root):
        tic_campaign.areactl_setup(root, args.areas, args.nodes)
        tic_campaign.areactl_prepare(args.bin, root)

    def snapshot(root):
        items = tic_campaign.areactl_outcome(root)
        items += leftovers(root, keep={"Areas.BBS.Old", "Area.Control.Queue.Old"})
        return sorted(items)

    return errinject.Operation("areactl", setup,
                               lambda root, b: [os.path.join(b, TOSSER), "TOLLMR.CTL", "I", "S"],
                               snapshot, env=lambda root: {"VIPC": os.path.join(root, "IPC")},
                               always_zero=True)


# ---- a plain toss ----

def toss_operation(args, work):
    packets = crash_campaign.tc.write_packets(os.path.join(work, "packets"), args.messages, 3,
                                              max(1, args.messages // 3))

    def setup(root):
        crash_campaign.setup(args.bin, root, packets, 3)

    def snapshot(root):
        problems = []
        items = []
        for a in range(1, 4):
            subjects = crash_campaign.check_area(os.path.join(root, "Message_Bases", f"Area{a}"), problems)
            items.append((f"area {a}", sorted(subjects)))
        items.append(("forwarded", sorted(crash_campaign.forwarded(root, problems))))
        items.append(("problems", sorted(problems)))
        items.append(("inbound", sorted(os.listdir(os.path.join(root, "Inbound")))))
        items.append(("left", leftovers(root, keep={"TollMr.Log", "Echo.Areas.Old"}) +
                      leftovers(os.path.join(root, "Message_Bases")) + leftovers(os.path.join(root, "Outbound"))))
        return items

    return errinject.Operation("toss", setup, lambda root, b: [os.path.join(b, TOSSER), "TOLLMR.CTL", "I", "S"],
                               snapshot, env=lambda root: {"VIPC": os.path.join(root, "IPC")},
                               always_zero=True)


def main():
    import argparse
    import tempfile
    extra = argparse.ArgumentParser(add_help=False)
    extra.add_argument("--lib")
    extra.add_argument("--files", type=int, default=3)
    extra.add_argument("--areas", type=int, default=12)
    extra.add_argument("--nodes", type=int, default=4)
    extra.add_argument("--messages", type=int, default=60)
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
            return [tic_operation(args, zarn), areactl_operation(args), toss_operation(args, work)]

        return errinject.main(operations, __doc__, rest)


if __name__ == "__main__":
    sys.exit(main())
