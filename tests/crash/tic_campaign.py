#!/usr/bin/env python3
"""Kills the tosser's TIC phase and its area control at random moments and
checks that the run after the kill ends as a run that was never killed.

TIC trials: a scratch BBS with a file area (dupe checking, Files.BBS, files
of the same name replacing the one in the base) and a pass-through area,
each with two downlinks, gets its TICs in two deliveries; `tollmr_vio ... FI`
is killed in one of the two runs, either at a random kill point of the
program (TOLLMR_FAULT_AT) or with SIGKILL after a random time, then run
again to the end. The outcome (the files of the inbound, the area folders
and HOLD, Files.BBS, the dupe log, every flow file line and the outbound
TIC it names, every live record of the file base with whether its index
entries find it, the entries of the name index, a journal left behind) is
compared with an uninterrupted run's:

  lost        what the uninterrupted run has and the killed one lacks (a
              file, a record, a flow line, a Files.BBS or dupe log line);
  out of step anything more (a second copy or record, a TIC or file left in
              the inbound, a record its indexes do not find, a journal).

Area control trials: a BBS carrying --areas echo areas gets one packet of
requests from each of --nodes nodes (links added and removed, a %PAUSE,
requests forwarded to an uplink) and one from the uplink that makes the
forwarded area; `tollmr_vio ... I` is killed the same ways and run again.
The links of every area, the paused list and the queue are compared:
links missing count as lost, links too many, a changed paused list or
requests left queued as out of step.

  tic_campaign.py [--bin build/release/bin] [--lib DIR] [--trials 40]
                  [--kind both|tic|areactl] [--files 6] [--areas 300]
                  [--nodes 20] [--kills-per-trial 1] [--seed N] [--time-kills]

Exits 0 when nothing was lost or out of step; prints the figures either way.
"""
import argparse
import ctypes
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ZONE, NET, US, HUB = 2, 5047, 13, 1
RUN_TIMEOUT = 300


def crlf(lines):
    return "".join(l + "\r\n" for l in lines)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def crc_text(data):
    return "%08X" % (zlib.crc32(data) & 0xFFFFFFFF)


# ---- the file base, read through libzarn ----

class Zarn:
    def __init__(self, libdir, ipc):
        os.environ["VIPC"] = ipc
        self.lib = ctypes.CDLL(os.path.join(libdir, "libzarn.so"))
        L = self.lib
        L.ZARNINIT.restype = ctypes.c_uint32
        L.ZARNOPEN.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
        L.ZARNOPEN.restype = ctypes.c_uint32
        for name in ("ZARNCLOSE", "ZARNRESETFILEPTR", "ZARNRAWREADFILERECORD", "ZARNGETFILEAREA",
                     "ZARNGETFILESIZE", "ZARNFIRSTNAME", "ZARNFINDNEXTNAME"):
            getattr(L, name).argtypes = [ctypes.c_void_p]
            getattr(L, name).restype = ctypes.c_uint32
        L.ZARNSETREADDESCFLAG.argtypes = [ctypes.c_void_p, ctypes.c_int]
        L.ZARNGETINDEXRECORDOFFSET.argtypes = [ctypes.c_void_p]
        L.ZARNGETINDEXRECORDOFFSET.restype = ctypes.c_int32
        L.ZARNGETFILENAME.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        L.ZARNGETPATHNAME.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        L.ZARNFINDEXACT.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]
        L.ZARNFINDEXACT.restype = ctypes.c_uint32
        if L.ZARNINIT() != 0:
            raise RuntimeError("ZARNINIT failed")

    def create(self, directory):
        h = ctypes.c_void_p()
        if self.lib.ZARNOPEN(directory.encode(), ctypes.byref(h), 1) != 0:
            raise RuntimeError("cannot create the file base in " + directory)
        self.lib.ZARNCLOSE(h)

    def read(self, directory):
        """Every live record as (name, area, size, path, indexed), then the
        number of entries of the name index."""
        L = self.lib
        h = ctypes.c_void_p()
        if L.ZARNOPEN(directory.encode(), ctypes.byref(h), 0) != 0:
            return [], -1
        buf = ctypes.create_string_buffer(512)
        records = []
        L.ZARNSETREADDESCFLAG(h, 0)
        L.ZARNRESETFILEPTR(h)
        while L.ZARNRAWREADFILERECORD(h) == 0:
            L.ZARNGETFILENAME(h, buf)
            name = buf.value.decode("cp437")
            if not name:
                continue
            area, size, offset = L.ZARNGETFILEAREA(h), L.ZARNGETFILESIZE(h), L.ZARNGETINDEXRECORDOFFSET(h)
            L.ZARNGETPATHNAME(h, buf)
            records.append([name, area, size, buf.value.decode("cp437"), offset])
        L.ZARNSETREADDESCFLAG(h, 1)
        out = []
        for name, area, size, path, offset in records:
            found = (L.ZARNFINDEXACT(h, name.encode("cp437"), area) == 0
                     and L.ZARNGETINDEXRECORDOFFSET(h) == offset)
            out.append((name, area, size, path, found))
        names = 0
        rc = L.ZARNFIRSTNAME(h)
        while rc == 0:
            names += 1
            rc = L.ZARNFINDNEXTNAME(h)
        L.ZARNCLOSE(h)
        return out, names


