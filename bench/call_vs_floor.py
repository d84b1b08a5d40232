#!/usr/bin/env python3
"""Measures `kbx-host call` end to end against the floor process call_floor.

For each number of hosts it writes the hosts file (call_floor make-hosts),
then, for each case, runs the two programs in pairs, alternating which goes
first, and takes from each run its wall time and its peak resident set size
(getrusage of the child). Every answer must equal the floor's byte for byte.
Prints a Markdown table of the medians and of the median ratio of the pairs.

With --before DIR, the kbx-host of another build tree (with its own module)
runs in the same rounds as a third program, and the table gains its medians
and the median ratios of this build's kbx-host to it.

usage: bench/call_vs_floor.py [--build DIR] [--before DIR] [--runs N] [--hosts N,N,...]
                              [--cases I,I,...]   (0 whole list, 1 sorted, 2 page of 50)
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

CASES = [
    ("whole list, no sort", []),
    ("whole list, sort_by=name", ["sort_by=name"]),
    ("page of 50, sort_by=name", ["sort_by=name", "limit=50"]),
]


def run(argv, env, out_path):
    """Runs argv with stdout to out_path; returns (seconds, peak RSS KiB)."""
    with open(out_path, "wb") as out:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=out, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return seconds, usage.ru_maxrss


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--before", help="another build tree whose kbx-host runs alongside")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--hosts", default="100000,1000000")
    parser.add_argument("--cases", default="0,1,2")
    args = parser.parse_args()
    host_bin = os.path.join(args.build, "bin", "kbx-host")
    floor_bin = os.path.join(args.build, "bin", "call_floor")

    before_bin = os.path.join(args.before, "bin", "kbx-host") if args.before else None

    head = "| hosts | case | kbx-host s | floor s | time ratio | kbx-host MiB | floor MiB | memory ratio |"
    rule = "|---:|---|---:|---:|---:|---:|---:|---:|"
    if before_bin:
        head += " before s | time / before | before MiB | memory / before |"
        rule += "---:|---:|---:|---:|"
    print(head)
    print(rule)
    with tempfile.TemporaryDirectory() as scratch:
        for n in (int(h) for h in args.hosts.split(",")):
            hosts = os.path.join(scratch, f"hosts_{n}.json")
            subprocess.run([floor_bin, "make-hosts", str(n), hosts], check=True)
            floor_env = dict(os.environ, QARO_FHOST_FILE=hosts)
            for name, params in (CASES[int(c)] for c in args.cases.split(",")):
                call = ["--hosts", hosts, "call", "QARO.KBX.Client", "1", "list_server"] + params
                programs = [("ours", [host_bin] + call, os.environ),
                            ("floor", [floor_bin] + params, floor_env)]
                if before_bin:
                    programs.append(("before", [before_bin] + call, os.environ))
                runs = {label: [] for label, _, _ in programs}
                for i in range(args.runs):
                    # Each round starts with another program.
                    order = programs[i % len(programs):] + programs[:i % len(programs)]
                    digests = set()
                    for label, argv, env in order:
                        out = os.path.join(scratch, label + ".out")
                        runs[label].append(run(argv, env, out))
                        digests.add(digest(out))
                    if len(digests) != 1:
                        sys.exit(f"answers differ: {n} hosts, {name}")
                ours, floor = runs["ours"], runs["floor"]

                def ratio(a, b, k):
                    return statistics.median(x[k] / y[k] for x, y in zip(a, b))

                line = (f"| {n:,} | {name} | {statistics.median(o[0] for o in ours):.3f} | "
                        f"{statistics.median(f[0] for f in floor):.3f} | {ratio(ours, floor, 0):.3f} | "
                        f"{statistics.median(o[1] for o in ours) / 1024:.1f} | "
                        f"{statistics.median(f[1] for f in floor) / 1024:.1f} | "
                        f"{ratio(ours, floor, 1):.3f} |")
                if before_bin:
                    before = runs["before"]
                    line += (f" {statistics.median(b[0] for b in before):.3f} | "
                             f"{ratio(ours, before, 0):.3f} | "
                             f"{statistics.median(b[1] for b in before) / 1024:.1f} | "
                             f"{ratio(ours, before, 1):.3f} |")
                print(line, flush=True)


if __name__ == "__main__":
    main()
