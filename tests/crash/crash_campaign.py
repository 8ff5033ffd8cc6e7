#!/usr/bin/env python3
"""Kills the tosser at random moments of a toss and checks that nothing was
lost and nothing left inconsistent.

Each trial builds a fresh scratch BBS (one hub sending echomail for every
area, one link the areas are forwarded to), starts tollmr_vio on the packet
set, kills it with SIGKILL at a random moment (once a random number of the
messages is stored, from none to all, so start-up, toss and the last phases
all get kills; as often as --kills-per-trial says, each time running it
again), then runs it to completion and checks:

  - every message is stored in its area's message base and forwarded to the
    link (found in the outbound packets); written in batches (the tosser's
    way with room on the disk), none twice; written message by message
    (--message-by-message), at most the message in hand at each kill again:
    the duplicates of a trial, stored and forwarded, no more than its kills;
  - the three files of every message base agree: whole records, one index
    record per header, each index record that of its own header and text,
    each text inside ".Text";
  - every outbound packet is well formed (header, packed messages, the end);
  - the last packet, which arrives cut inside its last message's text, is
    set aside whole as one "*.BAD" in the inbound (never lost, never set
    aside twice), its last message neither stored nor forwarded; the
    inbound holds nothing else.

  crash_campaign.py [--bin build/release/bin] [--trials 100] [--messages 20000]
                    [--areas 20] [--per-packet 1000] [--kills-per-trial 1] [--seed N]
                    [--maxfeed N] [--message-by-message]

Exits 0 when every trial passed; prints the figures either way.
"""
import argparse
import os
import random
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "tosser"))
import toss_compare as tc  # noqa: E402  (the scratch BBS and the packet writer)

LINK = tc.LINKS[0]
HEADER_SIZE, INDEX_SIZE, PACKET_HEADER_SIZE = 295, 22, 58
RUN_TIMEOUT = 600


def setup(bindir, root, packets, areas, maxfeed=None):
    tc.setup_ours(bindir, root, areas, packets)
    if maxfeed is not None:
        # Routings every so many forwarded messages: kills land in them often.
        with open(os.path.join(root, "TOLLMR.CTL"), "a", newline="") as f:
            f.write(tc.crlf([f"MAXFEED {maxfeed}"]))
    # One link per area: the hub the mail comes from and the link it goes to.
    with open(os.path.join(root, "Echo.Areas"), "w", newline="") as f:
        f.write(tc.crlf(f"ECHO {tc.tag_of(a)} {a + 1} {tc.ZONE}:{tc.NET}/{tc.HUB} {LINK}"
                        for a in range(1, areas + 1)))


# Set by --message-by-message: the tosser runs under a file-size limit, so it
# writes each message as it comes instead of in batches.
FSIZE_LIMIT = None


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FSIZE_LIMIT, FSIZE_LIMIT))


