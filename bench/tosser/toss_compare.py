#!/usr/bin/env python3
"""Tosses one generated packet set with our tosser and with crashmail, side by
side, and times writing the same bytes with cp and a sync.

Every message is echomail from the hub 2:5047/14 for one of the areas, stored
once and forwarded to two links (2:5047/15 and 2:5047/16). Both tossers run
as whole processes on a fresh scratch BBS, followed by a sync (ours syncs at
its end too; the figure counts it either way). The tossers and the copy run
in turn, several times, and the medians are printed with the range of the
runs behind each (lowest-highest): messages per second of each, the ratio
(crashmail's time over ours, run by run), the cp figure and our peak resident
memory. The machine's core count and its load average before and after each
case are printed with them.

Every run of ours spends a fixed time whatever it tosses: start-up, and the
end steps of the run (a 256 ms pause after the run mutex is let go, the
final sync). A run with nothing to toss on the same scratch BBS measures
them, and the cp figure is given both for the whole run and for the toss
alone (the run less that fixed time).

  toss_compare.py [--bin build/release/bin] [--cases 10000x100,50000x2000] [--repeats 3]
  taskset -c 0,1 toss_compare.py ...    (the same on two cores)
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HUB, US, LINKS = 14, 13, (15, 16)
NET, ZONE = 5047, 2
PASSWORD = b"SECRET"


def packet_header():
    h = struct.pack("<12H", HUB, US, 2026, 11, 12, 18, 0, 0, 0, 2, NET, NET)
    h += bytes([0xFE, 1]) + PASSWORD.ljust(8, b"\0")
    h += struct.pack("<4H", ZONE, ZONE, 0, 0x0100)
    h += bytes([0, 1]) + struct.pack("<5H", 0x0001, ZONE, ZONE, 0, 0) + b"\0" * 4
    assert len(h) == 58
    return h


def message(serial, tag):
    body = ("This is a message of a benchmark, long enough to look like a real one\r"
            "with a second line of text and a quote:\r > JU> and the answer to it.\r")
    text = (f"AREA:{tag}\r\x01MSGID: {ZONE}:{NET}/{HUB} {serial:08x}\r{body}"
            f"--- \r * Origin: The hub ({ZONE}:{NET}/{HUB})\r"
            f"SEEN-BY: 5020/1 {NET}/{HUB} 99\r\x01PATH: 5020/1 {NET}/{HUB}\r")
    m = struct.pack("<7H", 2, HUB, US, NET, NET, 0, 0)
    m += b"12 Dec 26  18:00:00\0" + b"All\0" + b"Sender\0" + f"Subject {serial}\0".encode()
    return m + text.encode("cp437") + b"\0"


def tag_of(a):
    return f"AREA.{a:05d}"


def write_packets(folder, messages, areas, per_packet=10000):
    """Packets of at most `per_packet` messages; areas interleave message by message."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for start in range(0, messages, per_packet):
        name = os.path.join(folder, f"{start // per_packet:08x}.pkt")
        with open(name, "wb") as f:
            f.write(packet_header())
            for i in range(start, min(messages, start + per_packet)):
                f.write(message(i + 1, tag_of(i % areas + 1)))
            f.write(b"\0\0")
        names.append(name)
    return names


def crlf(lines):
    return "".join(l + "\r\n" for l in lines)


