#!/usr/bin/env python3
"""The results of one benchmark run, as the run scripts keep them.

    report.py MEASURE.json ALLOCS.txt RESULT.json UNIT [LINE]

Writes RESULT.json: every command's medians (NAME_wall_s, NAME_cpu_s,
NAME_rss_mib, NAME_faults), the ratios of each figure musl/glibc,
glibc/base-glibc and musl/base-musl (and of wall time to jq's where jq ran),
and each counting program's allocations over the command and per UNIT
(NAME_allocs, NAME_allocs_per_UNIT). Prints the ratios and the allocations,
then LINE formatted with RESULT's values (%(key)s).
"""

import json
import sys

KEYS = ("wall_s", "cpu_s", "rss_mib", "faults")
PAIRS = (("musl", "glibc"), ("glibc", "base-glibc"), ("musl", "base-musl"))


def main():
    measure, allocs, result, unit = sys.argv[1:5]
    line = sys.argv[5] if len(sys.argv) > 5 else ""
    m = json.load(open(measure))
    out = {}
    for name, s in m.items():
        for key in KEYS:
            out["%s_%s" % (name.replace("-", "_"), key)] = s[key]["median"]
    for a, b in PAIRS:
        if a in m and b in m:
            for key in KEYS:
                out["%s_over_%s_%s" % (a, b.replace("-", "_"), key)] = \
                    m[a][key]["median"] / max(m[b][key]["median"], 1e-9)
    if "jq" in m:
        for name in m:
            if name != "jq":
                out["%s_over_jq" % name.replace("-", "_")] = m[name]["wall_s"]["median"] / m["jq"]["wall_s"]["median"]
    for row in open(allocs).read().split("\n"):
        if row.strip():
            name, n, per = row.split()
            out["%s_allocs" % name.replace("-", "_")] = int(n)
            out["%s_allocs_per_%s" % (name.replace("-", "_"), unit)] = float(per)
    json.dump(out, open(result, "w"), indent=2)
    for a, b in PAIRS:
        key = "%s_over_%s" % (a, b.replace("-", "_"))
        if key + "_wall_s" in out:
            print("%s/%s: wall %.2f, CPU %.2f, peak RSS %.2f, page faults %.2f" % (
                a, b, out[key + "_wall_s"], out[key + "_cpu_s"], out[key + "_rss_mib"], out[key + "_faults"]))
    for row in open(allocs).read().split("\n"):
        if row.strip():
            name, n, per = row.split()
            print("%s: %s allocations (operator new), %s per %s" % (name, n, per, unit))
    if line:
        print(line % out)


if __name__ == "__main__":
    main()
