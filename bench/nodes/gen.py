#!/usr/bin/env python3
"""Data of the nodes benchmark: one subscription cache of 5,000 nodes, the
/etc/hosts lines for the named ones, and the UCI export.

    gen.py DIR OPEN CLOSED DROPPED

3,000 nodes on distinct 127.0.0.0/8 addresses at port OPEN (one listener
serves them all), 1,000 at port CLOSED (nothing listens), 800 at port
DROPPED (an nft rule drops their SYNs), 200 host names resolved through
/etc/hosts to 127.0.0.0/8 addresses at port OPEN. expect.json maps each
node name to the verdict it must get.
"""
import json
import os
import sys

out, OPEN, CLOSED, DROPPED = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
os.makedirs(out, exist_ok=True)


def addr(i):
    i += 1  # 127.0.0.1 upwards, never 127.0.0.0
    return "127.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)


nodes, expect, hosts = [], {}, []


def add(name, host, port, alive):
    nodes.append({"name": name, "uri": "trojan://pw@%s:%d?security=none#%s" % (host, port, name),
                  "fingerprint": "%016x" % len(nodes), "stale": False, "stale_count": 0,
                  "first_seen": 1, "last_seen": 1})
    expect[name] = alive


n = 0
for i in range(3000):
    add("open-%d" % i, addr(n), OPEN, True)
    n += 1
for i in range(1000):
    add("closed-%d" % i, addr(n), CLOSED, False)
    n += 1
for i in range(800):
    add("dropped-%d" % i, addr(n), DROPPED, False)
    n += 1
for i in range(200):
    name = "node%d.bench.test" % i
    hosts.append("%s %s" % (addr(n), name))
    add("named-%d" % i, name, OPEN, True)
    n += 1

with open(os.path.join(out, "bench.json"), "w") as f:
    json.dump({"name": "bench", "updated": 1, "nodes": nodes}, f, indent=2)
with open(os.path.join(out, "expect.json"), "w") as f:
    json.dump(expect, f)
with open(os.path.join(out, "hosts"), "w") as f:
    f.write("127.0.0.1 localhost\n::1 localhost\n" + "\n".join(hosts) + "\n")
with open(os.path.join(out, "export.uci"), "w") as f:
    f.write("package xray\n\nconfig globals 'main'\n\toption enabled '1'\n\n"
            "config subscription 'bench'\n\toption name 'bench'\n\toption url 'http://127.0.0.1:1/'\n")