def setup_ours(bindir, root, areas, packets):
    for d in ("Inbound", "Outbound", "Message_Bases", "System", "IPC"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    ctl = [f"ADDRESS {ZONE}:{NET}/{US}@fidonet", "NETAREA 1", "INBOUND Inbound", "OUTBOUND Outbound",
           "MSGDIR Message_Bases", "AREAFILE Echo.Areas", "LOGFILE TollMr.Log", "VERBOSE 1",
           f"MAXDUPES 2000", f"PASSWORD {ZONE}:{NET}/{HUB} {PASSWORD.decode()}"]
    with open(os.path.join(root, "TOLLMR.CTL"), "w", newline="") as f:
        f.write(crlf(ctl))
    with open(os.path.join(root, "Echo.Areas"), "w", newline="") as f:
        f.write(crlf(f"ECHO {tag_of(a)} {a + 1} {ZONE}:{NET}/{HUB} {LINKS[0]} {LINKS[1]}"
                     for a in range(1, areas + 1)))
    lines = ["AREABEGIN", "NAME Netmail", "NUMBER 1", "AREAEND"]
    for a in range(1, areas + 1):
        lines += ["AREABEGIN", f"NAME Area{a}", f"NUMBER {a + 1}", "AREAEND"]
    with open(os.path.join(root, "System", "Message_Areas"), "w", newline="") as f:
        f.write(crlf(lines))
    # An empty user base: the toss looks netmail and personal mail up in it.
    open(os.path.join(root, "Users"), "wb").close()
    subprocess.run([os.path.join(bindir, "quellin")], cwd=root, stdout=subprocess.DEVNULL, check=True,
                   env=dict(os.environ, VIPC=os.path.join(root, "IPC")))
    for p in packets:
        shutil.copy(p, os.path.join(root, "Inbound"))


def setup_crashmail(root, areas, packets):
    for d in ("inbound", "outbound", "packets", "tmp", "msg"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    p = [f'SYSOP "Bench"', f'LOGFILE "{root}/crashmail.log"', "LOGLEVEL 1",
         f'DUPEFILE "{root}/crashmail.dupes" 2000', "DUPEMODE BAD", f"DEFAULTZONE {ZONE}",
         f'INBOUND "{root}/inbound"', f'OUTBOUND "{root}/outbound"', f'TEMPDIR "{root}/tmp"',
         f'CREATEPKTDIR "{root}/tmp"', f'PACKETDIR "{root}/packets"', "JAM_MAXOPEN 100", f'STATSFILE "{root}/crashmail.stats"',
         f"AKA {ZONE}:{NET}/{US}.0", 'DOMAIN "fidonet"',
         f'NODE {ZONE}:{NET}/{HUB}.0 "" "{PASSWORD.decode()}"']
    for link in LINKS:
        p.append(f'NODE {ZONE}:{NET}/{link}.0 "" ""')
    p.append(f'NETMAIL "NETMAIL" {ZONE}:{NET}/{US}.0 JAM "{root}/msg/netmail"')
    p.append(f'AREA "BAD" {ZONE}:{NET}/{US}.0 JAM "{root}/msg/bad"')
    for a in range(1, areas + 1):
        p.append(f'AREA "{tag_of(a)}" {ZONE}:{NET}/{US}.0 JAM "{root}/msg/a{a}"')
        p.append(f"EXPORT {ZONE}:{NET}/{HUB}.0 {ZONE}:{NET}/{LINKS[0]}.0 {ZONE}:{NET}/{LINKS[1]}.0")
    with open(os.path.join(root, "crashmail.prefs"), "w") as f:
        f.write("\n".join(p) + "\n")
    for pk in packets:
        shutil.copy(pk, os.path.join(root, "inbound"))


def timed(argv, cwd, env=None):
    """Seconds the program took, its sync included, and its peak RSS in KB."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    os.sync()
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{argv[0]} failed ({p.returncode}): {err.decode(errors='replace')[-400:]}")
    return elapsed, usage.ru_maxrss


def tree_bytes(path):
    total = 0
    for d, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(d, f))
    return total


def toss_ours(bindir, packets, areas, work):
    ours = os.path.join(work, "ours")
    setup_ours(bindir, ours, areas, packets)
    env = dict(os.environ, VIPC=os.path.join(ours, "IPC"))
    os.sync()
    t, rss = timed([os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL", "I", "S"], ours, env)
    if os.listdir(os.path.join(ours, "Inbound")):
        print(f"  warning: our inbound not empty: {os.listdir(os.path.join(ours, 'Inbound'))[:5]}")
    return t, rss, ours


def toss_crashmail(packets, areas, work):
    cm = os.path.join(work, "crashmail")
    setup_crashmail(cm, areas, packets)
    os.sync()
    t, _ = timed(["crashmail", "SETTINGS", os.path.join(cm, "crashmail.prefs"), "TOSS"], cm)
    if os.listdir(os.path.join(cm, "inbound")):
        print("  warning: crashmail's inbound not empty")
    shutil.rmtree(cm)
    return t


def copy_written(ours, work):
    """cp and a sync of what our toss wrote (message bases and outbound)."""
    written = [os.path.join(ours, "Message_Bases"), os.path.join(ours, "Outbound")]
    size = sum(tree_bytes(p) for p in written)
    copy = os.path.join(work, "copy")
    os.makedirs(copy)
    os.sync()
    t, _ = timed(["cp", "-r"] + written + [copy], work)
    shutil.rmtree(copy)
    return t, size


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def spread(values, fmt):
    """The median and, with more than one run, the range: "2.79 (2.51-3.02)"."""
    text = fmt.format(median(values))
    if len(values) > 1:
        text += " (" + fmt.format(min(values)) + "-" + fmt.format(max(values)) + ")"
    return text


def load_average():
    return "{:.1f}".format(os.getloadavg()[0])


def run_case(bindir, messages, areas, work, repeats):
    """Ours, crashmail and cp+sync in turn, `repeats` times (the order
    alternating, so a load that comes and goes hits all alike); medians."""
    packets = write_packets(os.path.join(work, "pkts"), messages, areas)
    have_cm = shutil.which("crashmail") is not None
    t_ours, t_cm, t_cp, t_fixed, rss = [], [], [], [], []
    size = 0
    for r in range(repeats):
        def ours_and_cp():
            t, _, root = toss_ours(bindir, [], areas, work)
            t_fixed.append(t)
            shutil.rmtree(root)
            t, peak, root = toss_ours(bindir, packets, areas, work)
            t_ours.append(t)
            rss.append(peak)
            tc, sz = copy_written(root, work)
            t_cp.append(tc)
            shutil.rmtree(root)
            return sz
        if r % 2 == 0:
            size = ours_and_cp()
            if have_cm:
                t_cm.append(toss_crashmail(packets, areas, work))
        else:
            if have_cm:
                t_cm.append(toss_crashmail(packets, areas, work))
            size = ours_and_cp()
    mo, mp, mf = median(t_ours), median(t_cp), median(t_fixed)
    line = (f"{messages:>7} msgs {areas:>6} areas: ours {spread([messages / t for t in t_ours], '{:.0f}')} msg/s"
            f" ({mo:.2f} s, peak RSS {spread([k / 1024 for k in rss], '{:.1f}')} MB)")
    if t_cm:
        mc = median(t_cm)
        line += (f"  crashmail {spread([messages / t for t in t_cm], '{:.0f}')} msg/s ({mc:.2f} s)"
                 f"  ratio {spread([c / o for c, o in zip(t_cm, t_ours)], '{:.2f}')}")
    line += (f"  cp+sync {mp:.2f} s of {size / 1e6:.1f} MB (ours/cp {spread([o / c for o, c in zip(t_ours, t_cp)], '{:.1f}')};"
             f" less the run's fixed {mf:.2f} s: {spread([(o - f) / c for o, f, c in zip(t_ours, t_fixed, t_cp)], '{:.1f}')})")
    line += f"  [{repeats} runs each]"
    print(line, flush=True)
    return mo, (median(t_cm) if t_cm else None), mp


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "release", "bin"))
    ap.add_argument("--cases", default="10000x100,50000x100,200000x100,50000x2000,50000x10000")
    ap.add_argument("--repeats", type=int, default=3, help="runs of each tosser per case (medians)")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    if not shutil.which("crashmail"):
        print("crashmail is not installed: only our figures (scripts/deps.sh installs it)")
    print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} of them for this run (taskset),"
          f" load average {load_average()} at the start", flush=True)
    for case in args.cases.split(","):
        messages, areas = (int(x) for x in case.split("x"))
        with tempfile.TemporaryDirectory(prefix="tosscmp-") as work:
            run_case(bindir, messages, areas, work, max(1, args.repeats))
        print(f"  (load average {load_average()})", flush=True)


if __name__ == "__main__":
    main()
