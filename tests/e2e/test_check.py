"""check end to end: the findings of a configuration with faults, of a
router in order, and of the live system in a private namespace (real nft,
a listener on port 53, data files where the core's service says)."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SandboxTestCase, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LISTENER = os.path.join(HERE, "listener.py")
LINK = "ss://aes-128-gcm:pw@10.0.0.1:8388"

CORE = ("config xray 'enabled'\n\toption enabled '1'\n\n"
        "config xray 'config'\n\tlist conffiles '/etc/xray/run.json'\n\toption datadir '/etc/xray/geo'\n\n")
GOOD = (CORE + "config globals 'main'\n\toption enabled '1'\n\n"
        "config inbound 'lan'\n\toption name 'lan'\n\toption network 'lan'\n\n"
        "config node\n\toption name 'a'\n\toption uri '%s'\n\n"
        "config group\n\toption name 'G'\n\toption source 'manual'\n\tlist node 'a'\n\n"
        "config rule\n\toption name 'r'\n\tlist dst_domain 'geosite:cn'\n\toption target 'group:G'\n" % LINK)


def entry(code):
    """A geosite entry: the code, then a body the walk skips."""
    inner = b"\x0a" + bytes([len(code)]) + code + b"\x12\x03abc"
    return b"\x0a" + bytes([len(inner)]) + inner


class CheckTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.fake_iface("lan", {"up": True, "l3_device": "lo", "device": "lo"})
        self.sb.write("/etc/xray/geo/geosite.dat", entry(b"CN") + entry(b"PRIVATE"))

    def check(self, *args):
        r = self.sb.run([self.bin, "check", *args])
        self.assertEqual(r.err, b"")
        return r

    def findings(self):
        r = self.check("--json")
        return r.rc, [(f["level"], f["code"], f["where"]) for f in json.loads(r.out)], json.loads(r.out)

    def test_a_router_in_order(self):
        self.sb.fake_uci_export(GOOD)
        r = self.sb.run([self.bin, "apply"])
        self.assertEqual((r.rc, r.err), (0, b""))
        # The core runs, and listens where the ruleset diverts to.
        self.sb.fake_procd({"xray": {"instances": {"instance1": {"running": True, "pid": 2}}}})
        self.sb.spawn(["python3", LISTENER, "--transparent", "--port", "12345"])
        wait_for(lambda: ":3039 " in self.sb.sh(["cat", "/proc/net/udp"]), "the listener on port 12345")
        rc, found, records = self.findings()
        self.assertEqual(rc, 0, records)
        # Only facts: the core's version and, with nothing on port 53, that.
        self.assertEqual(found, [("warning", "port53-free", "port 53"), ("info", "core-version", "core")])
        self.assertEqual(records[1]["message"], "Xray 25.1.30 (Xray, Penetrates Everything.) fake (go1.23 linux/amd64)")
        self.assertIn("xray -test -c /etc/xray/run.json", self.sb.calls())

    def test_faults_of_the_configuration(self):
        self.sb.fake_uci_export(
            GOOD + "\nconfig rule\n\toption name 'kids'\n\tlist src 'aa:bb:cc:dd:ee:ff'\n\toption target 'nod:n1'\n\n"
            "config group\n\toption name 'hk'\n\toption subscription 'none'\n\n"
            "config rule\n\toption name 'hk'\n\tlist dst_domain 'geosite:nowhere'\n\toption target 'group:hk'\n\n"
            "config subscription\n\toption name 'p'\n\toption url 'http://sub.test/p'\n"
            "\toption fetch_via 'proxy'\n\toption colour 'red'\n")
        self.sb.fake_procd({"xray": {"instances": {"instance1": {"running": False, "exit_code": 1}}}})
        # An update that fails (nothing on 127.0.0.1:10808) is on record.
        self.assertEqual(self.sb.run([self.bin, "sub", "update"]).rc, 1)
        r = self.check()
        self.assertEqual(r.rc, 1)
        lines = r.out.decode().splitlines()
        # One line per finding, errors first, then the summary.
        self.assertEqual(lines[:3], ['error    rule "kids": unknown target "nod:n1"',
                                     'error    core: not running: procd gave up on it after it crashed again and '
                                     'again; LAN traffic is refused (core_down closed)',
                                     'error    rule "hk": geosite:nowhere: /etc/xray/geo/geosite.dat has no code '
                                     '"NOWHERE"; the core refuses the configuration'])
        self.assertIn('warning  group "hk": no usable member (no node matches it); its rules go direct, '
                      'although their kill switch is closed', lines)
        self.assertIn('warning  subscription "p": fetch_via proxy, but nothing listens on 127.0.0.1:10808: '
                      'its updates fail', lines)
        self.assertIn('info     subscription "p": option "colour" is read by nothing; it stays in UCI', lines)
        self.assertEqual(lines[-1], "3 errors, 7 warnings, 2 info")
        rc, found, _ = self.findings()
        self.assertEqual(rc, 1)
        self.assertEqual(sorted(found), sorted([
            ("error", "unknown-target", 'rule "kids"'), ("error", "geodata-code", 'rule "hk"'),
            ("error", "core-down", "core"),
            ("warning", "group-no-member", 'group "hk"'), ("warning", "sub-no-cache", 'subscription "p"'),
            ("warning", "fetch-proxy-down", 'subscription "p"'), ("warning", "no-run-json", "core"),
            ("warning", "sub-update-failed", 'subscription "p"'),
            ("warning", "port53-free", "port 53"), ("info", "unread-option", 'subscription "p"'),
            ("info", "core-version", "core"), ("warning", "drift", "interception")]))

    def test_what_the_live_system_shows(self):
        self.sb.fake_uci_export(GOOD)
        self.sb.fake_procd({"xray": {"instances": {"instance1": {"running": True, "pid": 2}}}})
        # Another transparent proxy's table, and a DNS server of our own.
        self.sb.run(["nft", "-f", "-"], stdin="table inet other {\n chain p {\n"
                    "  type filter hook prerouting priority mangle; policy accept;\n"
                    "  meta l4proto tcp tproxy ip to :7893\n }\n}\n")
        self.sb.spawn(["python3", LISTENER, "--port", "53"])
        wait_for(lambda: ":0035 " in self.sb.sh(["cat", "/proc/net/udp"]), "the listener on port 53")
        # A data file cut short.
        self.sb.write("/etc/xray/geo/geosite.dat", entry(b"CN") + entry(b"US")[:4])
        rc, found, records = self.findings()
        by_code = {f["code"]: f for f in records}
        self.assertEqual(by_code["other-tproxy"]["message"],
                         "table inet other diverts traffic to a transparent proxy too: "
                         "two interceptions take the same traffic")
        self.assertRegex(by_code["port53"]["message"], r"^answered by python3 \(pid \d+\) \(tcp, udp\)$")
        self.assertEqual(by_code["drift"]["message"],
                         "not in place: table inet kelmor is not loaded and the policy rule for fwmark 0x2000 is "
                         "missing; tovrask reconcile restores it")
        self.assertEqual((by_code["geodata-file"]["level"], by_code["geodata-file"]["message"]),
                         ("error", 'truncated after 1 entry; used by rule "r"'))
        self.assertEqual(by_code["no-listener"]["message"],
                         'the core runs, but nothing listens on inbound "lan" tproxy_port 12345/tcp+udp: '
                         'their traffic is refused (core_down closed)')
        self.assertNotIn("kernel-no-tproxy", by_code)
        self.assertEqual(rc, 1)
        # The probe of the kernel's tproxy support leaves nothing behind.
        self.assertEqual(self.sb.sh(["nft", "list", "tables"]), "table inet other\n")
        self.assertEqual([n for n in self.sb.listdir("/tmp") if n.startswith("tovrask-check")], [])


if __name__ == "__main__":
    unittest.main()
