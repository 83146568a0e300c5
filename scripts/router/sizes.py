#!/usr/bin/env python3
"""What a static build of the program is made of: the sizes of its defined
functions and data (llvm-nm, on the unstripped program), grouped by origin,
and the size of the stripped file.

The program's own share (its namespace and the JSON library's templates,
which are compiled into it on every platform) estimates a dynamically
linked build as OpenWrt makes it, where the C++ runtime, the C library and
the libraries are shared objects of their own packages. Such a build adds
what the static one does not have (ELF headers, the tables of imported
symbols and their names): the estimate adds a quarter for them.

Usage: sizes.py PROGRAM STRIPPED_PROGRAM"""
import os
import re
import subprocess
import sys

GROUPS = [
    ("program", re.compile(r"tovrask::|nlohmann::|^main$")),
    ("libcurl", re.compile(r"^(Curl_|curl_|Curl|cf_|http_|ssl_)")),
    ("mbedTLS", re.compile(r"^mbedtls_")),
    ("c-ares", re.compile(r"^(ares_|ares__)")),
    ("RE2", re.compile(r"^re2::")),
    ("C++ runtime", re.compile(r"^(std::|__cxa|__cxxabiv1|__gxx|_Unwind|__cxx|operator (new|delete)|"
                               r"typeinfo|vtable for std|libunwind|__libcpp|__libunwind)")),
]


def main():
    program, stripped = sys.argv[1], sys.argv[2]
    out = subprocess.run(["llvm-nm", "--defined-only", "-S", "-C", program], check=True,
                         capture_output=True, text=True).stdout
    sizes = {name: 0 for name, _ in GROUPS}
    sizes["C library and rest"] = 0
    for line in out.splitlines():
        parts = line.split(None, 3)
        # ADDRESS SIZE TYPE NAME; zero-filled data (b, B) takes no room.
        if len(parts) < 4 or parts[2] in "bBNnUw":
            continue
        size, name = int(parts[1], 16), parts[3]
        for group, pattern in GROUPS:
            if pattern.search(name):
                sizes[group] += size
                break
        else:
            sizes["C library and rest"] += size
    for group, size in sizes.items():
        print("  %-20s %9d bytes" % (group, size))
    print("  %-20s %9d bytes" % ("static, stripped", os.path.getsize(stripped)))
    print("  %-20s %9d bytes (the program's share and a quarter)" % ("dynamic, estimate", sizes["program"] * 5 // 4))


if __name__ == "__main__":
    main()
