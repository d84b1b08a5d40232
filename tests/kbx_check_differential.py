#!/usr/bin/env python3
"""kbx-check's verdict against what loading the file really does, over
damaged copies of module files.

Each seed (an intact module file) is copied COUNT times in all, each copy
with one damage drawn from a fixed seed: a word or byte of the dynamic
entries or the program headers changed, a byte anywhere flipped, or the
file cut short. For every file, intact or not:

  - kbx-check gives its verdict (exit 0 passes it);
  - the loader loads it: on the PC, kbx-host loads it, reads its table,
    looks up a method that no table declares and unloads it, in a process
    of its own; for the appliance, the target's table reader loads it
    under the emulator with the platform's libraries loaded first.

A file that kbx-check passes must load, be read and unload without a
signal (or a sanitizer's report, or a hang); an intact seed must pass and
load. Damage to code is beyond any checker: a crash that follows damage
to the bytes of an executable segment is counted apart, not as a fault, as
is one in the seed's own method, which --call API VERSION METHOD calls
after a clean load.

usage: kbx_check_differential.py --check KBX_CHECK [--check-option OPT]...
         (--host KBX_HOST | --target-loader CMD...) [--call API VERSION METHOD]
         [--count N] [--seed S] [--jobs J] --scratch DIR SEED_FILE...
--target-loader takes the rest of the command line up to "--" as the
loader's command (the module's path is put where "{}" stands), then the
seeds follow.
Prints one line per fault and a summary line; exits 1 when a fault was
found.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys

LOADER_SECONDS = 60


def elf_layout(data):
    """(byte order, word size, program header offset, entry size, count,
    PT_DYNAMIC offset, size) of an ELF file, or None."""
    if len(data) < 64 or data[:4] != b"\x7fELF":
        return None
    wide = data[4] == 2
    order = ">" if data[5] == 2 else "<"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    dynamic = (0, 0)
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + phentsize > len(data):
            break
        kind, = struct.unpack_from(order + "I", data, at)
        if kind == 2:  # PT_DYNAMIC
            if wide:
                offset, = struct.unpack_from(order + "Q", data, at + 8)
                size, = struct.unpack_from(order + "Q", data, at + 32)
            else:
                offset, = struct.unpack_from(order + "I", data, at + 4)
                size, = struct.unpack_from(order + "I", data, at + 16)
            dynamic = (offset, size)
    return order, 8 if wide else 4, phoff, phentsize, phnum, dynamic[0], dynamic[1]


def in_code(data, at):
    """Whether byte `at` of an ELF file is code: in the file's bytes of an
    executable loadable segment."""
    wide = data[4] == 2
    order = ">" if data[5] == 2 else "<"
    layout = elf_layout(data)
    _, _, phoff, phentsize, phnum, _, _ = layout
    for i in range(phnum):
        header = phoff + i * phentsize
        if header + phentsize > len(data):
            break
        kind, = struct.unpack_from(order + "I", data, header)
        if wide:
            flags, offset = struct.unpack_from(order + "IQ", data, header + 4)
            size, = struct.unpack_from(order + "Q", data, header + 32)
        else:
            offset, = struct.unpack_from(order + "I", data, header + 4)
            size, flags = struct.unpack_from(order + "II", data, header + 16)
        if kind == 1 and flags & 1 and offset <= at < offset + size:
            return True
    return False


def damaged(data, rng):
    """A copy of `data` with one damage, its description, and whether the
    damage is to code."""
    out = bytearray(data)
    layout = elf_layout(data)
    kind = rng.random()
    if kind < 0.05 or layout is None:
        cut = rng.randrange(1, len(data))
        return bytes(out[:cut]), "cut to %d bytes" % cut, False
    order, word, phoff, phentsize, phnum, dyn_offset, dyn_size = layout
    if kind < 0.55 and dyn_size >= word:
        region, start, length = "dynamic entries", dyn_offset, min(dyn_size, len(data) - dyn_offset)
    elif kind < 0.75:
        region, start, length = "program headers", phoff, phentsize * phnum
    else:
        region, start, length = "file", 0, len(data)
    length = max(word, min(length, len(data) - start))
    at = start + rng.randrange(0, length - word + 1) // word * word
    at = min(at, len(data) - word)
    fmt = order + ("Q" if word == 8 else "I")
    old, = struct.unpack_from(fmt, out, at)
    how = rng.random()
    if how < 0.3:
        new = (old + rng.choice([-word * 2, -word, -1, 1, word, word * 2])) % (1 << (8 * word))
    elif how < 0.6:
        new = old ^ (1 << rng.randrange(8 * word))
    elif how < 0.8:
        new = rng.randrange(1 << (8 * word))
    else:
        byte = at + rng.randrange(word)
        out[byte] ^= 0xFF
        return (bytes(out), "%s: byte %d inverted" % (region, byte),
                region == "file" and in_code(data, byte))
    struct.pack_into(fmt, out, at, new)
    return (bytes(out), "%s: word at %d from %#x to %#x" % (region, at, old, new),
            region == "file" and in_code(data, at))


def crashed(result):
    """Whether a finished process died of a signal or a sanitizer's report."""
    text = result.stderr
    return (result.returncode < 0 or "it crashed while it was loaded" in text
            or "Sanitizer" in text or "runtime error:" in text)


