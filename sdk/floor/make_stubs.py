#!/usr/bin/env python3
"""Stub runtime libraries at the appliance's floor, for the linker only.

Each stub has the soname of a library of the appliance's runtime and holds
each symbol of the real library once, at the newest version of its family
that is at or below the floor of the rules file ("floor VERSION" lines of
sdk/appliance_rules.txt). A module linked against the stubs can bind no
newer version; a symbol that has no version at or below the floor is left
out, so that the link (-z defs) names it. The stubs are never loaded: the
appliance's own libraries are.

The symbols come from the C library's ABI lists (the *.abilist files of the
glibc source, for libc.so.6, libm.so.6 and ld.so.1) and from the symbol
tables of the toolchain's own C++ runtime (libstdc++.so.6, libgcc_s.so.1,
read with readelf). What the C library moved into libc.so.6 from
libpthread.so.0, libdl.so.2 and librt.so.1 (re-versioned there) goes back
into the library that held it at the floor, after the Versions files of
the glibc source.

usage: make_stubs.py --rules RULES --out DIR --cc CC --readelf READELF
           --abilist SONAME=FILE... --moved SONAME=VERSIONS_FILE...
           --moved-names SONAME=NAME,NAME... --elf SONAME=FILE...
"""
import argparse
import os
import re
import subprocess
import sys


def split_version(version):
    """("GLIBCXX", (3, 4, 21)) for "GLIBCXX_3.4.21"; no number: (name, None)."""
    match = re.fullmatch(r"(.*)_(\d[\d.]*)", version)
    if not match:
        return version, None
    return match.group(1), tuple(int(part) for part in match.group(2).split(".") if part)


def read_floor(path):
    """(family -> newest number allowed, names of the "instead" lines), from
    the rules file."""
    floor = {}
    instead = set()
    with open(path, encoding="utf-8") as rules:
        for line in rules:
            words = line.split()
            if len(words) > 2 and words[0] == "instead":
                instead.add(words[1])
            elif len(words) == 2 and words[0] == "floor":
                family, number = split_version(words[1])
                if number is None:
                    sys.exit(f"make_stubs.py: {path}: floor {words[1]} has no version number")
                floor[family] = number
    if not floor:
        sys.exit(f"make_stubs.py: {path} has no floor line")
    return floor, instead


def read_abilist(path):
    """(name, version, kind, size) of each line "VERSION NAME F|D [SIZE]"."""
    entries = []
    with open(path, encoding="utf-8") as abilist:
        for line in abilist:
            words = line.split()
            if len(words) < 3:
                continue
            size = int(words[3], 0) if len(words) > 3 else 0
            entries.append((words[1], words[0], "object" if words[2] == "D" else "function", size))
    return entries


def read_elf(readelf, path):
    """(name, version, kind, size) of each versioned symbol that `path` defines."""
    out = subprocess.run([readelf, "--dyn-syms", "-W", path], check=True,
                         capture_output=True, text=True).stdout
    entries = []
    for line in out.splitlines():
        words = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(words) < 8 or not words[0].endswith(":") or words[6] in ("UND", "ABS"):
            continue
        name, _, version = words[7].replace("@@", "@").partition("@")
        if not version:
            continue
        kind = {"OBJECT": "object", "TLS": "tls"}.get(words[3], "function")
        entries.append((name, version, kind, int(words[2], 0)))
    return entries


def read_versions_names(path):
    """Names in the libc section of a glibc Versions file."""
    names = set()
    section = None
    with open(path, encoding="utf-8") as versions:
        for line in versions:
            text = line.split("#")[0].strip()
            if not text or text.startswith("%"):
                continue
            if re.fullmatch(r"[A-Za-z_]\w* \{", text) and not text.startswith("GLIBC"):
                section = text.split()[0]
            elif section == "libc":
                names.update(re.findall(r"([A-Za-z_]\w*)\s*;", text))
    return names


def pick(entries, floor, instead=frozenset()):
    """name -> (version, kind, size): the newest version at or below the floor.

    Versions of a family the floor does not name (GLIBC_PRIVATE) are never
    taken. A name of `instead` that has none is taken at its oldest
    version, so that a module calling it links and kbx-check names it."""
    best = {}
    newer = {}
    for name, version, kind, size in entries:
        family, number = split_version(version)
        if number is None or family not in floor:
            continue
        if number > floor[family]:
            if name in instead and (name not in newer or number < split_version(newer[name][0])[1]):
                newer[name] = (version, kind, size)
            continue
        if name not in best or number > split_version(best[name][0])[1]:
            best[name] = (version, kind, size)
    for name, entry in newer.items():
        best.setdefault(name, entry)
    return best


