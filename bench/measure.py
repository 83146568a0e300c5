#!/usr/bin/env python3
"""Measures commands side by side: one run of each per round, rounds in
turn, so that a machine whose load changes during the measurement weighs
on every command alike and a regression shows as a ratio.

    measure.py [--runs N] [--warmup W] [--prepare CMD] [--stdout-dir DIR]
               [--ratio A/B]... --out FILE NAME=CMD...

Per run: wall time (measured here), CPU time (user + system), peak RSS and
page faults (minor and major; from GNU time, whose own small image is all
that precedes the program's).
`--prepare CMD` runs before every run of every command (restoring a file,
say) and is not measured. `--stdout-dir DIR` keeps each measured run's
standard output as DIR/NAME-K.out (K from 1), for checking what each run
answered. Writes FILE as JSON: per name the median,
minimum and maximum of each figure and every run's; prints a table, and for
each `--ratio A/B` the ratios of A's medians to B's.
A command that fails ends the measurement with its status.
"""

import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv, prepare, stdout_path=None):
    if prepare:
        subprocess.run(prepare, shell=True, check=True)
    with tempfile.NamedTemporaryFile("r", suffix=".time") as out, \
            open(stdout_path or os.devnull, "wb") as stdout:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M %R %F", "-o", out.name] + argv,
                              stdout=stdout, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit("%s: exit status %d" % (" ".join(argv), proc.returncode))
        user, system, rss_kb, minor, major = out.read().split()[-5:]
    return {"wall_s": wall, "cpu_s": float(user) + float(system), "rss_mib": int(rss_kb) / 1024,
            "faults": int(minor) + int(major)}


KEYS = ("wall_s", "cpu_s", "rss_mib", "faults")


def summary(runs):
    out = {}
    for key in KEYS:
        values = [r[key] for r in runs]
        out[key] = {"median": statistics.median(values), "min": min(values), "max": max(values)}
    out["runs"] = runs
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--prepare")
    ap.add_argument("--stdout-dir")
    ap.add_argument("--out", required=True)
    ap.add_argument("--ratio", action="append", default=[], metavar="A/B")
    ap.add_argument("commands", nargs="+", metavar="NAME=CMD")
    args = ap.parse_args()
    commands = []
    for c in args.commands:
        name, _, line = c.partition("=")
        commands.append((name, shlex.split(line)))

    runs = {name: [] for name, _ in commands}
    for r in range(args.warmup + args.runs):
        # Each round starts with another command: no one always runs first.
        for k in range(len(commands)):
            name, argv = commands[(r + k) % len(commands)]
            keep = None
            if args.stdout_dir and r >= args.warmup:
                keep = os.path.join(args.stdout_dir, "%s-%d.out" % (name, r - args.warmup + 1))
            result = run_once(argv, args.prepare, keep)
            if r >= args.warmup:
                runs[name].append(result)

    result = {name: summary(rs) for name, rs in runs.items()}
    with open(args.out, "w") as f:
        json.dump(result, f, indent=2)
    width = max(10, max(len(n) for n in result))
    print("%-*s %22s %22s %18s %8s" % (width, "", "wall s (min-max)", "cpu s (min-max)", "peak RSS MiB",
                                      "faults"))
    for name, s in result.items():
        cells = ["%.3f (%.3f-%.3f)" % (s[k]["median"], s[k]["min"], s[k]["max"])
                 for k in ("wall_s", "cpu_s")]
        cells.append("%.1f (%.1f-%.1f)" % (s["rss_mib"]["median"], s["rss_mib"]["min"], s["rss_mib"]["max"]))
        cells.append("%d" % s["faults"]["median"])
        print("%-*s %22s %22s %18s %8s" % (width, name, *cells))
    for ratio in args.ratio:
        a, _, b = ratio.partition("/")
        if a in result and b in result:
            cells = ["%s %.2f" % (k.split("_")[0], result[a][k]["median"] / max(result[b][k]["median"], 1e-9))
                     for k in KEYS]
            print("%s/%s: %s" % (a, b, ", ".join(cells)))


if __name__ == "__main__":
    main()
