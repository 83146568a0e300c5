"""The program built for another CPU (TOVRASK_BIN, usually a wrapper that runs
it under qemu-user) against the build machine's own (TOVRASK_REF_BIN): the
same configuration documents for the examples and a set of varied
configurations, and the same nodes report (node fingerprints included),
byte for byte. 32-bit and big-endian CPUs must not change a byte."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import SandboxTestCase  # noqa: E402
from test_gen import (EXAMPLES, LINKS, PROVIDER_A, PROVIDER_B, cache,  # noqa: E402
                      read_example, vless)

REF = os.environ.get("TOVRASK_REF_BIN", "")

# Variations of the example configuration: (what, old text, new text).
VARIANTS = [
    ("as it is", "", ""),
    ("kill switch open", "option kill_switch 'closed'", "option kill_switch 'open'"),
    ("IPv4 only", "option ipv6 '1'", "option ipv6 '0'"),
    ("other marks and table", "option fwmark_base '0x2000'\n\toption table_base '8192'",
     "option fwmark_base '0x7f000000'\n\toption table_base '4000000000'"),
    ("dns mode", "option dns_mode 'nftset'", "option dns_mode 'fakeip'"),
    ("disabled", "option enabled '1'", "option enabled '0'"),
]

# Nodes with every kind of link and values that cross 32-bit, sign and
# byte-order boundaries.
ODD_NODES = [
    ("big port", vless("p.example.com", 65535), False),
    ("v6", "trojan://pw@[2001:db8::1]:443?security=tls&sni=x.example.com#v6", False),
    ("ss", "ss://YWVzLTI1Ni1nY206cHc@s.example.com:8388#ss", False),
    ("vmess", "vmess://eyJ2IjoiMiIsInBzIjoibSIsImFkZCI6Im0uZXhhbXBsZS5jb20iLCJwb3J0IjoiNDQzIiwiaWQiOiIx"
              "MjM0NTY3OC0xMjM0LTEyMzQtMTIzNC0xMjM0NTY3ODkwMTIiLCJuZXQiOiJ3cyIsInBhdGgiOiIvdyJ9", False),
    ("unicode \u00e9\u4e2d", "trojan://p%C3%A9@u.example.com:443#u", False),
    ("stale", vless("old.example.com", 4294967295), True),
]


class SameOutput(SandboxTestCase):
    def setUp(self):
        if not REF:
            self.skipTest("TOVRASK_REF_BIN is not set")
        super().setUp()

    def both(self, *args):
        """Runs both programs; their exit status and output must agree."""
        ref = self.sb.run([REF, *args], timeout=120)
        got = self.sb.run([self.bin, *args], timeout=120)
        self.assertEqual((got.rc, got.out, got.err), (ref.rc, ref.out, ref.err), args)
        return ref

    def install(self, uci):
        self.sb.fake_uci_export(uci)
        for name in os.listdir(os.path.join(EXAMPLES, "lists")):
            self.sb.write("/etc/xray/lists/" + name, read_example(os.path.join("lists", name)))
        self.sb.write("/etc/xray/subs/provider-a.json", cache("provider-a", PROVIDER_A))
        self.sb.write("/etc/xray/subs/provider-b.json", cache("provider-b", PROVIDER_B + ODD_NODES))

    def test_generated_documents(self):
        base = read_example("xray.uci")
        for what, old, new in VARIANTS:
            with self.subTest(what):
                self.assertIn(old, base)
                self.install(base.replace(old, new, 1))
                out = self.both("gen").out
                if what == "as it is":
                    self.assertTrue(json.loads(out)["outbounds"])
        self.both("gen", "--links", LINKS)
        self.both("selftest")

    def test_nodes_report_and_fingerprints(self):
        # Every server name is here, on a closed port: the report is the
        # same on every run (nothing alive, no latency).
        hosts = ["127.0.0.1 localhost"]
        for line in read_example("xray.uci").splitlines() + [u for _, u, _ in PROVIDER_A + PROVIDER_B + ODD_NODES]:
            for word in line.replace("@", " ").replace(":", " ").replace("'", " ").split():
                if word.endswith((".com", ".net", ".org")):
                    hosts.append("127.0.0.1 " + word)
        self.sb.write("/etc/hosts", "\n".join(hosts) + "\n")
        self.sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        self.install(read_example("xray.uci"))
        rows = json.loads(self.both("nodes").out)
        self.assertTrue(all(len(r["fingerprint"]) in (0, 16) for r in rows))
        self.assertTrue(any(r["group"] == "" and r["fingerprint"] for r in rows))


if __name__ == "__main__":
    unittest.main()