def above_floor(entries, floor):
    """Names that have a version above the floor (of a family it names)."""
    names = set()
    for name, version, _, _ in entries:
        family, number = split_version(version)
        if number is not None and family in floor and number > floor[family]:
            names.add(name)
    return names


def move(libraries, moved, newer):
    """Puts what libc.so.6 took over back into the library it came from.

    A name is moved when libc.so.6 has it at a version above the floor too
    (`newer`: the version of the move; what libc.so.6 always held has
    none) and a Versions file of the other library names it."""
    libc = libraries.get("libc.so.6")
    if libc is None:
        return
    for soname, names in moved.items():
        target = libraries.setdefault(soname, {})
        for name in sorted(names & newer & set(libc)):
            target.setdefault(name, libc.pop(name))


def write_stub(directory, soname, symbols, cc):
    """Assembles and links one stub library; returns its path."""
    base = os.path.join(directory, soname)
    nodes = {}
    with open(base + ".s", "w", encoding="utf-8") as source:
        # No executable stack, as the real libraries.
        source.write(".section .note.GNU-stack,\"\",@progbits\n")
        for name, (version, kind, size) in sorted(symbols.items()):
            nodes.setdefault(version, []).append(name)
            section = {"object": ".data", "tls": ".section .tbss,\"awT\",@nobits",
                       "function": ".text"}[kind]
            elf_type = {"object": "@object", "tls": "@tls_object", "function": "@function"}[kind]
            source.write(f"{section}\n.globl \"{name}\"\n.type \"{name}\", {elf_type}\n")
            source.write(f".size \"{name}\", {max(size, 1)}\n\"{name}\":\n.zero {max(size, 1)}\n")
    with open(base + ".map", "w", encoding="utf-8") as script:
        for version, names in sorted(nodes.items()):
            script.write(f"{version} {{\n  global:\n")
            script.writelines(f"    \"{name}\";\n" for name in names)
            script.write("};\n")
    command = [cc, "-shared", "-nostdlib", "-Wl,-z,noexecstack", "-o", base, base + ".s",
               f"-Wl,-soname,{soname}"]
    if nodes:
        command.append(f"-Wl,--version-script={base}.map")
    subprocess.run(command, check=True)
    os.remove(base + ".s")
    os.remove(base + ".map")
    return base


def pairs(values):
    result = {}
    for value in values or []:
        key, sep, rest = value.partition("=")
        if not sep:
            sys.exit(f"make_stubs.py: {value} is not SONAME=VALUE")
        result.setdefault(key, []).append(rest)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rules", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--abilist", action="append")
    parser.add_argument("--elf", action="append")
    parser.add_argument("--moved", action="append")
    parser.add_argument("--moved-names", action="append")
    parser.add_argument("--soname", action="append", default=[],
                        help="a library with nothing of its own at the floor, made all the same")
    args = parser.parse_args()

    floor, instead = read_floor(args.rules)
    libraries = {}
    newer = set()
    for soname, files in pairs(args.abilist).items():
        entries = [e for f in files for e in read_abilist(f)]
        libraries[soname] = pick(entries, floor, instead)
        if soname == "libc.so.6":
            newer = above_floor(entries, floor)
    for soname, files in pairs(args.elf).items():
        libraries[soname] = pick([e for f in files for e in read_elf(args.readelf, f)], floor)
    moved = {}
    for soname, files in pairs(args.moved).items():
        for path in files:
            moved.setdefault(soname, set()).update(read_versions_names(path))
    for soname, lists in pairs(args.moved_names).items():
        for names in lists:
            moved.setdefault(soname, set()).update(n for n in names.split(",") if n)
    move(libraries, moved, newer)
    for soname in args.soname:
        libraries.setdefault(soname, {})

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "symbols.txt"), "w", encoding="utf-8") as listing:
        for soname, symbols in sorted(libraries.items()):
            write_stub(args.out, soname, symbols, args.cc)
            listing.writelines(f"{soname} {name} {symbols[name][0]}\n" for name in sorted(symbols))


if __name__ == "__main__":
    main()
