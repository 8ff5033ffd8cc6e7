#!/usr/bin/env python3
"""The re-indexer's description passes (/D and /P) on a base of many
records: system calls per record (strace -c -f) and wall time over several
runs, each on a fresh copy of the same base; with --old-bin, the same for
another build beside it, and the files each build leaves compared byte for
byte.

  bench/filebase/quorrin_io.py --bin build/release/bin [--old-bin DIR]
                               [--records 50000] [--runs 5]

Wall time (least, median, most) and the median of user plus system time,
which the load of other programs disturbs less. The base: records over 50 areas, some blank, names with blanks and names
that share the 20 characters a key holds; File.Descriptions with a live
block for most records, dead blocks, orphans, headers in another case or
area, lines longer than a stored line, and stale offsets in the records.
Exits 1 when the builds' files differ.
"""
import argparse
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

RECORD = struct.Struct("<31sI20s13sIIIBBBBIIHhHH")
assert RECORD.size == 100


def record(name, area, desc_offset, size=1000, date=0x5A21):
    return RECORD.pack(name.encode(), size, b"Uploader", b"", 0, 10, area, 0, 0, 0, 0, desc_offset, 0, 0, 0, 0, date)


def make_base(root, records):
    """Writes File.Data, File.Descriptions and File.Paths of `records`
    records into root/Files (the indexes are made by quorrin /N)."""
    files = os.path.join(root, "Files")
    os.makedirs(files, exist_ok=True)
    data, desc = bytearray(), bytearray()
    for i in range(records):
        area = 1 + i % 50
        if i % 97 == 5:
            name = ""
        elif i % 50 == 7:
            name = "My File %d.zip" % i
        elif i % 61 == 3:
            # Longer than a key: the next such name of the area shares its key.
            name = "a_rather_long_name_shared_%06d.zip" % i
        else:
            name = "F%06d.ZIP" % i
        data += record(name, area, (i * 37) % 5000)
        if not name or i % 13 == 4:
            continue
        header = name if i % 9 else name.lower()
        if i % 29 == 2:
            # An earlier block of the same file, dead since.
            desc += b":%s %d\r\n:old text\r\n" % (header.encode(), area)
        desc += b";%s %d\r\n" % (header.encode(), area)
        for k in range(1 + i % 3):
            desc += b"Line %d of file %d" % (k, i) + (b" long" * 120 if i % 211 == 9 else b"") + b"\r\n"
        if i % 37 == 1:
            desc += b";ORPHAN%06d.ZIP %d\r\nnobody's\r\n" % (i, area)
        if i % 41 == 6:
            desc += b";%s %d\r\nwrong area\r\n" % (name.encode(), area + 1)
    with open(os.path.join(files, "File.Data"), "wb") as f:
        f.write(data)
    with open(os.path.join(files, "File.Descriptions"), "wb") as f:
        f.write(desc)
    open(os.path.join(files, "File.Paths"), "wb").close()


def run(bindir, root, option, strace_out=None):
    argv = [os.path.join(bindir, "quorrin"), option]
    if strace_out:
        argv = ["strace", "-c", "-f", "-o", strace_out] + argv
    env = dict(os.environ, VIPC=os.path.join(root, "IPC"))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(argv, cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    elapsed = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if done.returncode != 0:
        sys.exit("quorrin %s failed (%d):\n%s" % (option, done.returncode, done.stdout.decode(errors="replace")))
    return elapsed, cpu


def calls(strace_out):
    with open(strace_out) as f:
        for line in f:
            words = line.split()
            # "100.00  seconds  usecs/call  calls  [errors]  total"
            if words and words[-1] == "total":
                return int(words[3])
    return 0


def files_of(root):
    out = {}
    folder = os.path.join(root, "Files")
    for name in ("File.Data", "File.Descriptions", "File.Old", "File.New", "File.Relink"):
        path = os.path.join(folder, name)
        out[name] = open(path, "rb").read() if os.path.exists(path) else None
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--old-bin")
    parser.add_argument("--records", type=int, default=50000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    builds = [("new", os.path.abspath(args.bin))]
    if args.old_bin:
        builds.insert(0, ("old", os.path.abspath(args.old_bin)))
    parent = "/dev/shm" if os.path.isdir("/dev/shm") else None
    scratch = tempfile.mkdtemp(prefix="quorrin-io-", dir=parent)
    try:
        pristine = os.path.join(scratch, "pristine")
        os.makedirs(os.path.join(pristine, "IPC"))
        make_base(pristine, args.records)
        run(builds[0][1], pristine, "/N")
        work = os.path.join(scratch, "work")
        trace = os.path.join(scratch, "strace")
        print("%d records; %d cores, load %s" % (args.records, os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
        print("%-6s %-5s %10s %10s %10s %10s %12s" % ("pass", "build", "calls/rec", "min s", "median s", "max s",
                                                      "median cpu s"))
        differ = False
        for option in ("/D", "/P"):
            results = {}
            for label, bindir in builds:
                shutil.rmtree(work, ignore_errors=True)
                shutil.copytree(pristine, work)
                run(bindir, work, option, trace)
                per_record = calls(trace) / args.records
                results[label] = files_of(work)
                times, cpus = [], []
                for _ in range(args.runs):
                    shutil.rmtree(work)
                    shutil.copytree(pristine, work)
                    wall, cpu = run(bindir, work, option)
                    times.append(wall)
                    cpus.append(cpu)
                print("%-6s %-5s %10.2f %10.3f %10.3f %10.3f %12.3f" % (
                    option, label, per_record, min(times), statistics.median(times), max(times),
                    statistics.median(cpus)))
            if len(results) == 2:
                same = results["old"] == results["new"]
                differ |= not same
                print("%-6s files of both builds %s" % (option, "identical" if same else "DIFFER: " + ", ".join(
                    n for n in results["old"] if results["old"][n] != results["new"][n])))
        return 1 if differ else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
