#!/usr/bin/env python3
"""Plants small faults in C++ sources one at a time and runs tests on each.

Each fault is one change of one line: a comparison or arithmetic operator
swapped, && and || swapped, true and false swapped, an integer constant
moved by one, a '!' removed, or a statement deleted. A sample of them (a
fixed seed, so that a run can be repeated) is tried in scratch copies of the
tree, each copy with a build of its own, one fault at a time per copy: the
copy is rebuilt and the tests are run. A fault whose build fails is left out;
one that a test fails on (or that makes a test time out) is caught; the rest
survived and are listed, each with its line, for a reader to judge.

usage: plant-faults.py [--sample N] [--jobs J] [--seed S] [--tests REGEX]
                       [--scratch DIR] [--preset P] [--again LOG] FILE...
(--again LOG tries again only the faults that survived in the run that
printed LOG, for instance once the tests are stronger.)
(FILE relative to the top of the tree; run from anywhere in it.)
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import threading

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (pattern, replacement) pairs; each match of a pattern in a line is one fault.
# Binary operators stand between spaces (.clang-format), which tells them from
# template brackets, '->' and unary signs.
SWAPS = [
    (r"(?<= )==(?= )", "!="),
    (r"(?<= )!=(?= )", "=="),
    (r"(?<= )<=(?= )", "<"),
    (r"(?<= )>=(?= )", ">"),
    (r"(?<= )<(?= )", "<="),
    (r"(?<= )>(?= )", ">="),
    (r"(?<= )&&(?= )", "||"),
    (r"(?<= )\|\|(?= )", "&&"),
    (r"(?<= )\+(?= )", "-"),
    (r"(?<= )-(?= )", "+"),
    (r"(?<= )\*(?= )", "/"),
    (r"\+\+", "--"),
    (r"(?<= )\+=(?= )", "-="),
    (r"\btrue\b", "false"),
    (r"\bfalse\b", "true"),
    (r"!(?=[\w(])", ""),
]
NUMBER = re.compile(r"(?<![\w.])(0x[0-9a-fA-F]+|\d+)(?![\w.])")
STATEMENT = re.compile(r"^\s+[A-Za-z_*(][^;{}]*;\s*$")
DECLARATION = re.compile(
    r"^\s*(const |static |constexpr |thread_local |auto |std::|int |long |bool |unsigned |char |"
    r"ssize_t |pollfd |struct |using |return|case |break|continue|default)")


def code_part(line):
    """The line without its string literals and its // comment (same length)."""
    out = []
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            out.append(" ")
            if c == "\\" and i + 1 < len(line):
                out.append(" ")
                i += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(" ")
        elif line.startswith("//", i):
            out.append(" " * (len(line) - i))
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def faults_of(path):
    """Every fault of the file: (line index, new line, description)."""
    with open(os.path.join(TOP, path)) as f:
        lines = f.read().split("\n")
    faults = []
    for index, line in enumerate(lines):
        stripped = line.strip()
        if (not stripped or stripped.startswith(("#", "//", "/*", "*")) or "#include" in line or
                "operator" in line or "template" in line):
            continue
        code = code_part(line)
        for pattern, replacement in SWAPS:
            for match in re.finditer(pattern, code):
                new = line[:match.start()] + replacement + line[match.end():]
                faults.append((index, new, "%r -> %r" % (match.group(0), replacement)))
        for match in NUMBER.finditer(code):
            text = match.group(1)
            value = int(text, 0)
            for changed in sorted({value + 1, value - 1 if value > 0 else 1}):
                shown = ("0x%x" if text.startswith("0x") else "%d") % changed
                new = line[:match.start()] + shown + line[match.end():]
                faults.append((index, new, "%s -> %s" % (text, shown)))
        if STATEMENT.match(code) and not DECLARATION.match(code):
            faults.append((index, "", "statement deleted"))
    return lines, faults


