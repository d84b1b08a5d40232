#!/usr/bin/env python3
"""Turns call_bench's JSON output into the Markdown table of bench/README.md:
median time of the handler against its floor per number of hosts and case,
with the bytes taken from malloc and the peak held, per host; when the run
holds "Before" (another build's handler, KBX_BENCH_BEFORE), its time and peak
and this build's handler's ratios to them as well."""
import sys

from medians import load_medians

CASES = {0: "whole list, no sort", 1: "whole list, sort_by=name", 2: "page of 50, sort_by=name"}


def main(path):
    median = load_medians(path)
    before = any(k[0] == "Before" for k in median)
    head = ("| hosts | case | floor ms | handler ms | time ratio | floor alloc B/host |"
            " handler alloc B/host | floor peak B/host | handler peak B/host | peak ratio |")
    rule = "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    if before:
        head += " before ms | time / before | before peak B/host | peak / before |"
        rule += "---:|---:|---:|---:|"
    print(head)
    print(rule)
    for n in sorted({k[1] for k in median}):
        for case, label in CASES.items():
            floor = median[("Floor", n, case)]
            ours = median[("Handler", n, case)]
            line = (f"| {n:,} | {label} | {floor['real_time']:.2f} | {ours['real_time']:.2f} | "
                    f"{ours['real_time'] / floor['real_time']:.3f} | "
                    f"{floor['alloc_B_per_host']:.0f} | {ours['alloc_B_per_host']:.0f} | "
                    f"{floor['peak_B_per_host']:.0f} | {ours['peak_B_per_host']:.0f} | "
                    f"{ours['peak_B_per_host'] / floor['peak_B_per_host']:.3f} |")
            if before:
                old = median[("Before", n, case)]
                line += (f" {old['real_time']:.2f} | {ours['real_time'] / old['real_time']:.3f} | "
                         f"{old['peak_B_per_host']:.0f} | "
                         f"{ours['peak_B_per_host'] / old['peak_B_per_host']:.3f} |")
            print(line)

if __name__ == "__main__":
    main(sys.argv[1])
