"""explain end to end: option scanning, usage and the report over a
configuration with a ruleset list file."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SandboxTestCase  # noqa: E402

CONFIG = (
    "package xray\n\n"
    "config ruleset 'ads'\n\toption name 'ads'\n\toption type 'domain'\n"
    "\toption source 'file'\n\toption path '/etc/xray/lists/ads.txt'\n\n"
    "config ruleset 'nets'\n\toption name 'nets'\n\toption type 'ipcidr'\n\tlist entry '10.0.0.0/8'\n\n"
    "config rule\n\toption order '20'\n\toption target 'block'\n\tlist dst_ruleset 'ads'\n\n"
    "config rule\n\toption name 'udp-only'\n\toption order '10'\n\toption proto 'udp'\n"
    "\tlist src '192.168.1.0/24'\n\toption target 'group:eu'\n\toption egress 'wan2'\n"
    "\toption kill 'open'\n\n"
    "config rule\n\toption name 'lan-nets'\n\toption order '30'\n\tlist dst_ruleset 'nets'\n"
    "\toption target 'direct'\n\n"
    "config group\n\toption name 'eu'\n\n"
    "config egress\n\toption name 'wan2'\n\toption type 'interface'\n")


class ExplainTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.fake_uci_export(CONFIG)
        self.sb.write("/etc/xray/lists/ads.txt", "# ads\nads.example.com\n")

    def explain(self, *args):
        r = self.sb.run([self.bin, "explain", *args])
        self.assertEqual((r.rc, r.err), (0, b""), args)
        return json.loads(r.out)

    def test_reports(self):
        # Without --proto the udp rule applies, and the report says tcp.
        self.assertEqual(self.explain("192.168.1.5", "x.test"), {
            "dst": "x.test", "egress": "wan2", "kill": "open", "matched_rule": "udp-only",
            "proto": "tcp", "src": "192.168.1.5", "target": "group:eu"})
        doc = self.explain("192.168.1.5", "x.ads.example.com", "--proto", "tcp")
        self.assertEqual((doc["matched_rule"], doc["target"], doc["proto"]),
                         ("order-20", "block", "tcp"))
        doc = self.explain("10.9.9.9", "--proto", "udp", "10.1.2.3", "extra")
        self.assertEqual((doc["src"], doc["dst"], doc["proto"], doc["matched_rule"]),
                         ("10.9.9.9", "10.1.2.3", "udp", "lan-nets"))
        r = self.sb.run([self.bin, "explain", "10.0.0.2", "--proto"])
        self.assertEqual(r.out.decode(), json.dumps({
            "dst": "--proto", "matched_rule": None,
            "note": "no rule matched; global kill switch closed (block)", "proto": "tcp",
            "src": "10.0.0.2", "target": "block"}, indent=2) + "\n")

    def test_device_sources(self):
        # The tablet is blocked by its MAC address; the guest zone (the
        # guest network's device) goes direct.
        self.sb.fake_uci_export(CONFIG + (
            "\nconfig rule\n\toption name 'tablet'\n\toption order '1'\n\tlist src 'AA:BB:CC:DD:EE:01'\n"
            "\toption target 'block'\n\n"
            "config rule\n\toption name 'guests'\n\toption order '2'\n\tlist src 'zone:guest'\n"
            "\toption target 'direct'\n"))
        self.sb.fake_uci_export("package firewall\n\nconfig zone\n\toption name 'guest'\n\tlist network 'guest'\n",
                                package="firewall")
        self.sb.fake_iface("guest", {"up": True, "l3_device": "br-guest"})
        doc = self.explain("192.168.9.9", "x.ads.example.com")
        self.assertEqual((doc["matched_rule"], doc["note"]), (
            "order-20", 'rules "tablet", "guests" passed over: device sources need the device\'s MAC '
                        'address or interface (--mac, --iface)'))
        doc = self.explain("192.168.9.9", "x.test", "--mac", "aa:bb:cc:dd:ee:01", "--iface", "br-guest")
        self.assertEqual((doc["matched_rule"], doc["target"]), ("tablet", "block"))
        for iface in ("br-guest", "guest"):  # the device, or its network
            doc = self.explain("192.168.9.9", "x.test", "--iface", iface, "--mac", "aa:bb:cc:dd:ee:02")
            self.assertEqual((doc["matched_rule"], doc["target"], "note" in doc), ("guests", "direct", False))
        # A trailing option is a positional word.
        doc = self.explain("192.168.9.9", "--mac")
        self.assertEqual(doc["dst"], "--mac")

    def test_usage_and_unreadable_configuration(self):
        r = self.sb.run([self.bin, "explain", "10.0.0.2"])
        self.assertEqual((r.rc, r.out, r.err),
                         (2, b"", b"usage: tovrask explain SRC DST [--proto tcp|udp] [--mac MAC] [--iface DEV]\n"))
        self.sb.fake_uci_export(None)
        r = self.sb.run([self.bin, "explain", "a", "b"])
        self.assertEqual((r.rc, r.out, r.err), (1, b"", b"error: uci export xray: exit status 1\n"))


if __name__ == "__main__":
    unittest.main()