class Copy:
    """A scratch copy of the tree with a build of its own."""

    def __init__(self, root, preset):
        self.root = root
        self.preset = preset
        self.build = os.path.join(root, "build", preset)

    def make(self):
        # The tree as it is now (a copy kept from an earlier run is brought up
        # to date, and its build with it).
        shutil.copytree(TOP, self.root, symlinks=True, dirs_exist_ok=True,
                        ignore=lambda d, names: [n for n in names if d == TOP and
                                                 n in ("build", ".git")])
        if not os.path.isdir(self.build):
            subprocess.run(["cmake", "--preset", self.preset], cwd=self.root, check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", self.build, "-j", "1"], check=True,
                       stdout=subprocess.DEVNULL)

    def run(self, path, lines, fault, tests, log):
        index, new, _ = fault
        target = os.path.join(self.root, path)
        changed = list(lines)
        changed[index] = new
        with open(target, "w") as f:
            f.write("\n".join(changed))
        try:
            built = subprocess.run(["cmake", "--build", self.build, "-j", "1"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if built.returncode != 0:
                return "unbuilt"
            ran = subprocess.run(["ctest", "--test-dir", self.build, "-R", tests, "--timeout", "60",
                                  "--stop-on-failure", "-j", "1"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if ran.returncode != 0:
                failed = re.findall(r"\d+ - (\S+) \(", ran.stdout)
                log.write("  by %s\n" % " ".join(failed[:3]))
                return "caught"
            return "survived"
        finally:
            with open(target, "w") as f:
                f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sample", type=int, default=0, help="faults to try (0: all)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tests", default=".", help="ctest -R of the tests to run")
    parser.add_argument("--scratch", default="/tmp/kbx-faults")
    parser.add_argument("--preset", default="dev")
    parser.add_argument("--again", help="the output of an earlier run: its survivors alone")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    work = []
    for path in args.files:
        lines, faults = faults_of(path)
        work += [(path, lines, fault) for fault in faults]
    print("%d faults in %s" % (len(work), " ".join(args.files)), flush=True)
    random.Random(args.seed).shuffle(work)
    if args.sample:
        work = work[:args.sample]
    if args.again:
        with open(args.again) as f:
            wanted = {line[len("survived: "):].rstrip("\n") for line in f
                      if line.startswith("survived: ")}
        work = [(path, lines, fault) for path, lines, fault in work
                if "%s:%d %s | %s" % (path, fault[0] + 1, fault[2], fault[1].strip()) in wanted]

    copies = [Copy(os.path.join(args.scratch, "copy%d" % i), args.preset) for i in range(args.jobs)]
    builds = [threading.Thread(target=copy.make) for copy in copies]
    for thread in builds:
        thread.start()
    for thread in builds:
        thread.join()
    results = {"caught": 0, "survived": 0, "unbuilt": 0}
    survivors = []
    lock = threading.Lock()
    queue = list(enumerate(work))

    def worker(copy):
        while True:
            with lock:
                if not queue:
                    return
                number, (path, lines, fault) = queue.pop(0)
            log = _Lines()
            verdict = copy.run(path, lines, fault, args.tests, log)
            with lock:
                results[verdict] += 1
                index, new, what = fault
                print("%4d %-8s %s:%d %s | %s%s" % (number, verdict, path, index + 1, what,
                                                    new.strip(), log.text.rstrip()), flush=True)
                if verdict == "survived":
                    survivors.append("%s:%d %s | %s" % (path, index + 1, what, new.strip()))

    threads = [threading.Thread(target=worker, args=(copy,)) for copy in copies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("tried %d: caught %d, survived %d, did not build %d" %
          (len(work), results["caught"], results["survived"], results["unbuilt"]))
    for survivor in sorted(survivors):
        print("survived: " + survivor)
    return 0


class _Lines:
    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text


if __name__ == "__main__":
    sys.exit(main())
