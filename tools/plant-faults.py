#!/usr/bin/env python3
"""Plants small faults in source files one at a time and runs tests on each.

A fault is one change on one line: a comparison or logical operator turned
into its neighbour, + and - swapped, an integer constant (decimal or hex)
changed, true and false swapped, a logical not dropped, or a statement
deleted. The candidates
of all files are listed, a sample is drawn (fixed seed), and each is built
and tested in one of JOBS copies of the tree (each with its own dev build).
A fault that does not build is left out; one that builds and passes the
quick tests is run against the wider tests; one that passes those too
survives and is printed with its line.

usage: tools/plant-faults.py [--sample N] [--seed S] [--jobs J] [--work DIR]
                             [--quick-test CMD]... [--wide-test CMD]...
                             [--retry LOG] FILE...
CMD runs in the copy's top directory (sh -c); exit 0 means the tests passed.
--retry LOG plants again the survivors that LOG lists (the output of an
earlier run), each on the line that still reads as it did, so that tests
added since are held against them; a line that changed is counted as gone.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys

OPERATORS = [
    (r"==", "!="), (r"!=", "=="),
    (r"(?<![<>=!-])<=", "<"), (r"(?<![<>=!-])>=", ">"),
    (r"(?<![<>\-])<(?![<=])", "<="), (r"(?<![<>\-])>(?![>=])", ">="),
    (r"&&", "||"), (r"\|\|", "&&"),
    (r" \+ ", " - "), (r" - ", " + "),
    (r"\btrue\b", "false"), (r"\bfalse\b", "true"),
    (r"!(?=[A-Za-z_(])", ""),
]
NUMBER = re.compile(r"(?<![\w.])(?:0x[0-9a-fA-F]+|\d+)(?![\w.])")


def masked(line):
    """The line with the insides of string and character literals and a
    trailing // comment blanked, so that no fault lands there."""
    out = []
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                out.append("__")
                i += 2
                continue
            out.append(c if c == quote else "_")
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith("//", i):
            out.append(" " * (len(line) - i))
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)[: len(line)]


def candidates(path):
    faults = []
    with open(path) as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines):
        stripped = line.strip()
        if not stripped or stripped.startswith(("//", "#", "*", "/*")):
            continue
        view = masked(line)
        for pattern, replacement in OPERATORS:
            for m in re.finditer(pattern, view):
                faults.append((path, number, m.start(), m.end(), replacement))
        for m in NUMBER.finditer(view):
            value = int(m.group(0), 0)
            changed = 0 if value == 1 else value + 1
            shown = hex(changed) if m.group(0).startswith("0x") else str(changed)
            faults.append((path, number, m.start(), m.end(), shown))
        if stripped.endswith(";") and "{" not in stripped and "}" not in stripped:
            faults.append((path, number, 0, len(line), ""))
    return faults


def retried(log, top):
    """The survivors of an earlier run's output, found again by their text."""
    faults = []
    with open(log) as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        m = re.match(r"SURVIVED (\S+):(\d+)$", line)
        if not m or i + 2 >= len(lines):
            continue
        path, number = m.group(1), int(m.group(2)) - 1
        before, after = lines[i + 1][4:], lines[i + 2][4:]
        with open(os.path.join(top, path)) as source:
            text = source.read().split("\n")
        near = sorted(range(len(text)), key=lambda n: abs(n - number))
        found = [n for n in near if text[n].strip() == before.strip()]
        if not found:
            print(f"GONE {path}:{number + 1}: {before.strip()}", flush=True)
            continue
        n = found[0]
        indent = text[n][: len(text[n]) - len(text[n].lstrip())]
        faults.append((path, n, 0, len(text[n]), indent + after.strip() if after.strip() else ""))
    return faults


def copy_if_changed(source, target):
    """Copies a file that differs, with a new time, so that the build sees
    it; one that is the same keeps its time and its objects."""
    if os.path.exists(target):
        with open(source, "rb") as a, open(target, "rb") as b:
            if a.read() == b.read():
                return target
    shutil.copyfile(source, target)
    shutil.copymode(source, target)
    return target


def run(command, cwd, timeout):
    try:
        return subprocess.run(command, cwd=cwd, shell=True, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sample", type=int, default=300)
    parser.add_argument("--seed", type=int, default=25)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--work", default="/tmp/plant-faults")
    parser.add_argument("--quick-test", action="append", default=[])
    parser.add_argument("--wide-test", action="append", default=[])
    parser.add_argument("--retry")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    top = subprocess.check_output(["git", "rev-parse", "--show-toplevel"], text=True).strip()
    faults = []
    for path in args.files:
        faults += candidates(os.path.relpath(os.path.abspath(path), top))
    random.Random(args.seed).shuffle(faults)
    faults = faults[: args.sample]
    if args.retry:
        faults = retried(args.retry, top)
    print(f"{len(faults)} faults drawn (seed {args.seed})", flush=True)

    copies = []
    for job in range(args.jobs):
        copy = os.path.join(args.work, f"copy{job}")
        # The tree as it is now; a copy made before keeps its build.
        fresh = not os.path.isdir(copy)
        shutil.copytree(top, copy, ignore=shutil.ignore_patterns("build", ".git"), symlinks=True,
                        dirs_exist_ok=True, copy_function=copy_if_changed)
        if fresh:
            subprocess.check_call("cmake --preset dev >/dev/null", cwd=copy, shell=True)
        copies.append(copy)
    build = "cmake --build --preset dev -j 1 >/dev/null 2>&1"
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        # The first builds share the machine: about four compilers at once in all.
        first = build.replace("-j 1", "-j %d" % max(1, 4 // args.jobs))
        list(pool.map(lambda c: run(first, c, 3600), copies))

    free = list(copies)
    results = {"unbuilt": 0, "killed": 0, "survived": []}

    def one(fault):
        path, number, start, end, replacement = fault
        copy = free.pop()
        try:
            source = os.path.join(copy, path)
            with open(source) as f:
                original = f.read()
            lines = original.split("\n")
            line = lines[number]
            lines[number] = line[:start] + replacement + line[end:]
            with open(source, "w") as f:
                f.write("\n".join(lines))
            try:
                if run(build, copy, 900) != 0:
                    if args.retry:
                        # Why a fault that built before does not now.
                        with open(os.path.join(args.work, "unbuilt.log"), "a") as log:
                            log.write(f"== {path}:{number + 1}\n")
                            log.flush()
                            subprocess.run(build.split(">")[0], cwd=copy, shell=True, stdout=log,
                                           stderr=subprocess.STDOUT)
                    return "unbuilt", fault, line, lines[number]
                for command in args.quick_test + args.wide_test:
                    if run(command, copy, 600) != 0:
                        return "killed", fault, line, lines[number]
                return "survived", fault, line, lines[number]
            finally:
                with open(source, "w") as f:
                    f.write(original)
        finally:
            free.append(copy)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for verdict, fault, before, after in pool.map(one, faults):
            if verdict == "unbuilt" and args.retry:
                print(f"UNBUILT {fault[0]}:{fault[1] + 1}: {after.strip()}", flush=True)
            if verdict == "survived":
                results["survived"].append((fault, before, after))
                print(f"SURVIVED {fault[0]}:{fault[1] + 1}\n  - {before.strip()}\n  + {after.strip()}",
                      flush=True)
            else:
                results[verdict] += 1
    built = len(faults) - results["unbuilt"]
    print(f"{len(faults)} drawn, {built} built, {results['killed']} killed, "
          f"{len(results['survived'])} survived")
    return 0


if __name__ == "__main__":
    sys.exit(main())
