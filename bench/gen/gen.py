#!/usr/bin/env python3
"""Generates a large router configuration for the gen benchmark.

    gen.py OUTDIR [NODES]

writes into OUTDIR (NODES: the cached nodes, 10,000 unless given, as ten
subscriptions of a tenth each):
  export.uci           the `uci -q export xray` text: 2 inbounds, 10
                       subscriptions, 50 hand-made nodes, 100 groups with
                       include/exclude filters, 20 chains, 1,000 rules,
                       5 file-backed rulesets, egresses, resolvers, DNS rules
  subs/sub-N.json      10 subscription caches of 1,000 nodes each (10,000)
  lists/list-N.txt     5 list files, 100,000 lines in all

The export names the caches and lists by their installed paths under
/etc/xray; run.sh mounts them there in a private namespace. The output is a
pure function of the constants below (a fixed random seed).
"""

import json
import os
import random
import sys

SUBS = 10
NODES_PER_SUB = 1000
HAND_NODES = 50
GROUPS = 100
CHAINS = 20
RULES = 1000
RULESETS = 5
LIST_LINES = 100_000

COUNTRIES = ["DE", "NL", "US", "GB", "FR", "JP", "SG", "FI", "SE", "PL", "CH", "CA"]
CITIES = ["Frankfurt", "Amsterdam", "New York", "London", "Paris", "Tokyo", "Singapore",
          "Helsinki", "Stockholm", "Warsaw", "Zurich", "Toronto"]
STRATEGIES = ["leastping", "leastload", "failover", "random", "roundrobin", "single"]


def q(v):
    """A value quoted the way `uci export` writes it."""
    return "'" + str(v).replace("'", "'\\''") + "'"


class Export:
    def __init__(self):
        self.lines = ["package xray", ""]

    def section(self, typ, name=None, options=(), lists=()):
        self.lines.append("config %s%s" % (typ, " " + q(name) if name else ""))
        for k, v in options:
            self.lines.append("\toption %s %s" % (k, q(v)))
        for k, v in lists:
            self.lines.append("\tlist %s %s" % (k, q(v)))
        self.lines.append("")

    def text(self):
        return "\n".join(self.lines)


def uuid(rng):
    h = "%032x" % rng.getrandbits(128)
    return "%s-%s-4%s-8%s-%s" % (h[:8], h[8:12], h[13:16], h[17:20], h[20:32])


def share_link(rng, i, host):
    kind = i % 5
    if kind == 0:
        return ("vless://%s@%s:443?type=tcp&security=reality&pbk=PLACEHOLDERpublicKEY%023d"
                "&sid=%04x&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision" % (uuid(rng), host, i, i % 65536))
    if kind == 1:
        return ("vless://%s@%s:443?type=ws&security=tls&host=%s&path=%%2Fws%d" % (uuid(rng), host, host, i))
    if kind == 2:
        return "trojan://placeholder-%d@%s:443?security=tls&sni=%s&type=grpc&serviceName=svc" % (i, host, host)
    if kind == 3:
        return "ss://aes-256-gcm:placeholder-%d@%s:8388" % (i, host)
    return ("vless://%s@%s:8443?type=xhttp&security=tls&path=%%2Fxh&host=%s&mode=auto" % (uuid(rng), host, host))


