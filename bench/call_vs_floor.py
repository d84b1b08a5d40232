#!/usr/bin/env python3
"""Measures `kbx-host call` end to end against the floor process call_floor.

For each number of hosts it writes the hosts file (call_floor make-hosts),
then, for each case, runs the two programs in pairs, alternating which goes
first, and takes from each run its wall time and its peak resident set size
(getrusage of the child). Every answer must equal the floor's byte for byte.
Prints a Markdown table of the medians and of the median ratio of the pairs.

usage: bench/call_vs_floor.py [--build DIR] [--runs N] [--hosts N,N,...]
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
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--hosts", default="100000,1000000")
    args = parser.parse_args()
    host_bin = os.path.join(args.build, "bin", "kbx-host")
    floor_bin = os.path.join(args.build, "bin", "call_floor")

    print("| hosts | case | kbx-host s | floor s | time ratio | kbx-host MiB | floor MiB |"
          " memory ratio |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as scratch:
        for n in (int(h) for h in args.hosts.split(",")):
            hosts = os.path.join(scratch, f"hosts_{n}.json")
            subprocess.run([floor_bin, "make-hosts", str(n), hosts], check=True)
            floor_env = dict(os.environ, QARO_FHOST_FILE=hosts)
            for name, params in CASES:
                ours_argv = [host_bin, "--hosts", hosts, "call", "QARO.KBX.Client", "1",
                             "list_server"] + params
                floor_argv = [floor_bin] + params
                ours_out = os.path.join(scratch, "ours.out")
                floor_out = os.path.join(scratch, "floor.out")
                ours, floor = [], []
                for i in range(args.runs):
                    if i % 2 == 0:
                        ours.append(run(ours_argv, os.environ, ours_out))
                        floor.append(run(floor_argv, floor_env, floor_out))
                    else:
                        floor.append(run(floor_argv, floor_env, floor_out))
                        ours.append(run(ours_argv, os.environ, ours_out))
                    if digest(ours_out) != digest(floor_out):
                        sys.exit(f"answers differ: {n} hosts, {name}")
                time_ratio = statistics.median(o[0] / f[0] for o, f in zip(ours, floor))
                rss_ratio = statistics.median(o[1] / f[1] for o, f in zip(ours, floor))
                print(f"| {n:,} | {name} | {statistics.median(o[0] for o in ours):.3f} | "
                      f"{statistics.median(f[0] for f in floor):.3f} | {time_ratio:.3f} | "
                      f"{statistics.median(o[1] for o in ours) / 1024:.1f} | "
                      f"{statistics.median(f[1] for f in floor) / 1024:.1f} | {rss_ratio:.3f} |",
                      flush=True)


if __name__ == "__main__":
    main()
