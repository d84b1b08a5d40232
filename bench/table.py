#!/usr/bin/env python3
"""Turns sort_bench's JSON output into the Markdown table of bench/README.md:
median times per N, ours against the floor, and memory beyond the result."""
import sys

from medians import load_medians


def main(path):
    median = load_medians(path)
    sizes = sorted({k[1] for k in median})
    print("| N | case | floor ms | ours ms | ours / floor | baseline ms | ours extra B/record |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for n in sizes:
        for page in (0, 1):
            for desc in (0, 1):
                floor = median[("Floor", n, page, desc)]
                ours = median[("Ours", n, page, desc)]
                base = median[("Baseline", n, page, desc)]
                case = ("page of 50" if page else "whole list") + (", desc" if desc else ", asc")
                print(f"| {n:,} | {case} | {floor['real_time']:.3f} | {ours['real_time']:.3f} | "
                      f"{ours['real_time'] / floor['real_time']:.2f} | {base['real_time']:.3f} | "
                      f"{ours['extra_B_per_record']:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1])
