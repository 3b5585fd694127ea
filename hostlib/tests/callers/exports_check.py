#!/usr/bin/env python3
"""Holds a built host library to its export lists.

usage: exports_check.py LIBRARY LIST...

Linux (.so): the dynamic symbols the library defines must be exactly the listed
names, besides C++ names in the library's own namespace (mangled, so no C
caller can define them). Windows (.dll): the export table must be exactly the
listed names. A listed name that is missing fails as well as an extra one.
"""
import re
import subprocess
import sys


def listed(paths):
    names = set()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"([A-Za-z_][A-Za-z0-9_]*)", line)
                if m:
                    names.add(m.group(1))
    return names


def elf_exports(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        name = parts[2].split("@")[0]
        if re.match(r"_ZN?K?4ravn", name):
            continue  # the library's own C++ namespace, for its tests
        names.add(name)
    return names


def pe_exports(lib):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", lib], check=True,
                         capture_output=True, text=True).stdout
    names, inside = set(), False
    for line in out.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            inside = True
            continue
        if inside:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not m:
                break
            names.add(m.group(1))
    return names


def main():
    lib, lists = sys.argv[1], sys.argv[2:]
    want = listed(lists)
    have = pe_exports(lib) if lib.lower().endswith(".dll") else elf_exports(lib)
    extra, missing = sorted(have - want), sorted(want - have)
    for name in extra:
        print(f"exported but not listed: {name}")
    for name in missing:
        print(f"listed but not exported: {name}")
    print(f"{len(have)} exports, {len(extra)} not listed, {len(missing)} missing")
    return 1 if extra or missing else 0


if __name__ == "__main__":
    sys.exit(main())
