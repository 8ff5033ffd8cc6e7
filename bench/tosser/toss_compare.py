#!/usr/bin/env python3
"""Tosses one generated packet set with our tosser and with crashmail, side by
side, and times writing the same bytes with cp and a sync.

Every message is echomail from the hub 2:5047/14 for one of the areas, stored
once and forwarded to two links (2:5047/15 and 2:5047/16). Both tossers run
as whole processes on a fresh scratch BBS, followed by a sync (ours syncs at
its end too; the figure counts it either way), with the same dupe window
(MAXDUPES keys an area: crashmail's one dupe file holds that many times the
areas) and the same number of message bases kept open (crashmail's
JAM_MAXOPEN is our bound, unless its four files an area would pass the limit
of open descriptors). After each run what each side wrote is counted:
messages stored in each area's message base and messages forwarded in the
packets for each link, per area; both must hold every message once, or the
case fails.

The tossers and the copy run in turn, several times, and the medians are
printed with the range of the runs behind each (lowest-highest): messages per
second of each, the ratio (crashmail's time over ours, run by run), the cp
figure and the peak resident memory of each tosser. The peak is the child's
ru_maxrss from wait4. A child of this script starts as a copy of it and
carries its memory into that figure, so each tosser is started by a small
shell and waited for here as an orphan (this script is its subreaper): the
shell's own memory is the least the figure can show, and it is printed at
the start. The machine's core count and its load average before and after
each case are printed with them.

Every run of ours spends a fixed time whatever it tosses: start-up, and the
end steps of the run (a 256 ms pause after the run mutex is let go, the
final sync). A run with nothing to toss on the same scratch BBS measures
them, and the cp figure is given both for the whole run and for the toss
alone (the run less that fixed time).

A case is <messages>x<areas>, optionally followed by /<bytes> (the size of
a packed message, about 320 by default) and /one (all messages in one
packet instead of packets of 10,000): 100000x100/1400/one is 100,000
messages of about 1.4 KB in one packet.

  toss_compare.py [--bin build/release/bin] [--cases 10000x100,100000x100/1400/one] [--repeats 3]
                  [--old /path/to/an/older/bin] [--ours-only]
  taskset -c 0,1 toss_compare.py ...    (the same on two cores)
"""
import argparse
import ctypes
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
PER_PACKET = 10000
MAXDUPES = 2000
# Our bound of open message areas (tosser/toss/AreaCache.cpp): three files an
# area, some descriptors held back, at most this many.
OUR_MAX_OPEN, OUR_RESERVED_FDS = 8192, 256


def packet_header():
    h = struct.pack("<12H", HUB, US, 2026, 11, 12, 18, 0, 0, 0, 2, NET, NET)
    h += bytes([0xFE, 1]) + PASSWORD.ljust(8, b"\0")
    h += struct.pack("<4H", ZONE, ZONE, 0, 0x0100)
    h += bytes([0, 1]) + struct.pack("<5H", 0x0001, ZONE, ZONE, 0, 0) + b"\0" * 4
    assert len(h) == 58
    return h


LINES = ("Quoting the last few messages of the thread, since the mail came in out of order",
         "here and some of you will have missed the start of it. The hub's feed was down",
         "for two days last week, so expect a burst of older mail in the coming runs.",
         "I have put the new node list up for file request as usual; the difference file",
         "is there too for those who keep their lists up to date by hand. Thank you all",
         "for the patience while the disk was being replaced on the main system here.")


def body_of(serial, size):
    """About 320 bytes of message in all by default; with `size`, lines of
    text (a quote among them) until the packed message is about that long."""
    if not size:
        return ("This is a message of a benchmark, long enough to look like a real one\r"
                "with a second line of text and a quote:\r > JU> and the answer to it.\r")
    lines, length, i = [], 240, serial
    while length < size:
        line = LINES[i % len(LINES)]
        if i % 4 == 1:
            line = " JU> " + line[:60]
        lines.append(line)
        length += len(line) + 1
        i += 1
    return "\r".join(lines) + "\r"


def message(serial, tag, size=0):
    body = body_of(serial, size)
    text = (f"AREA:{tag}\r\x01MSGID: {ZONE}:{NET}/{HUB} {serial:08x}\r{body}"
            f"--- \r * Origin: The hub ({ZONE}:{NET}/{HUB})\r"
            f"SEEN-BY: 5020/1 {NET}/{HUB} 99\r\x01PATH: 5020/1 {NET}/{HUB}\r")
    m = struct.pack("<7H", 2, HUB, US, NET, NET, 0, 0)
    m += b"12 Dec 26  18:00:00\0" + b"All\0" + b"Sender\0" + f"Subject {serial}\0".encode()
    return m + text.encode("cp437") + b"\0"


