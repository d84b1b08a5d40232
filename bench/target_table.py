#!/usr/bin/env python3
"""Puts two call_bench JSON outputs side by side, the appliance's build (run
under qemu-ppc) and the PC's: the handler's and the floor's peak bytes held
per host on each, and the handler's time against its floor on each. Times
under an emulator are not the appliance's: only the ratios are compared.

  bench/target_table.py call-ppc.json call-x86_64.json
"""
import sys

from medians import load_medians

CASES = {0: "whole list, no sort", 1: "whole list, sort_by=name", 2: "page of 50, sort_by=name"}


def main(target_path, host_path):
    target = load_medians(target_path)
    host = load_medians(host_path)
    print("| hosts | case | ppc32 handler peak B/host | ppc32 floor peak B/host |"
          " x86_64 handler peak B/host | x86_64 floor peak B/host |"
          " ppc32 / x86_64 (handler) | ppc32 time ratio | x86_64 time ratio |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for n in sorted({k[1] for k in target} & {k[1] for k in host}):
        for case, label in CASES.items():
            t_ours, t_floor = target[("Handler", n, case)], target[("Floor", n, case)]
            h_ours, h_floor = host[("Handler", n, case)], host[("Floor", n, case)]
            print(f"| {n:,} | {label} | {t_ours['peak_B_per_host']:.0f} | "
                  f"{t_floor['peak_B_per_host']:.0f} | {h_ours['peak_B_per_host']:.0f} | "
                  f"{h_floor['peak_B_per_host']:.0f} | "
                  f"{t_ours['peak_B_per_host'] / h_ours['peak_B_per_host']:.2f} | "
                  f"{t_ours['real_time'] / t_floor['real_time']:.3f} | "
                  f"{h_ours['real_time'] / h_floor['real_time']:.3f} |")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
