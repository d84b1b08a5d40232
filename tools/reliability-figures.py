#!/usr/bin/env python3
"""Writes the figures of the last `tools/test.sh` run into docs/reliability.md.

The figures that change with the code (tests per preset, allocation failure
points of the torture test, fuzzing executions, the load tests) are read from
what the run left in build/: `build/test-summary.txt` (written by
tools/test.sh) and each preset's `build/PRESET/Testing/Temporary/LastTest.log`
(ctest's record of every test's output). The block between the two
`figures` markers of docs/reliability.md is replaced; everything else in the
file is left as it is.

    tools/test.sh && python3 tools/reliability-figures.py          # write
    python3 tools/reliability-figures.py --print                    # show only
"""

import argparse
import datetime
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN = "<!-- figures: begin (tools/reliability-figures.py writes this block) -->"
END = "<!-- figures: end -->"


def test_blocks(log_path):
    """Yields (test name, output text) for each test in a ctest LastTest.log."""
    if not log_path.is_file():
        return
    text = log_path.read_text(errors="replace")
    for match in re.finditer(r"^\d+/\d+ Test: (\S+)\n(.*?)(?=^\d+/\d+ Test: |\Z)", text, re.M | re.S):
        yield match.group(1), match.group(2)


def summary_rows():
    path = ROOT / "build" / "test-summary.txt"
    if not path.is_file():
        sys.exit(f"{path} not found: run tools/test.sh first")
    lines = path.read_text().splitlines()
    rows = []
    for line in lines[:-1]:
        name, _, rest = line.partition(":")
        rows.append((name.strip(), " ".join(rest.split())))
    return rows, lines[-1] if lines else ""


def torture_points():
    for name, out in test_blocks(ROOT / "build/dev/Testing/Temporary/LastTest.log"):
        match = re.search(r"torture: (\d+) allocation failure points tried, all clean", out)
        if match:
            return match.group(1)
    return None


def load_figures():
    rows = []
    for preset in ("dev", "asan", "tsan"):
        for name, out in test_blocks(ROOT / f"build/{preset}/Testing/Temporary/LastTest.log"):
            if name != "kbx_host_load":
                continue
            match = re.search(r"load: (\d+) requests served, \d+ checked, (\d+) failures.*?p99 latency ([\d.]+ ms)", out)
            seconds = re.search(r"passed: \d+ requests in (\d+) s", out)
            if match:
                rows.append((preset, seconds.group(1) if seconds else "?", match.group(1), match.group(2), match.group(3)))
    return rows


def fuzz_figures():
    rows = []
    for name, out in test_blocks(ROOT / "build/fuzz/Testing/Temporary/LastTest.log"):
        runs = re.findall(r"Done (\d+) runs in (\d+) second", out)
        corpus = re.findall(r"corp: (\d+)/", out)
        if runs:
            rows.append((name, f"{int(runs[-1][0]):,}", runs[-1][1], corpus[-1] if corpus else "?"))
    return rows


def block():
    rows, total = summary_rows()
    when = datetime.datetime.fromtimestamp(
        (ROOT / "build" / "test-summary.txt").stat().st_mtime, datetime.timezone.utc)
    out = [BEGIN, "",
           f"`tools/test.sh` of {when:%Y-%m-%d %H:%M} UTC on a {os.cpu_count()}-core machine "
           f"(`python3 tools/reliability-figures.py` wrote this block from that run's logs).", "",
           "| preset | result |", "|--------|--------|"]
    out += [f"| `{name}` | {result} |" for name, result in rows]
    out += ["", f"Whole run: {total}.", ""]
    fuzz = fuzz_figures()
    if fuzz:
        out += ["| fuzz target | executions | seconds | corpus after |",
                "|-------------|-----------:|--------:|-------------:|"]
        out += [f"| `{n}` | {r} | {s} | {c} |" for n, r, s, c in fuzz]
        out.append("")
    out += ["| check | figure |", "|-------|--------|"]
    points = torture_points()
    if points:
        out.append(f"| allocation-failure torture of \"list_server\" (`dev`): points tried | {points}, all clean |")
    for preset, seconds, served, failures, p99 in load_figures():
        out.append(f"| load against `kbx-host serve` (`{preset}`, {seconds} s, 8 connections): "
                   f"requests served / failed, p99 | {int(served):,} / {failures}, {p99} |")
    out += ["", END]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--print", action="store_true", help="print the block, write nothing")
    args = parser.parse_args()
    text = block()
    if args.print:
        print(text)
        return
    doc = ROOT / "docs" / "reliability.md"
    content = doc.read_text()
    if BEGIN not in content or END not in content:
        sys.exit(f"{doc}: the figures markers are missing")
    head, rest = content.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    doc.write_text(head + text + tail)
    print(f"wrote the figures of the last run into {doc.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