def node_name(rng, sub, i):
    c = rng.randrange(len(COUNTRIES))
    name = "%s %s %d-%d" % (COUNTRIES[c], CITIES[c], sub, i)
    if i % 97 == 0:
        name += " test"
    return name


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main(out, nodes_per_sub=NODES_PER_SUB):
    rng = random.Random(20240601)
    ex = Export()
    ex.section("globals", "main", [("enabled", "1"), ("loglevel", "warning"), ("kill_switch", "closed"),
                                   ("dns_mode", "nftset"), ("ipv6", "1")])
    ex.section("inbound", "lan", [("name", "lan"), ("network", "lan"), ("tproxy_port", "12345")])
    ex.section("inbound", "guest", [("name", "guest"), ("network", "guest"), ("tproxy_port", "12346"),
                                    ("udp", "0")])

    # Subscriptions and their caches.
    for s in range(SUBS):
        name = "sub-%d" % s
        ex.section("subscription", "sub_%d" % s,
                   [("name", name), ("url", "https://sub%d.example.com/s/PLACEHOLDER" % s),
                    ("update_interval", "12h"), ("hwid", "auto")])
        nodes = []
        for i in range(nodes_per_sub):
            n = s * nodes_per_sub + i
            stale = i % 20 == 19
            nodes.append({
                "name": node_name(rng, s, i),
                "uri": share_link(rng, n, "n%d.sub%d.example.com" % (i, s)) + "#node-%d" % n,
                "fingerprint": "%016x" % rng.getrandbits(64),
                "stale": stale,
                "stale_count": 1 if stale else 0,
                "first_seen": 1700000000 + n,
                "last_seen": 1700086400,
            })
        cache = {"name": name, "updated": 1700086400, "nodes": nodes}
        write(os.path.join(out, "subs", name + ".json"), json.dumps(cache, indent=2))

    # Hand-made nodes.
    for i in range(HAND_NODES):
        ex.section("node", "hand_%d" % i,
                   [("name", "hand-%d" % i), ("uri", share_link(rng, 100000 + i, "hand%d.example.net" % i))])

    # Groups: 90 over subscriptions with filters, 10 manual.
    for g in range(GROUPS):
        strategy = STRATEGIES[g % len(STRATEGIES)]
        if g < 90:
            c = g % len(COUNTRIES)
            includes = ["^" + COUNTRIES[c]]
            if g % 3 == 0:
                includes.append(CITIES[(c + 1) % len(CITIES)])
            ex.section("group", "g%d" % g,
                       [("name", "g%d" % g), ("source", "subscription"), ("subscription", "sub-%d" % (g % SUBS)),
                        ("strategy", strategy)],
                       [("include", p) for p in includes] + [("exclude", "(?i)test|expire"),
                                                            ("exclude", "-%d$" % (g % 10))])
        else:
            members = ["hand-%d" % ((g * 7 + k) % HAND_NODES) for k in range(5)]
            ex.section("group", "g%d" % g, [("name", "g%d" % g), ("source", "manual"), ("strategy", strategy)],
                       [("node", m) for m in members])

    # Chains: a hand-made node, then one or two groups.
    for c in range(CHAINS):
        hops = ["node:hand-%d" % (c % HAND_NODES), "group:g%d" % (c * 4 % 90)]
        if c % 2:
            hops.append("group:g%d" % ((c * 4 + 1) % 90))
        ex.section("chain", "c%d" % c, [("name", "chain-%d" % c)], [("hop", h) for h in hops])

    egresses = [("wan2", "interface", "wan2"), ("wg", "tunnel", "wg0"), ("drop", "block", ""),
                ("via-g1", "proxy", "")]
    for name, typ, dev in egresses:
        opts = [("name", name), ("type", typ)]
        if dev:
            opts.append(("interface", dev))
        if typ == "proxy":
            opts.append(("target", "group:g1"))
        ex.section("egress", name.replace("-", "_"), opts)

    # Rulesets backed by list files.
    per_list = LIST_LINES // RULESETS
    for r in range(RULESETS):
        ipcidr = r >= 3
        lines = ["# bench list %d" % r]
        for i in range(per_list - 1):
            if ipcidr:
                lines.append("10.%d.%d.0/24" % ((r * per_list + i) // 256 % 256, i % 256))
            else:
                lines.append("domain:host%d.list%d.example.com" % (i, r))
        write(os.path.join(out, "lists", "list-%d.txt" % r), "\n".join(lines) + "\n")
        ex.section("ruleset", "rs%d" % r,
                   [("name", "rs-%d" % r), ("type", "ipcidr" if ipcidr else "domain"), ("source", "file"),
                    ("path", "/etc/xray/lists/list-%d.txt" % r)])

    # Rules: the first seven name rulesets (rs-0 and rs-3 twice), the rest
    # mix every kind of condition and target.
    ruleset_refs = [0, 0, 1, 2, 3, 3, 4]
    for i in range(RULES):
        opts = [("name", "rule-%d" % i), ("order", str((i * 7919) % 5000))]
        lists = []
        if i < len(ruleset_refs):
            lists.append(("dst_ruleset", "rs-%d" % ruleset_refs[i]))
        else:
            kind = i % 6
            if kind == 0:
                lists += [("dst_domain", "domain:site%d.example.org" % i), ("dst_domain", "full:www.site%d.example.org" % i)]
            elif kind == 1:
                lists += [("dst_ip", "198.51.%d.0/24" % (i % 256))]
                opts.append(("dst_port", "443"))
            elif kind == 2:
                lists += [("src", "192.168.%d.%d" % (i // 250 % 256, i % 250 + 2)), ("src", "iface:guest")]
            elif kind == 3:
                # 40 devices: each distinct set of device sources is a class of
                # its own, and a document holds at most 64.
                mac = i // 6 % 40
                lists += [("src", "02:00:00:00:%02x:%02x" % (mac >> 8 & 255, mac & 255)),
                          ("dst_domain", "domain:mac%d.example.net" % i)]
            elif kind == 4:
                opts += [("proto", "udp"), ("dst_port", "%d-%d" % (20000 + i, 20010 + i))]
            else:
                lists += [("dst_domain", "keyword:k%d" % i)]
        t = i % 10
        if t < 5:
            opts.append(("target", "group:g%d" % (i % GROUPS)))
        elif t == 5:
            opts.append(("target", "node:hand-%d" % (i % HAND_NODES)))
        elif t == 6:
            opts.append(("target", "chain:chain-%d" % (i % CHAINS)))
        elif t == 7:
            opts.append(("target", "direct"))
        elif t == 8:
            opts.append(("egress", egresses[i % len(egresses)][0]))
        else:
            opts.append(("target", "block"))
        if i % 13 == 0:
            opts.append(("kill", "open"))
        if i % 50 == 49:
            opts.append(("enabled", "0"))
        ex.section("rule", None, opts, lists)

    for name, typ, addr in [("doh", "doh", "dns.example.net/dns-query"), ("dot", "dot", "dot.example.org"),
                            ("isp", "plain", "192.0.2.53"), ("local", "local", "")]:
        ex.section("resolver", name, [("type", typ)] + ([("address", addr)] if addr else []))
    for i in range(20):
        ex.section("dns_rule", None, [("order", str(i)), ("resolver", ["doh", "dot", "isp", "block"][i % 4])],
                   [("match_domain", "domain:dns%d.example.com" % i), ("match_src", "192.168.%d.0/24" % i)])

    write(os.path.join(out, "export.uci"), ex.text())


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen.py OUTDIR [NODES]")
    main(sys.argv[1], int(sys.argv[2]) // SUBS if len(sys.argv) == 3 else NODES_PER_SUB)
