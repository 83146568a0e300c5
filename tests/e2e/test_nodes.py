"""nodes and node test against real TCP listeners in the sandbox's own network
namespace: a listening port, a closed port, a port whose SYNs an nft rule
drops, an IPv6 literal (also bracketed, as Shadowsocks links keep it), a host
name from /etc/hosts, an unparsable link and cached stale nodes; xray is the
stand-in, answering the API from its state files or hanging.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SandboxTestCase, wait_for  # noqa: E402

OPEN, CLOSED, DROPPED = 18443, 18444, 18445

# Accepts on 127.0.0.1 and ::1 and closes at once; says so in /tmp/listening.
LISTENER = r"""
import os, socket, sys
socks = []
for fam, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(sys.argv[1])))
    s.listen(512)
    socks.append(s)
open("/tmp/listening", "w").close()
import selectors
sel = selectors.DefaultSelector()
for s in socks:
    sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        c, _ = key.fileobj.accept()
        c.close()
"""

SS_PW = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw"  # chacha20-ietf-poly1305:pw


def trojan(host, port, name):
    return "trojan://pw@%s:%d?security=none#%s" % (host, port, name)


def node(section, name, uri):
    return "config node '%s'\n\toption name '%s'\n\toption uri '%s'\n\n" % (section, name, uri)


CONFIG = (
    "package xray\n\n"
    "config globals 'main'\n\toption enabled '1'\n\n"
    "config subscription 'prov'\n\toption name 'prov'\n\toption url 'http://127.0.0.1:1/'\n\n"
    + node("up", "up", trojan("127.0.0.1", OPEN, "up"))
    + node("closed", "closed", trojan("127.0.0.1", CLOSED, "closed"))
    + node("dropped", "dropped", trojan("127.0.0.1", DROPPED, "dropped"))
    + node("v6", "v6", trojan("[::1]", OPEN, "v6"))
    + node("ss6", "ss6", "ss://%s@[::1]:%d#ss6" % (SS_PW, OPEN))
    + node("named", "named", trojan("probe-target.test", OPEN, "named"))
    + node("broken", "broken", "vless://no-port-here")
    # UDP-only servers: a TCP listener on the port says nothing about them.
    + node("hy", "hy", "hysteria2://pw@127.0.0.1:%d/?sni=hy.test#hy" % OPEN)
    + node("hybusy", "hy busy", "hysteria2://pw@127.0.0.1:%d/?sni=hy.test#hy" % CLOSED)
    + "config group 'eu'\n\toption name 'eu'\n\toption subscription 'prov'\n\n"
    + "config rule\n\toption order '10'\n\tlist dst_domain 'x.test'\n\toption target 'node:up'\n\n"
    + "config rule\n\toption order '20'\n\tlist dst_domain 'y.test'\n\toption target 'node:hy busy'\n\n"
)

CACHE = {
    "name": "prov",
    "updated": 1700000000,
    "nodes": [
        {"name": "DE #1", "uri": trojan("127.0.0.1", CLOSED, "de"), "fingerprint": "00000000000000aa",
         "stale": False, "stale_count": 0, "first_seen": 1, "last_seen": 2},
        {"name": "old", "uri": trojan("127.0.0.1", OPEN, "old"), "fingerprint": "00000000000000bb",
         "stale": True, "stale_count": 2, "first_seen": 1, "last_seen": 1},
    ],
}

# What the running core knows: one balancer, which has chosen the member
# DE #1 (whose server is closed), and traffic on node_up.
RUN_JSON = {"inbounds": [{"tag": "api", "port": 10853}],
            "routing": {"balancers": [{"tag": "bal_eu"}]}}
STATS = {"outbound>>>node_up>>>traffic>>>uplink": 100,
         "outbound>>>node_up>>>traffic>>>downlink": 250,
         "outbound>>>node_hy-busy>>>traffic>>>downlink": 7,
         "inbound>>>node_up>>>traffic>>>uplink": 999}
BALANCERS = {"bal_eu": ["g_eu_DE--1"]}


class NodesTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        sb = self.sb
        sb.fake_uci_export(CONFIG)
        sb.write("/etc/xray/subs/prov.json", json.dumps(CACHE))
        sb.write("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 probe-target.test\n")
        sb.spawn(["python3", "-c", LISTENER, str(OPEN)])
        wait_for(lambda: sb.exists("/tmp/listening"), "the listener")
        sb.sh(["nft", "add table inet t; add chain inet t out { type filter hook output priority 0; };"
               " add rule inet t out tcp dport %d drop" % DROPPED])

    def fake_xray(self, name, data):
        """A state file of the xray stand-in (see tests/fakes/xray)."""
        os.makedirs(os.path.join(self.sb.fake_dir, "xray"), exist_ok=True)
        with open(os.path.join(self.sb.fake_dir, "xray", name), "w") as f:
            f.write(data)

    def tv(self, *args):
        t = time.monotonic()
        r = self.sb.run([self.bin, *args])
        return r, time.monotonic() - t

    def nodes(self):
        r, took = self.tv("nodes")
        self.assertEqual((r.rc, r.err), (0, b""))
        return {row["name"]: row for row in json.loads(r.out)}, r.out, took

    def test_report_against_live_listeners(self):
        self.sb.write("/etc/xray/run.json", json.dumps(RUN_JSON))
        self.fake_xray("stats.json", json.dumps(STATS))
        self.fake_xray("balancers.json", json.dumps(BALANCERS))
        rows, raw, took = self.nodes()
        self.assertEqual(list(rows), ["up", "closed", "dropped", "v6", "ss6", "named", "broken",
                                      "hy", "hy busy", "DE #1", "old"])
        first = json.loads(raw)[0]
        self.assertEqual(list(first), ["name", "group", "proto", "tag", "alive", "selected",
                                       "latency_ms", "uplink", "downlink", "source", "fingerprint",
                                       "stale"])
        # Traffic decides before the probe; the rule names "up", so it has a node_ tag.
        up = rows["up"]
        self.assertEqual((up["tag"], up["alive"], up["source"], up["uplink"], up["downlink"]),
                         ("node_up", True, "stats", 100, 250))
        self.assertEqual((up["proto"], up["group"], len(up["fingerprint"])), ("trojan", "", 16))
        # The probe decides for the rest.
        for name, alive in (("closed", False), ("dropped", False), ("v6", True), ("ss6", True),
                            ("named", True), ("broken", False), ("old", True)):
            row = rows[name]
            self.assertEqual((row["alive"], row["source"], row["selected"], row["tag"]),
                             (alive, "probe", False, ""), name)
            if not alive:
                self.assertEqual(row["latency_ms"], 0, name)
        self.assertEqual((rows["broken"]["proto"], rows["broken"]["fingerprint"]), ("", ""))
        # A UDP-only server is not probed: nothing decides for it, and it is not called dead.
        hy = rows["hy"]
        self.assertEqual((hy["proto"], hy["alive"], hy["source"], hy["latency_ms"], hy["selected"]),
                         ("hysteria", None, "none", 0, False))
        self.assertIn('"alive": null,', raw.decode())
        # Its traffic decides as for any node.
        busy = rows["hy busy"]
        self.assertEqual((busy["tag"], busy["alive"], busy["source"], busy["downlink"]),
                         ("node_hy-busy", True, "stats", 7))
        self.assertEqual(rows["ss6"]["proto"], "shadowsocks")
        # The balancer's choice is alive although its server is closed.
        de = rows["DE #1"]
        self.assertEqual((de["tag"], de["alive"], de["selected"], de["source"], de["latency_ms"]),
                         ("g_eu_DE--1", True, True, "observatory", 0))
        self.assertEqual((de["group"], de["fingerprint"], de["stale"]), ("prov", "00000000000000aa", False))
        # A stale cached node is listed with its stored fingerprint, outside the group.
        old = rows["old"]
        self.assertEqual((old["stale"], old["fingerprint"], old["tag"]), (True, "00000000000000bb", ""))
        # All probes at once: the dropped SYN costs one time-out, not one per node.
        self.assertLess(took, 5, "nodes took %.1f s" % took)
        api = [c for c in self.sb.calls() if c.startswith("xray api")]
        self.assertEqual(api, [
            "xray api statsquery --server=127.0.0.1:10853 -json -pattern 'outbound>>>'",
            "xray api bi --server=127.0.0.1:10853 -json bal_eu"])

    def test_node_test_reports_errors_in_words(self):
        r, _ = self.tv("node", "test")
        self.assertEqual((r.rc, r.err), (0, b""))
        rows = json.loads(r.out)
        self.assertEqual([x["name"] for x in rows], ["up", "closed", "dropped", "v6", "ss6", "named",
                                                     "broken", "hy", "hy busy", "DE #1", "old"])
        by = {x["name"]: x for x in rows}
        self.assertEqual(list(by["up"]), ["name", "alive", "latency_ms"])
        self.assertTrue(by["ss6"]["alive"])
        self.assertEqual(by["closed"], {"name": "closed", "alive": False, "latency_ms": 0,
                                        "error": "connect 127.0.0.1:%d: connection refused" % CLOSED})
        self.assertEqual(by["dropped"]["error"], "connect 127.0.0.1:%d: timed out" % DROPPED)
        self.assertEqual(by["broken"]["alive"], False)
        self.assertNotIn("connect", by["broken"]["error"])
        # A TCP connect says nothing about a UDP-only server: not probed.
        self.assertEqual(by["hy"], {"name": "hy", "alive": None, "latency_ms": 0, "source": "none"})
        self.assertEqual(list(by["hy busy"]), ["name", "alive", "latency_ms", "source"])

    def test_node_test_by_name_and_unknown_name(self):
        r, _ = self.tv("node", "test", "v6", "ignored")
        self.assertEqual(json.loads(r.out), [{"name": "v6", "alive": True,
                                              "latency_ms": json.loads(r.out)[0]["latency_ms"]}])
        r, _ = self.tv("node", "test", "nobody")
        self.assertEqual((r.rc, r.out), (0, b"null\n"))

    def test_node_usage(self):
        for args in ([], ["probe"]):
            r, _ = self.tv("node", *args)
            self.assertEqual((r.rc, r.out, r.err), (2, b"", b"usage: tovrask node test [NAME]\n"))

    def test_hanging_api_does_not_hang_the_report(self):
        self.sb.write("/etc/xray/run.json", json.dumps(RUN_JSON))
        self.fake_xray("api.hang", "")
        rows, _, took = self.nodes()
        self.assertLess(took, 10)
        self.assertEqual(rows["DE #1"]["source"], "probe")  # no balancer answer
        self.assertEqual(rows["up"]["source"], "probe")
        self.assertTrue(rows["up"]["alive"])
        # The hung clients were killed, not left behind.
        self.assertEqual(self.sb.run(["pgrep", "-f", "xray api"]).out, b"")


DNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dnsserver.py")


class SlowResolverTest(SandboxTestCase):
    """Latency is the connect time to the address reached: neither the name
    lookup (here a name server that answers after 300 ms) nor any wait before
    the connect counts."""

    def test_latency_excludes_the_lookup(self):
        sb = self.sb
        sb.write("/etc/hosts", "127.0.0.1 localhost\n")
        sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
        sb.spawn(["python3", DNS, "--name", "slow.test=127.0.0.1", "--delay-ms", "300", "--log", "/tmp/dns.log"])
        wait_for(lambda: sb.exists("/tmp/dns.log") and "ready" in sb.read("/tmp/dns.log"), "the name server")
        sb.spawn(["python3", "-c", LISTENER, str(OPEN)])
        wait_for(lambda: sb.exists("/tmp/listening"), "the listener")
        sb.fake_uci_export("package xray\n\n"
                           + node("s1", "slow1", trojan("slow.test", OPEN, "s1"))
                           + node("s2", "slow2", trojan("slow.test", OPEN, "s2"))
                           + "".join(node("l%d" % i, "lit%d" % i, trojan("127.0.0.1", OPEN, "l")) for i in range(20))
                           + node("nx", "nx", trojan("missing.test", OPEN, "nx")))
        r = sb.run([self.bin, "nodes"])
        self.assertEqual((r.rc, r.err), (0, b""))
        rows = {row["name"]: row for row in json.loads(r.out)}
        for name in ["slow1", "slow2"] + ["lit%d" % i for i in range(20)]:
            self.assertEqual((rows[name]["alive"], rows[name]["source"]), (True, "probe"), name)
            # A loopback connect takes well under a millisecond; 300 ms would
            # be the name server's delay.
            self.assertLess(rows[name]["latency_ms"], 150, name)
        self.assertEqual((rows["nx"]["alive"], rows["nx"]["latency_ms"]), (False, 0))
        # One lookup per name, for both address families.
        queries = sorted((q["name"], q["type"]) for q in map(json.loads, sb.read("/tmp/dns.log").splitlines()[1:]))
        self.assertEqual(queries, [("missing.test", 1), ("missing.test", 28), ("slow.test", 1), ("slow.test", 28)])

        r = sb.run([self.bin, "node", "test", "nx"])
        self.assertEqual(json.loads(r.out), [{"name": "nx", "alive": False, "latency_ms": 0,
                                              "error": "resolve missing.test: domain name not found"}])

    def test_silent_name_server_costs_one_probe_time_out(self):
        sb = self.sb
        sb.write("/etc/hosts", "127.0.0.1 localhost\n")
        sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        sb.spawn(["python3", DNS, "--silent", "--log", "/tmp/dns.log"])
        wait_for(lambda: sb.exists("/tmp/dns.log") and "ready" in sb.read("/tmp/dns.log"), "the name server")
        sb.fake_uci_export("package xray\n\n" + "".join(
            node("n%d" % i, "n%d" % i, trojan("host%d.test" % i, OPEN, "n")) for i in range(50)))
        start = time.monotonic()
        r = sb.run([self.bin, "nodes"])
        took = time.monotonic() - start
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertEqual({(row["alive"], row["latency_ms"]) for row in json.loads(r.out)}, {(False, 0)})
        # Fifty names, every lookup at once: one 2 s probe time-out in all.
        self.assertLess(took, 5, took)
        r = sb.run([self.bin, "node", "test", "n0"])
        self.assertEqual(json.loads(r.out)[0]["error"], "resolve host0.test: timed out")


class HostileNameServerTest(SandboxTestCase):
    """A name whose answers are hostile costs that name alone: beside it, the
    node of every good name is alive. The good names are answered after
    200 ms, so their lookups are under way when the hostile name's fail."""

    GOOD = ["good%d.test" % i for i in range(12)]
    # What each hostile name's node is, given a TCP listener or not.
    WITHOUT_TCP = {"tc": False, "big": False, "many": False}
    WITH_TCP = {"tc": True, "big": True, "many": True, "close": False, "garbage": False, "wrongid": False,
                "cnameloop": False, "slow": False}

    def serve(self, tcp):
        sb = self.sb
        sb.write("/etc/hosts", "127.0.0.1 localhost\n")
        # One try per query, so that each lookup asks once for each address
        # family ("retry:" is the c-ares 1.18 word, "attempts:" the later one).
        sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 retry:1\n")
        argv = ["python3", DNS, "--delay-ms", "200", "--log", "/tmp/dns.log"] + (["--tcp"] if tcp else [])
        for name in self.GOOD:
            argv += ["--name", name + "=127.0.0.1"]
        for kind in self.WITH_TCP:
            argv += ["--hostile", "%s.test=%s" % (kind, kind)]
        sb.spawn(argv)
        wait_for(lambda: sb.exists("/tmp/dns.log") and "ready" in sb.read("/tmp/dns.log"), "the name server")
        sb.spawn(["python3", "-c", LISTENER, str(OPEN)])
        wait_for(lambda: sb.exists("/tmp/listening"), "the listener")

    def alive_beside(self, hostile):
        names = self.GOOD[:6] + ["%s.test" % k for k in hostile] + self.GOOD[6:]
        self.sb.fake_uci_export("package xray\n\n" + "".join(
            node("n%d" % i, name, trojan(name, OPEN, "n")) for i, name in enumerate(names)))
        start = time.monotonic()
        r = self.sb.run([self.bin, "nodes"])
        took = time.monotonic() - start
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertLess(took, 10)
        return {row["name"]: row["alive"] for row in json.loads(r.out)}

    def check(self, expected):
        good = {name: True for name in self.GOOD}
        for kind, alive in expected.items():
            with self.subTest(kind=kind):
                self.assertEqual(self.alive_beside([kind]), {**good, kind + ".test": alive})
        with self.subTest(kind="all at once"):
            self.sb.write("/tmp/dns.log", "")
            self.assertEqual(self.alive_beside(expected),
                             {**good, **{k + ".test": v for k, v in expected.items()}})
            # A good name is looked up once, and once more on a channel of
            # its own after the failure that another name caused.
            asked = [q["name"] for q in map(json.loads, self.sb.read("/tmp/dns.log").splitlines())
                     if q["type"] == 1]
            self.assertEqual({asked.count(name) for name in self.GOOD} - {1, 2}, set(), asked)

    def test_truncated_answers_with_tcp_refused(self):
        self.serve(tcp=False)
        self.check(self.WITHOUT_TCP)

    def test_hostile_answers_with_a_tcp_listener(self):
        self.serve(tcp=True)
        self.check(self.WITH_TCP)


class EmptyModelTest(SandboxTestCase):
    def test_no_nodes_and_unreadable_configuration(self):
        self.sb.fake_uci_export("package xray\n\nconfig globals 'main'\n")
        r = self.sb.run([self.bin, "nodes"])
        self.assertEqual((r.rc, r.out, r.err), (0, b"[]\n", b""))
        self.sb.fake_uci_export(None)
        for args in (["nodes"], ["node", "test"]):
            r = self.sb.run([self.bin, *args])
            self.assertEqual((r.rc, r.out, r.err),
                             (1, b"", b"error: uci export xray: exit status 1\n"), args)


if __name__ == "__main__":
    unittest.main()