# ---- runs ----

def run(bindir, root, letters, kill_at=0, kill_after=None):
    """Runs tollmr_vio; True when it was killed."""
    env = dict(child_environ(), VIPC=os.path.join(root, "IPC"), TOLLMR_FAULT_AT=str(kill_at))
    p = subprocess.Popen([os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL"] + letters, cwd=root, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if kill_after is not None:
        try:
            p.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
    _, err = p.communicate(timeout=RUN_TIMEOUT)
    if p.returncode == -signal.SIGKILL:
        return True
    if p.returncode != 0:
        raise RuntimeError(f"tollmr_vio ended with {p.returncode}: {err.decode(errors='replace')[-400:]}")
    return False


def points_and_time(bindir, root, letters):
    env = dict(child_environ(), VIPC=os.path.join(root, "IPC"), TOLLMR_FAULT_AT="-1")
    start = time.monotonic()
    r = subprocess.run([os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL"] + letters, cwd=root, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    if r.returncode != 0:
        raise RuntimeError(f"tollmr_vio ended with {r.returncode}")
    return r.stderr.count(b"<kill point>"), time.monotonic() - start


# ---- TIC trials ----

def tic_setup(root, zarn, files):
    for d in ("Inbound", "Hold", "Outbound", "Ul", "Files", "System", "IPC", "Later"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    write(os.path.join(root, "System", "File_Areas"),
          crlf(["AREABEGIN", "NAME     Hub files", "NUMBER   12", "ULPATH   Ul", "DLPATH   Ul", "AREAEND"]))
    write(os.path.join(root, "File.Control"), crlf([
        "FILEAREA 12 HUBFILES", "FLAGS CHECKDUPES",
        "2:5047/1   HubPw   R", "2:5047/20  DownPw  H", "2:5047/21  Down21  C",
        "FILEAREA 0 PASSING",
        "2:5047/1   HubPw   R", "2:5047/20  DownPw  H", "2:5047/21  Down21  C"]))
    write(os.path.join(root, "TOLLMR.CTL"), crlf([
        "LOGFILE TollMr.Log", "ADDRESS 2:5047/13@fidonet", "NETAREA 1", "INBOUND Inbound", "HOLD Hold",
        "OUTBOUND Outbound", "FILEAREA File.Control", "FILECOLLISION replace", "TIC2FILESBBS 45 40 14"]))
    zarn.create(os.path.join(root, "Files"))
    rng = random.Random(files)
    for i in range(files):
        # Every third file passes through; the second delivery brings a new
        # copy of each stored file of the first.
        area = "PASSING" if i % 3 == 2 else "HUBFILES"
        name = f"FILE{i:03d}.ZIP"
        for delivery, folder in ((1, "Inbound"), (2, "Later")):
            if delivery == 2 and area == "PASSING":
                continue
            content = bytes(rng.randrange(256) for _ in range(2000 + 500 * i)) + bytes([delivery])
            write(os.path.join(root, folder, name), content)
            write(os.path.join(root, folder, f"{delivery:04d}{i:04d}.TIC"), crlf([
                f"Area {area}", "Origin 2:5047/1", "From 2:5047/1", f"File {name}", f"Desc About {name}",
                f"CRC {crc_text(content)}", "Seenby 2:5047/1", "Pw HubPw"]))


def second_delivery(root):
    later = os.path.join(root, "Later")
    for name in sorted(os.listdir(later)):
        os.rename(os.path.join(later, name), os.path.join(root, "Inbound", name))


def outbound_tic(text):
    return "\n".join(l for l in text.decode("cp437").splitlines() if not l.startswith("Path 2:5047/13 "))


def tic_outcome(root, zarn):
    """A multiset of everything the TIC phase leaves, each item a string."""
    items = []
    for folder in ("Inbound", "Ul", "Hold"):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            path = os.path.join(root, folder, name)
            if name.startswith("TM") and name.endswith(".TIC"):
                continue  # by the flow lines that name them
            data = open(path, "rb").read()
            if name == "Files.BBS" or name.endswith(".Dupes"):
                for line in data.decode("cp437").splitlines():
                    items.append(f"{folder}/{name}: " + " ".join(line.split()[:3]))
            else:
                items.append(f"{folder}/{name} {crc_text(data)}")
    for name in sorted(os.listdir(os.path.join(root, "Outbound"))):
        for line in open(os.path.join(root, "Outbound", name), "rb").read().decode("cp437").splitlines():
            if line.startswith("^"):
                tic = os.path.join(root, line[1:])
                line = "TIC " + (outbound_tic(open(tic, "rb").read()) if os.path.exists(tic) else "missing")
            items.append(f"flow {name}: {line}")
    records, names = zarn.read(os.path.join(root, "Files"))
    for name, area, size, path, indexed in records:
        items.append(f"record {name} {area} {size} {path}")
        if not indexed:
            items.append(f"record {name} not indexed")
    items.append(f"name index {names}")
    if os.path.exists(os.path.join(root, "TOLLMR.TI$")):
        items.append("journal left")
    return items


def compare(expected, got):
    """(lost, out of step): items missing, items too many."""
    rest = list(got)
    lost = []
    for item in expected:
        if item in rest:
            rest.remove(item)
        else:
            lost.append(item)
    return lost, rest


def tic_trial(args, zarn, root, rng, reference, figures):
    tic_setup(root, zarn, args.files)
    delivery = rng.randrange(2)
    if delivery == 1:
        run(args.bin, root, ["FI", "S"])
        second_delivery(root)
    for _ in range(args.kills_per_trial):
        points, seconds = reference["points"][delivery], reference["seconds"][delivery]
        if points and not args.time_kills and rng.random() < 0.5:
            killed = run(args.bin, root, ["FI", "S"], kill_at=rng.randint(1, points))
        else:
            killed = run(args.bin, root, ["FI", "S"], kill_after=rng.uniform(0, seconds))
        figures["kills"] += killed
    run(args.bin, root, ["FI", "S"])
    if delivery == 0:
        second_delivery(root)
        run(args.bin, root, ["FI", "S"])
    return compare(reference["outcome"], tic_outcome(root, zarn))


def tic_reference(args, zarn, root):
    tic_setup(root, zarn, args.files)
    p1, s1 = points_and_time(args.bin, root, ["FI", "S"])
    second_delivery(root)
    p2, s2 = points_and_time(args.bin, root, ["FI", "S"])
    return {"points": (p1, p2), "seconds": (s1, s2), "outcome": tic_outcome(root, zarn)}


# ---- area control trials ----

def packet(orig, password, messages):
    h = struct.pack("<12H", orig, US, 2026, 11, 12, 18, 0, 0, 0, 2, NET, NET)
    h += bytes([0xFE, 1]) + password.encode().ljust(8, b"\0")
    h += struct.pack("<4H", ZONE, ZONE, 0, 0x0100)
    h += bytes([0, 1]) + struct.pack("<5H", 0x0001, ZONE, ZONE, 0, 0) + b"\0" * 4
    body = b""
    for subject, text in messages:
        m = struct.pack("<7H", 2, orig, US, NET, NET, 0, 0)
        m += b"12 Dec 26  18:00:00\0" + b"AreaFix\0" + f"Sysop {orig}\0".encode() + subject.encode() + b"\0"
        body += m + text.encode() + b"\0"
    return h + body + b"\0\0"


def areactl_setup(root, areas, nodes):
    for d in ("Inbound", "Outbound", "Message_Bases", "System", "IPC"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    uplink = 9000
    ctl = ["LOGFILE TollMr.Log", "ADDRESS 2:5047/13@fidonet", "NETAREA 1", "INBOUND Inbound", "OUTBOUND Outbound",
           "MSGDIR Message_Bases", "AREAFILE Areas.BBS", 'TONAME "AreaFix" AREACNTL', "MAKENEWAREAS",
           f"UPLINK 2:5047/{uplink}", f"FORWARDLIST 2:5047/{uplink} Uplink.Areas FWDPW,A AreaFix 2:5047/13",
           f"PASSWORD 2:5047/{uplink} UPPKT", f"ADDRCONTROL 2:5047/{uplink} UPPW 10,A"]
    first = 100
    for n in range(first, first + nodes):
        ctl += [f"PASSWORD 2:5047/{n} PKT{n}", f"ADDRCONTROL 2:5047/{n} PW{n} 10,A"]
    write(os.path.join(root, "TOLLMR.CTL"), crlf(ctl))
    tags = [f"AREA{a:04d}" for a in range(1, areas + 1)]
    write(os.path.join(root, "Areas.BBS"), crlf(f"ECHO {t} 0 2:5047/1" for t in tags))
    write(os.path.join(root, "Uplink.Areas"), crlf(["NEWECHO1 a new echo", "NEWECHO2 another"]))
    write(os.path.join(root, "Area.Control.Queue"), "")
    write(os.path.join(root, "System", "Message_Areas"), crlf(["AREABEGIN", "NAME Netmail", "NUMBER 1", "AREAEND"]))
    write(os.path.join(root, "Users"), b"")
    rng = random.Random(areas * 1000 + nodes)
    for i, n in enumerate(range(first, first + nodes)):
        messages = []
        for _ in range(3):
            lines = []
            for t in rng.sample(tags, min(len(tags), 20)):
                lines.append(("-" if rng.random() < 0.3 else "+") + t)
            if rng.random() < 0.3:
                lines.append("+NEWECHO%d" % rng.randint(1, 2))
            if i % 7 == 3:
                lines.append("%PAUSE")
            messages.append((f"PW{n}", "".join(l + "\r" for l in lines)))
        write(os.path.join(root, "Inbound", f"{n:08X}.PKT"), packet(n, f"PKT{n}", messages))
    write(os.path.join(root, "Inbound", "FFFFFFFF.PKT"),
          packet(uplink, "UPPKT", [("UPPW", "+NEWECHO1\r+NEWECHO2\r")]))


def areactl_prepare(bindir, root):
    subprocess.run([os.path.join(bindir, "quellin")], cwd=root, stdout=subprocess.DEVNULL, check=True,
                   env=dict(child_environ(), VIPC=os.path.join(root, "IPC")))


def areactl_outcome(root):
    items = []
    for line in open(os.path.join(root, "Areas.BBS"), "rb").read().decode("cp437").splitlines():
        if not line.startswith("ECHO"):
            continue
        words = line.split()
        tag, links = words[1], words[3:]
        # Links written relative to the one before: make each whole.
        zone, net = ZONE, NET
        for link in links:
            link = link.split("@")[0]
            if ":" in link:
                zone, rest = link.split(":")
                net, node = rest.split("/")
            elif "/" in link:
                net, node = link.split("/")
            else:
                node = link
            items.append(f"link {tag} {zone}:{net}/{node.split('.')[0]}")
    pse = os.path.join(root, "TollMr.Pse")
    paused = sorted(open(pse).read().split()) if os.path.exists(pse) else []
    items += [f"out-of-step paused {p}" for p in paused]
    for line in open(os.path.join(root, "Area.Control.Queue"), "rb").read().decode().splitlines():
        items.append("out-of-step queued " + " ".join(line.split()[:3]))
    if os.listdir(os.path.join(root, "Inbound")):
        items.append("out-of-step inbound not empty")
    return items


def areactl_reference(args, root):
    areactl_setup(root, args.areas, args.nodes)
    areactl_prepare(args.bin, root)
    points, seconds = points_and_time(args.bin, root, ["I", "S"])
    return {"points": points, "seconds": seconds, "outcome": areactl_outcome(root)}


def areactl_trial(args, root, rng, reference, figures):
    areactl_setup(root, args.areas, args.nodes)
    areactl_prepare(args.bin, root)
    for _ in range(args.kills_per_trial):
        if reference["points"] and not args.time_kills and rng.random() < 0.5:
            killed = run(args.bin, root, ["I", "S"], kill_at=rng.randint(1, reference["points"]))
        else:
            killed = run(args.bin, root, ["I", "S"], kill_after=rng.uniform(0, reference["seconds"]))
        figures["kills"] += killed
    run(args.bin, root, ["I", "S"])
    lost, extra = compare(reference["outcome"], areactl_outcome(root))
    # A paused mark or a queued request that is missing is out of step, not lost.
    lost_links = [i for i in lost if i.startswith("link ")]
    return lost_links, extra + [i for i in lost if not i.startswith("link ")]


def preload_sanitizers(libdir):
    """A libzarn built with the sanitizers loads into this interpreter only
    behind their runtimes: the script runs itself again with them preloaded
    (their leak check off for the interpreter alone)."""
    if os.environ.get("TIC_CAMPAIGN_CHILD_ENV") is not None:
        return
    out = subprocess.run(["ldd", os.path.join(libdir, "libzarn.so")], capture_output=True, text=True).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in out.splitlines()
                if "=>" in line and ("libasan" in line or "libubsan" in line)]
    if not runtimes:
        return
    saved = {k: os.environ.get(k, "") for k in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env = dict(os.environ, LD_PRELOAD=" ".join(runtimes), ASAN_OPTIONS="detect_leaks=0",
               TIC_CAMPAIGN_CHILD_ENV=json.dumps(saved))
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


def child_environ():
    """The environment the programs under test get: without what the
    interpreter needed for itself."""
    env = dict(os.environ)
    saved = env.pop("TIC_CAMPAIGN_CHILD_ENV", None)
    if saved is not None:
        for key, value in json.loads(saved).items():
            if value:
                env[key] = value
            else:
                env.pop(key, None)
    return env


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "release", "bin"))
    ap.add_argument("--lib", help="the folder of libzarn.so (default: the bin folder's ../lib)")
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--kind", choices=("both", "tic", "areactl"), default="both")
    ap.add_argument("--files", type=int, default=6)
    ap.add_argument("--areas", type=int, default=300)
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--kills-per-trial", type=int, default=1)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--time-kills", action="store_true",
                    help="kill at random moments only (a build without kill points)")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    libdir = os.path.abspath(args.lib or os.path.join(args.bin, "..", "lib"))
    preload_sanitizers(libdir)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"seed {seed}")

    kinds = ["tic", "areactl"] if args.kind == "both" else [args.kind]
    failed = False
    with tempfile.TemporaryDirectory(prefix="tic-campaign-") as work:
        zarn = Zarn(libdir, os.path.join(work, "IPC")) if "tic" in kinds else None
        os.makedirs(os.path.join(work, "IPC"), exist_ok=True)
        for kind in kinds:
            ref_root = os.path.join(work, kind + "-reference")
            os.makedirs(ref_root)
            if kind == "tic":
                reference = tic_reference(args, zarn, ref_root)
            else:
                reference = areactl_reference(args, ref_root)
            figures = {"kills": 0, "lost": 0, "out of step": 0, "trials with faults": 0}
            start = time.monotonic()
            for t in range(args.trials):
                root = os.path.join(work, f"{kind}-{t}")
                os.makedirs(root)
                if kind == "tic":
                    lost, extra = tic_trial(args, zarn, root, rng, reference, figures)
                else:
                    lost, extra = areactl_trial(args, root, rng, reference, figures)
                figures["lost"] += len(lost)
                figures["out of step"] += len(extra)
                if lost or extra:
                    figures["trials with faults"] += 1
                    print(f"{kind} trial {t}: lost {lost[:5]} out of step {extra[:5]}")
                shutil.rmtree(root)
            shutil.rmtree(ref_root)
            elapsed = time.monotonic() - start
            print(f"{kind}: {args.trials} trials, {figures['kills']} kills, {figures['lost']} lost, "
                  f"{figures['out of step']} out of step, {figures['trials with faults']} trials with faults "
                  f"({elapsed:.1f} s)")
            failed = failed or figures["lost"] or figures["out of step"]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