def run(command, **kwargs):
    try:
        return subprocess.run(command, capture_output=True, text=True, errors="replace",
                              timeout=LOADER_SECONDS, stdin=subprocess.DEVNULL, **kwargs)
    except subprocess.TimeoutExpired:
        return None


def judge(args, path, intact, code):
    """One file's line: (kind, text). kind: fault, apart, passed, refused,
    unreadable."""
    verdict = run([args.check, "--time-limit", "5"] + args.check_option + [path])
    if verdict is None:
        return "fault", "kbx-check hung"
    if verdict.returncode not in (0, 1, 2) or crashed(verdict):
        return "fault", "kbx-check itself failed (%d): %s" % (verdict.returncode,
                                                             verdict.stderr.strip()[-300:])
    kind = {0: "passed", 1: "refused", 2: "unreadable"}[verdict.returncode]
    if args.host:
        loaded = run([args.host, "--module", path, "call", "Differential.None", "1", "none"])
    else:
        loaded = run([part.replace("{}", path) for part in args.target_loader],
                     pass_fds=(), preexec_fn=lambda: os.dup2(2, 3))
    if intact and kind != "passed":
        return "fault", "intact, refused: " + verdict.stdout.strip()[:300]
    if kind != "passed":
        return kind, ""
    if loaded is None:
        return "fault", "passed, and loading it hung"
    if crashed(loaded) and code:
        return "apart", "passed, and the damage to its code crashed it"
    if crashed(loaded) or (intact and "cannot load module" in loaded.stderr):
        return "fault", "passed, and loading it failed (%d): %s" % (loaded.returncode,
                                                                  loaded.stderr.strip()[-300:])
    if args.call and args.host:
        called = run([args.host, "--module", path, "call"] + args.call)
        if called is None or crashed(called):
            return ("fault" if intact else "apart"), "passed, loads, and its handler's call crashed"
    return kind, ""


def main():
    argv = sys.argv[1:]
    loader = []
    if "--target-loader" in argv:
        at = argv.index("--target-loader")
        end = argv.index("--", at)
        loader = argv[at + 1:end]
        argv = argv[:at] + argv[end + 1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", required=True)
    parser.add_argument("--check-option", action="append", default=[])
    parser.add_argument("--host")
    parser.add_argument("--call", nargs=3)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int, default=33)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("seeds", nargs="+")
    args = parser.parse_args(argv)
    args.target_loader = loader
    if not args.host and not loader:
        parser.error("give --host or --target-loader")
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    rng = random.Random(args.seed)
    files = []  # (path, intact, description, damage to code)
    for seed in args.seeds:
        files.append((seed, True, "intact", False))
    seeds = [open(seed, "rb").read() for seed in args.seeds]
    for n in range(args.count):
        which = n % len(seeds)
        data, how, code = damaged(seeds[which], rng)
        path = os.path.join(args.scratch, "d%05d_%s" % (n, os.path.basename(args.seeds[which])))
        with open(path, "wb") as out:
            out.write(data)
        files.append((path, False, how, code))
    counts = {"fault": 0, "apart": 0, "passed": 0, "refused": 0, "unreadable": 0}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda f: judge(args, f[0], f[1], f[3]), files))
    for (path, _, how, _), (kind, text) in zip(files, results):
        counts[kind] += 1
        if kind in ("fault", "apart"):
            print("%s: %s (%s): %s" % (kind, path, how, text))
    print("%d files (%d intact): kbx-check passed %d, refused %d, could not read %d; "
          "%d passed and crashed from damage to code (beyond a checker); %d faults"
          % (len(files), len(args.seeds), counts["passed"] + counts["apart"], counts["refused"],
             counts["unreadable"], counts["apart"], counts["fault"]))
    return 1 if counts["fault"] else 0


if __name__ == "__main__":
    sys.exit(main())