def tosser(bindir, root):
    return subprocess.Popen([os.path.join(bindir, "tollmr_vio"), "TOLLMR.CTL", "I", "S"], cwd=root,
                            env=dict(os.environ, VIPC=os.path.join(root, "IPC")),
                            preexec_fn=limit_file_size if FSIZE_LIMIT else None,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def run_to_end(bindir, root):
    p = tosser(bindir, root)
    _, err = p.communicate(timeout=RUN_TIMEOUT)
    if p.returncode != 0:
        raise RuntimeError(f"tollmr_vio ended with {p.returncode}: {err.decode(errors='replace')[-400:]}")


def stored_count(root):
    total = 0
    with os.scandir(os.path.join(root, "Message_Bases")) as it:
        for e in it:
            if e.name.endswith(".Data"):
                total += e.stat().st_size // HEADER_SIZE
    return total


def run_and_kill(bindir, root, target, delay):
    """Kills the tosser `delay` seconds after the message bases hold `target`
    messages (a moment anywhere from its start-up to its last phase); False
    when it ended before that."""
    p = tosser(bindir, root)
    deadline = None
    while p.poll() is None:
        now = time.perf_counter()
        if deadline is None and stored_count(root) >= target:
            deadline = now + delay
        if deadline is not None and now >= deadline:
            p.send_signal(signal.SIGKILL)
            p.wait()
            return True
        time.sleep(0.001)
    return False


# --- The message base -------------------------------------------------------

def name_hash16(text):
    h = 0
    for c in text:
        if 0x61 <= c <= 0x7A:
            c -= 0x20
        h ^= c
        out = h & 1
        h >>= 1
        if out:
            h ^= 0xA000
    return h


def slot(raw):
    return raw.split(b"\0", 1)[0]


def msgid_serial(text):
    """The MSGID serial as the index holds it (0 when there is none)."""
    limit = text[:1024]
    if limit.startswith(b"\x01MSGID: "):
        at = 8
    else:
        at = limit.find(b"\r\x01MSGID: ")
        if at < 0:
            return 0
        at += 9
    rest = text[at:].lstrip(b" ")
    parts = rest.split(b" ", 1)
    if len(parts) < 2:
        return 0
    digits = b""
    for c in parts[1]:
        if chr(c) not in "0123456789abcdefABCDEF":
            break
        digits += bytes([c])
    value = int(digits, 16) if digits else 0
    return min(value, 0x7FFFFFFF)


def check_area(base, problems):
    """The subjects of the area's messages in order; problems appended."""
    def read(suffix):
        try:
            with open(base + suffix, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""
    data, index, text = read(".Data"), read(".Index"), read(".Text")
    name = os.path.basename(base)
    if len(data) % HEADER_SIZE:
        problems.append(f"{name}.Data: {len(data)} bytes, not whole headers")
    count = len(data) // HEADER_SIZE
    if len(index) != count * INDEX_SIZE:
        problems.append(f"{name}.Index: {len(index) // INDEX_SIZE} records (+{len(index) % INDEX_SIZE} bytes)"
                        f" for {count} headers")
    subjects = []
    for i in range(count):
        h = data[i * HEADER_SIZE:(i + 1) * HEADER_SIZE]
        frm, to, subj = slot(h[4:64]), slot(h[64:124]), slot(h[124:194])
        length, offset = struct.unpack_from("<II", h, 245)
        subjects.append(subj.decode("cp437"))
        if offset + length > len(text):
            problems.append(f"{name}: message {i + 1}'s text lies outside .Text")
            continue
        if (i + 1) * INDEX_SIZE > len(index):
            continue
        rec = struct.unpack_from("<3H4I", index, i * INDEX_SIZE)
        want = (name_hash16(to), name_hash16(frm), name_hash16(subj))
        serial = msgid_serial(text[offset:offset + length])
        if rec[:3] != want or rec[4] != serial:
            problems.append(f"{name}: index record {i + 1} is not that of its header")
    return subjects


# --- Outbound packets -------------------------------------------------------

def parse_packet(path, problems):
    """The MSGID serials of the packet's messages; problems appended."""
    with open(path, "rb") as f:
        raw = f.read()
    name = os.path.relpath(path)
    if len(raw) < PACKET_HEADER_SIZE + 2 or struct.unpack_from("<H", raw, 18)[0] != 2:
        problems.append(f"{name}: no packet header")
        return []
    at, serials = PACKET_HEADER_SIZE, []
    while True:
        if at + 2 > len(raw):
            problems.append(f"{name}: ends without the end mark")
            return serials
        kind = struct.unpack_from("<H", raw, at)[0]
        if kind == 0:
            if at + 2 != len(raw):
                problems.append(f"{name}: {len(raw) - at - 2} bytes behind the end mark")
            return serials
        if kind != 2 or at + 14 + 20 > len(raw):
            problems.append(f"{name}: bad packed message at {at}")
            return serials
        at += 14 + 20
        for limit in (36, 36, 72):
            end = raw.find(b"\0", at, at + limit)
            if end < 0:
                problems.append(f"{name}: header text without its end at {at}")
                return serials
            at = end + 1
        end = raw.find(b"\0", at)
        if end < 0:
            problems.append(f"{name}: message text without its end at {at}")
            return serials
        serials.append(msgid_serial(raw[at:end]))
        at = end + 1


def forwarded(root, problems):
    serials = []
    for d, _, files in os.walk(os.path.join(root, "Outbound")):
        for f in files:
            path = os.path.join(d, f)
            with open(path, "rb") as fh:
                head = fh.read(PACKET_HEADER_SIZE)
            if f.lower().endswith((".pkt", ".out", ".cut", ".hut", ".dut")) or \
                    (len(head) == PACKET_HEADER_SIZE and struct.unpack_from("<H", head, 18)[0] == 2):
                serials += parse_packet(path, problems)
    return serials


# --- One trial --------------------------------------------------------------

# The last packet as it arrives: cut inside its last message's text (the
# text's NUL and the end word missing). Set by cut_last_packet.
CUT_PACKET = None


def cut_last_packet(path):
    global CUT_PACKET
    with open(path, "rb") as f:
        raw = f.read()
    CUT_PACKET = raw[:-5]
    with open(path, "wb") as f:
        f.write(CUT_PACKET)


def check(root, messages, areas, kills, repeats_allowed):
    """`repeats_allowed`: the duplicates (stored, and forwarded) a trial may have.
    The last message is the damaged one of the cut packet."""
    problems = []
    damaged = messages
    messages -= 1
    stored = {}
    for a in range(1, areas + 1):
        for subj in check_area(os.path.join(root, "Message_Bases", f"Area{a}"), problems):
            stored.setdefault(subj, []).append(a)
    lost = dup_stored = 0
    for i in range(messages):
        where = stored.get(f"Subject {i + 1}", [])
        if not where:
            lost += 1
        elif set(where) != {i % areas + 1}:
            problems.append(f"message {i + 1} stored in area(s) {where}")
        dup_stored += max(0, len(where) - 1)
    out = {}
    for s in forwarded(root, problems):
        out[s] = out.get(s, 0) + 1
    not_sent = sum(1 for i in range(messages) if out.get(i + 1, 0) == 0)
    dup_sent = sum(max(0, n - 1) for n in out.values())
    if lost:
        problems.append(f"{lost} messages not stored")
    if not_sent:
        problems.append(f"{not_sent} messages not forwarded")
    if dup_stored > repeats_allowed or dup_sent > repeats_allowed:
        problems.append(f"{dup_stored} stored and {dup_sent} forwarded duplicates for {kills} kills"
                        f" ({repeats_allowed} allowed)")
    if stored.get(f"Subject {damaged}") or out.get(damaged):
        problems.append(f"the damaged message {damaged} was stored or forwarded")
    left = sorted(os.listdir(os.path.join(root, "Inbound")))
    bad = [n for n in left if n.upper().endswith(".BAD")]
    if len(bad) != 1 or len(left) != 1:
        problems.append(f"inbound does not hold just the cut packet set aside: {left[:5]}")
    else:
        with open(os.path.join(root, "Inbound", bad[0]), "rb") as f:
            if f.read() != CUT_PACKET:
                problems.append(f"{bad[0]} is not the cut packet as it came")
    return problems, dup_stored, dup_sent


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "release", "bin"))
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--areas", type=int, default=20)
    ap.add_argument("--per-packet", type=int, default=1000)
    ap.add_argument("--kills-per-trial", type=int, default=1)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--maxfeed", type=int, default=None, help="route every so many forwarded messages")
    ap.add_argument("--message-by-message", action="store_true",
                    help="run the tosser under a file-size limit, which makes it write message by message")
    ap.add_argument("--keep", action="store_true", help="keep the scratch BBS of a failed trial")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    if args.message_by_message:
        global FSIZE_LIMIT
        FSIZE_LIMIT = 1 << 30
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"crash campaign: {args.trials} trials x {args.kills_per_trial} kills, {args.messages} messages "
          f"in {args.areas} areas, {'message by message' if args.message_by_message else 'in batches'}, "
          f"seed {seed}", flush=True)

    totals = dict(kills=0, missed=0, dup_stored=0, dup_sent=0, failed=0)
    with tempfile.TemporaryDirectory(prefix="crash-") as work:
        packets = tc.write_packets(os.path.join(work, "pkts"), args.messages, args.areas, args.per_packet)
        cut_last_packet(packets[-1])
        # A toss without kills: the checks must hold, and its time bounds the moments.
        root = os.path.join(work, "clean")
        setup(bindir, root, packets, args.areas, args.maxfeed)
        start = time.perf_counter()
        run_to_end(bindir, root)
        full = time.perf_counter() - start
        problems, _, _ = check(root, args.messages, args.areas, 0, 0)
        if problems:
            print("the toss without kills already fails:\n  " + "\n  ".join(problems[:20]))
            return 1
        print(f"a whole toss takes {full:.2f} s", flush=True)

        for trial in range(1, args.trials + 1):
            root = os.path.join(work, f"trial{trial}")
            setup(bindir, root, packets, args.areas, args.maxfeed)
            kills = 0
            moments = []
            # The moments: a number of stored messages each, plus a pause of
            # up to a millisecond or two, so start-up, the toss and the end
            # phases all get their kills.
            for target in sorted(rng.randint(0, args.messages) for _ in range(args.kills_per_trial)):
                delay = rng.uniform(0.0, 0.002)
                moments.append(f"{target}+{delay * 1000:.1f}ms")
                if run_and_kill(bindir, root, target, delay):
                    kills += 1
                else:
                    totals["missed"] += 1
            run_to_end(bindir, root)
            problems, ds, dsent = check(root, args.messages, args.areas, kills,
                                        kills if args.message_by_message else 0)
            totals["kills"] += kills
            totals["dup_stored"] += ds
            totals["dup_sent"] += dsent
            if problems:
                totals["failed"] += 1
                print(f"trial {trial} (killed at {', '.join(moments)} stored messages) FAILED:\n  " + "\n  ".join(problems[:20]),
                      flush=True)
                if args.keep:
                    kept = tempfile.mkdtemp(prefix="crash-failed-")
                    os.rename(root, os.path.join(kept, "bbs"))
                    print(f"  kept in {kept}/bbs")
                    continue
            elif trial % 10 == 0 or args.trials <= 10:
                print(f"trial {trial}: ok ({totals['kills']} kills so far)", flush=True)
            subprocess.run(["rm", "-rf", root])

    print(f"crash campaign: {totals['kills']} kills in {args.trials} trials ({totals['missed']} runs ended before "
          f"their kill), {args.messages} messages a trial; duplicates: {totals['dup_stored']} stored, "
          f"{totals['dup_sent']} forwarded; failed trials: {totals['failed']}", flush=True)
    return 1 if totals["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