def tag_of(a):
    return f"AREA.{a:05d}"


def write_packets(folder, messages, areas, per_packet=PER_PACKET, size=0):
    """Packets of at most `per_packet` messages (0: one packet); areas
    interleave message by message."""
    os.makedirs(folder, exist_ok=True)
    per_packet = per_packet or max(1, messages)
    names = []
    for start in range(0, messages, per_packet):
        name = os.path.join(folder, f"{start // per_packet:08x}.pkt")
        with open(name, "wb") as f:
            f.write(packet_header())
            for i in range(start, min(messages, start + per_packet)):
                f.write(message(i + 1, tag_of(i % areas + 1), size))
            f.write(b"\0\0")
        names.append(name)
    return names


def crlf(lines):
    return "".join(l + "\r\n" for l in lines)


def our_open_bound():
    soft = os.sysconf("SC_OPEN_MAX")
    if soft <= OUR_RESERVED_FDS + 3:
        return 1
    return max(1, min(OUR_MAX_OPEN, (soft - OUR_RESERVED_FDS) // 3))


def setup_ours(bindir, root, areas, packets, maxdupes=MAXDUPES):
    for d in ("Inbound", "Outbound", "Message_Bases", "System", "IPC"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    ctl = [f"ADDRESS {ZONE}:{NET}/{US}@fidonet", "NETAREA 1", "INBOUND Inbound", "OUTBOUND Outbound",
           "MSGDIR Message_Bases", "AREAFILE Echo.Areas", "LOGFILE TollMr.Log", "VERBOSE 1",
           f"MAXDUPES {maxdupes}", f"PASSWORD {ZONE}:{NET}/{HUB} {PASSWORD.decode()}"]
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


def crashmail_open_bound(areas):
    """Our bound of open areas, where crashmail's four files an area fit."""
    soft = os.sysconf("SC_OPEN_MAX")
    return max(1, min(areas, our_open_bound(), (soft - OUR_RESERVED_FDS) // 4))


def setup_crashmail(root, areas, packets, maxdupes=MAXDUPES):
    for d in ("inbound", "outbound", "packets", "tmp", "msg"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    p = [f'SYSOP "Bench"', f'LOGFILE "{root}/crashmail.log"', "LOGLEVEL 1",
         f'DUPEFILE "{root}/crashmail.dupes" {maxdupes * areas}', "DUPEMODE BAD", f"DEFAULTZONE {ZONE}",
         f'INBOUND "{root}/inbound"', f'OUTBOUND "{root}/outbound"', f'TEMPDIR "{root}/tmp"',
         f'CREATEPKTDIR "{root}/tmp"', f'PACKETDIR "{root}/packets"',
         f"JAM_MAXOPEN {crashmail_open_bound(areas)}", f'STATSFILE "{root}/crashmail.stats"',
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


# PR_SET_CHILD_SUBREAPER: orphans of our children are handed to us, so a
# tosser started by a shell that has ended is still ours to wait for.
_subreaper = False


def _become_subreaper():
    global _subreaper
    if not _subreaper:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(36, 1, 0, 0, 0) != 0:
            sys.exit(f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}")
        _subreaper = True


def timed(argv, cwd, env=None):
    """Seconds the program took, its sync included, and its peak RSS in KB
    (ru_maxrss of wait4 on the program itself). A shell starts it in the
    background and ends; the program, which began as a copy of that small
    shell rather than of this script, is then waited for here."""
    _become_subreaper()
    fd, errfile = tempfile.mkstemp(prefix="tosscmp-err-")
    os.close(fd)
    try:
        start = time.perf_counter()
        sh = subprocess.Popen(["/bin/sh", "-c", 'e=$1; shift; "$@" </dev/null >/dev/null 2>"$e" & echo $!',
                               "sh", errfile] + list(argv),
                              cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        pid = int(sh.stdout.readline())
        sh.stdout.close()
        sh.wait()
        _, status, usage = os.wait4(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        os.sync()
        elapsed = time.perf_counter() - start
        if code != 0:
            with open(errfile, "rb") as f:
                sys.exit(f"{argv[0]} failed ({code}): {f.read().decode(errors='replace')[-400:]}")
    finally:
        os.unlink(errfile)
    return elapsed, usage.ru_maxrss


def tree_bytes(path):
    total = 0
    for d, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(d, f))
    return total


# What each side wrote: {("stored", tag): n} and {("forwarded", node, tag): n}.
def packet_counts(path, counts):
    """Counts the echomail of a type-2 packet by its destination and AREA line."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 60 or struct.unpack_from("<H", data, 18)[0] != 2:
        return False
    node = struct.unpack_from("<H", data, 2)[0]
    pos = 58
    while pos + 2 <= len(data) and struct.unpack_from("<H", data, pos)[0] == 2:
        pos += 14
        for _ in range(4):  # date, to, from, subject
            pos = data.index(b"\0", pos) + 1
        end = data.index(b"\0", pos)
        text = data[pos:end]
        tag = text[5:text.index(b"\r")].decode("cp437") if text.startswith(b"AREA:") else ""
        key = ("forwarded", node, tag)
        counts[key] = counts.get(key, 0) + 1
        pos = end + 1
    return True


def live_records(path, size, live):
    """Records of `size` bytes in the file for which live(bytes, offset)
    holds; 0 when there is no such file."""
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        raw = f.read()
    return sum(1 for i in range(0, len(raw) - size + 1, size) if live(raw, i))


def folder_packets(counts, root, *folders):
    for folder in folders:
        for d, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                packet_counts(os.path.join(d, name), counts)


def count_ours(root, areas):
    counts = {}
    for a in range(1, areas + 1):
        # Headers of 295 bytes, the status word at 285 (bit 0: deleted).
        counts[("stored", tag_of(a))] = live_records(
            os.path.join(root, "Message_Bases", f"Area{a}.Data"), 295,
            lambda raw, i: not struct.unpack_from("<H", raw, i + 285)[0] & 0x0001)
    folder_packets(counts, root, "Outbound")
    return counts


def count_crashmail(root, areas):
    counts = {}
    for a in range(1, areas + 1):
        # JAM's index: 8 bytes a message, its header's offset 0xFFFFFFFF when it has none.
        counts[("stored", tag_of(a))] = live_records(
            os.path.join(root, "msg", f"a{a}.jdx"), 8,
            lambda raw, i: struct.unpack_from("<I", raw, i + 4)[0] != 0xFFFFFFFF)
    # Its packets wait in the packet folder, named by flow files in the outbound.
    folder_packets(counts, root, "outbound", "packets")
    return counts


def expected_counts(messages, areas):
    counts = {}
    for a in range(1, areas + 1):
        n = messages // areas + (1 if a <= messages % areas else 0)
        if n:
            counts[("stored", tag_of(a))] = n
            for link in LINKS:
                counts[("forwarded", link, tag_of(a))] = n
        else:
            counts[("stored", tag_of(a))] = 0
    return counts


def check_counts(side, counts, expected):
    """Every message stored once and forwarded once to each link, or the case fails."""
    if counts == expected:
        return
    wrong = sorted(k for k in set(counts) | set(expected) if counts.get(k, 0) != expected.get(k, 0))
    shown = ", ".join(f"{' '.join(map(str, k))}: {counts.get(k, 0)} of {expected.get(k, 0)}" for k in wrong[:6])
    sys.exit(f"{side} did not store or forward every message once ({len(wrong)} counts wrong): {shown}")


def toss_ours(bindir, packets, areas, work, expected=None):
    ours = os.path.join(work, "ours")
    setup_ours(bindir, ours, areas, packets)
    env = dict(os.environ, VIPC=os.path.join(ours, "IPC"))
    os.sync()
    t, rss = timed([os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL", "I", "S"], ours, env)
    if os.listdir(os.path.join(ours, "Inbound")):
        sys.exit(f"our inbound is not empty after the toss: {os.listdir(os.path.join(ours, 'Inbound'))[:5]}")
    if expected is not None:
        check_counts("our tosser", count_ours(ours, areas), expected)
    return t, rss, ours


def toss_crashmail(packets, areas, work, expected):
    cm = os.path.join(work, "crashmail")
    setup_crashmail(cm, areas, packets)
    os.sync()
    t, rss = timed(["crashmail", "SETTINGS", os.path.join(cm, "crashmail.prefs"), "TOSS"], cm)
    if os.listdir(os.path.join(cm, "inbound")):
        sys.exit("crashmail's inbound is not empty after the toss")
    check_counts("crashmail", count_crashmail(cm, areas), expected)
    shutil.rmtree(cm)
    return t, rss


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


def parse_case(text):
    """<messages>x<areas>[/<bytes>][/one] -> (messages, areas, bytes, per packet)."""
    parts = text.split("/")
    messages, areas = (int(x) for x in parts[0].split("x"))
    size, per_packet = 0, PER_PACKET
    for p in parts[1:]:
        if p == "one":
            per_packet = 0
        else:
            size = int(p)
    return messages, areas, size, per_packet


def run_case(bindir, case, work, repeats, ours_only=False, old_bindir=None):
    """Ours, crashmail and cp+sync in turn, `repeats` times (the order
    alternating, so a load that comes and goes hits all alike); medians.
    With `old_bindir` an older build of ours tosses the same packets in each
    round too, beside the others."""
    messages, areas, size, per_packet = parse_case(case)
    packets = write_packets(os.path.join(work, "pkts"), messages, areas, per_packet, size)
    packet_bytes = sum(os.path.getsize(p) for p in packets)
    expected = expected_counts(messages, areas)
    have_cm = not ours_only and shutil.which("crashmail") is not None
    t_ours, t_cm, t_cp, t_fixed, rss, rss_cm, t_old, rss_old = [], [], [], [], [], [], [], []
    size_out = 0
    for r in range(repeats):
        def ours_and_cp():
            t, _, root = toss_ours(bindir, [], areas, work)
            t_fixed.append(t)
            shutil.rmtree(root)
            t, peak, root = toss_ours(bindir, packets, areas, work, expected)
            t_ours.append(t)
            rss.append(peak)
            tc, sz = copy_written(root, work)
            t_cp.append(tc)
            shutil.rmtree(root)
            return sz

        def crashmail():
            t, peak = toss_crashmail(packets, areas, work, expected)
            t_cm.append(t)
            rss_cm.append(peak)

        def old():
            t, peak, root = toss_ours(old_bindir, packets, areas, work, expected)
            t_old.append(t)
            rss_old.append(peak)
            shutil.rmtree(root)
        if r % 2 == 0:
            size_out = ours_and_cp()
            if old_bindir:
                old()
            if have_cm:
                crashmail()
        else:
            if have_cm:
                crashmail()
            if old_bindir:
                old()
            size_out = ours_and_cp()
    mo, mp, mf = median(t_ours), median(t_cp), median(t_fixed)
    shape = (f"{messages:>7} msgs {areas:>6} areas, {packet_bytes / messages:.0f} B a message,"
             f" {len(packets)} packet{'s' if len(packets) > 1 else ''}")
    line = (f"{shape}: ours {spread([messages / t for t in t_ours], '{:.0f}')} msg/s"
            f" ({mo:.2f} s, peak RSS {spread([k / 1024 for k in rss], '{:.1f}')} MB)")
    if t_cm:
        mc = median(t_cm)
        line += (f"  crashmail {spread([messages / t for t in t_cm], '{:.0f}')} msg/s ({mc:.2f} s,"
                 f" peak RSS {spread([k / 1024 for k in rss_cm], '{:.1f}')} MB)"
                 f"  ratio {spread([c / o for c, o in zip(t_cm, t_ours)], '{:.2f}')}")
    line += (f"  cp+sync {mp:.2f} s of {size_out / 1e6:.1f} MB (ours/cp {spread([o / c for o, c in zip(t_ours, t_cp)], '{:.1f}')};"
             f" less the run's fixed {mf:.2f} s: {spread([(o - f) / c for o, f, c in zip(t_ours, t_fixed, t_cp)], '{:.1f}')})")
    line += f"  [{repeats} runs each; every message stored and forwarded to both links once"
    line += ", on both sides]" if t_cm else "]"
    if t_old:
        line += (f"\n    old build: {spread([messages / t for t in t_old], '{:.0f}')} msg/s"
                 f" ({median(t_old):.2f} s, peak RSS {spread([k / 1024 for k in rss_old], '{:.1f}')} MB);"
                 f" new over old, time {spread([n / o for n, o in zip(t_ours, t_old)], '{:.2f}')},"
                 f" peak RSS {spread([n / o for n, o in zip(rss, rss_old)], '{:.2f}')}")
    print(line, flush=True)
    return mo, (median(t_cm) if t_cm else None), mp


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "release", "bin"))
    ap.add_argument("--cases", default="10000x100,50000x100,200000x100,50000x2000,50000x10000,"
                                       "10000x100/1400/one,100000x100/1400/one")
    ap.add_argument("--repeats", type=int, default=3, help="runs of each tosser per case (medians)")
    ap.add_argument("--ours-only", action="store_true", help="leave crashmail out")
    ap.add_argument("--old", help="the bin folder of an older build of ours, run beside the others")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    if not args.ours_only and not shutil.which("crashmail"):
        print("crashmail is not installed: only our figures (scripts/deps.sh installs it)")
    with tempfile.TemporaryDirectory(prefix="tosscmp-") as work:
        _, floor = timed(["true"], work)
    print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} of them for this run (taskset),"
          f" load average {load_average()} at the start; MAXDUPES {MAXDUPES} an area on both sides;"
          f" peak memory cannot show less than {floor / 1024:.1f} MB (the starting shell's)", flush=True)
    for case in args.cases.split(","):
        with tempfile.TemporaryDirectory(prefix="tosscmp-") as work:
            run_case(bindir, case, work, max(1, args.repeats), args.ours_only,
                     os.path.abspath(args.old) if args.old else None)
        print(f"  (load average {load_average()})", flush=True)


if __name__ == "__main__":
    main()
