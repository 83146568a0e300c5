#!/usr/bin/env python3
"""What a static build of the program is made of, from its linker map
(lld's format): bytes kept per origin (the program's own code and data, the
C++ runtime, musl, each library), loaded sections only.

The program's own share estimates a dynamically linked build as OpenWrt
makes it, where the C++ runtime, the C library and the libraries are shared
objects of their own packages. Such a build adds its tables of imported
symbols (PLT, GOT, dynamic symbols and their names), which this build does
not have: the estimate adds a tenth for them.

Usage: sizes.py MAP STRIPPED_BINARY"""
import os
import re
import sys

GROUPS = [
    ("program", re.compile(r"libtv_\w+\.a\(|/main\.cc\.o")),
    ("C++ runtime", re.compile(r"libc\+\+|libc\+\+abi|libunwind")),
    ("musl", re.compile(r"libc\.a|/crt\w*\.o|libcompiler_rt|compiler_rt")),
    ("libcurl", re.compile(r"libcurl\.a")),
    ("mbedTLS", re.compile(r"libmbed\w+\.a")),
    ("RE2", re.compile(r"libre2\.a")),
    ("c-ares", re.compile(r"libcares\.a")),
]
# Sections that take no room in the file: zero-filled data, debug data.
SKIP = re.compile(r"^\.(bss|tbss|debug|comment|symtab|strtab|shstrtab)")


def main():
    map_path, binary = sys.argv[1], sys.argv[2]
    sizes = {name: 0 for name, _ in GROUPS}
    sizes["other"] = 0
    out = None
    with open(map_path) as f:
        for line in f:
            fields = line.split(None, 4)
            if len(fields) < 5 or not re.fullmatch(r"[0-9a-f]+", fields[0]):
                continue
            rest = fields[4].rstrip("\n")
            raw = line[line.index(fields[3]) + len(fields[3]):]
            indent = len(raw) - len(raw.lstrip(" "))
            size = int(fields[2], 16)
            if indent <= 1:
                out = rest.strip()
                continue
            if out is None or SKIP.match(out) or indent > 9 or ":(" not in rest:
                continue
            for name, pattern in GROUPS:
                if pattern.search(rest):
                    sizes[name] += size
                    break
            else:
                sizes["other"] += size
    total = os.path.getsize(binary)
    for name, size in sizes.items():
        print("  %-12s %9d bytes" % (name, size))
    print("  %-12s %9d bytes (stripped file)" % ("static", total))
    print("  %-12s %9d bytes (the program's share and a tenth)" % ("dynamic, est.", sizes["program"] * 11 // 10))


if __name__ == "__main__":
    main()
