"""The gen, test and selftest commands, end to end in the sandbox."""

import json
import os
import stat
import unittest

from harness import ROOT, SandboxTestCase

EXAMPLES = os.path.join(ROOT, "examples")
LINKS = os.path.join(EXAMPLES, "links.txt")


def read_example(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return f.read()


def cache(name, nodes):
    """A subscription cache file as the program writes it."""
    entries = [{"name": n, "uri": uri, "fingerprint": "%016x" % (i + 1), "stale": stale,
                "stale_count": 2 if stale else 0, "first_seen": 1700000000, "last_seen": 1700003600}
               for i, (n, uri, stale) in enumerate(nodes)]
    return json.dumps({"name": name, "updated": 1700003600, "nodes": entries or None}, indent=2)


def vless(host, n):
    return ("vless://00000000-0000-4000-8000-%012d@%s:443?type=ws&security=tls&host=%s&path=%%2Fws"
            % (n, host, host))


PROVIDER_A = [
    ("DE Frankfurt 1", vless("de1.example.com", 1), False),
    ("DE Berlin 2", vless("de2.example.com", 2), False),
    ("DE test", vless("de3.example.com", 3), False),
    ("NL Amsterdam", vless("nl1.example.com", 4), False),
    ("US New York", "trojan://placeholder@us1.example.com:443?sni=us1.example.com#us", False),
    ("Expire: 2030-01-01", vless("info.example.com", 5), False),
    ("FI Helsinki", vless("fi1.example.com", 6), True),
]
PROVIDER_B = [
    ("Stream US", vless("st1.example.net", 7), False),
    ("Media UK", "ss://aes-256-gcm:placeholder@media.example.net:8388#m", False),
    ("Basic SG", vless("sg1.example.net", 8), False),
]


class GenTest(SandboxTestCase):
    def tovrask(self, *args, **kw):
        return self.sb.run([self.bin, *args], **kw)

    def install_examples(self):
        self.sb.fake_uci_export(read_example("xray.uci"))
        for name in os.listdir(os.path.join(EXAMPLES, "lists")):
            self.sb.write("/etc/xray/lists/" + name, read_example(os.path.join("lists", name)))
        self.sb.write("/etc/xray/subs/provider-a.json", cache("provider-a", PROVIDER_A))
        self.sb.write("/etc/xray/subs/provider-b.json", cache("provider-b", PROVIDER_B))
        # A disabled subscription's cache is merged too.
        self.sb.write("/etc/xray/subs/provider-old.json",
                      cache("provider-old", [("old-vmess", vless("old.example.org", 9), False)]))

    def assertFails(self, r, message):
        self.assertEqual((r.err.decode(), r.out, r.rc), ("error: " + message + "\n", b"", 1))

    def test_gen_on_the_example_router(self):
        self.install_examples()
        first = self.tovrask("gen")
        self.assertEqual((first.rc, first.err), (0, b""))
        self.assertTrue(first.out.endswith(b"}\n"))
        self.assertEqual(self.sb.calls(), ["uci -q export xray"])
        self.assertEqual(self.tovrask("gen").out, first.out, "two runs differ")

        doc = json.loads(first.out)
        tags = [o["tag"] for o in doc["outbounds"]]
        # Cached nodes feed the subscription groups through their filters;
        # the stale node and the info entry are left out.
        self.assertEqual([t for t in tags if t.startswith("g_auto_")],
                         ["g_auto_DE-Frankfurt-1", "g_auto_DE-Berlin-2", "g_auto_DE-test",
                          "g_auto_NL-Amsterdam", "g_auto_US-New-York"])
        self.assertEqual([t for t in tags if t.startswith("g_de_")],
                         ["g_de_DE-Frankfurt-1", "g_de_DE-Berlin-2"])
        self.assertEqual([t for t in tags if t.startswith("g_streaming_")],
                         ["g_streaming_Stream-US", "g_streaming_Media-UK"])
        self.assertEqual([t for t in tags if t.startswith("g_manual_")],
                         ["g_manual_home-vps", "g_manual_office-trojan", "g_manual_backup-ss"])
        # The rule of a disabled node names the first node of that name with a
        # link: the hand-made one comes before the cached one.
        self.assertIn("node_old-vmess", tags)
        self.assertIn("node_home-vps", tags)
        self.assertEqual([t for t in tags if t.startswith("egress-")], ["egress-wan2", "egress-office-wg"])
        # A listener for each combination of the device classes that the
        # rules' MAC address, iface:guest and zone:guest can form (7).
        self.assertEqual([i["tag"] for i in doc["inbounds"]],
                         ["tproxy-lan", "tproxy-guest"] + ["devices-%d" % i for i in range(1, 8)]
                         + ["in_double-hop_L1", "api"])
        rules = doc["routing"]["rules"]
        self.assertEqual(rules[1], {"type": "field", "inboundTag": ["in_double-hop_L1"],
                                    "outboundTag": "c_double-hop_L1_home-vps"})
        # File rulesets: list lines after the inline entries, comments dropped.
        block_ads = rules[2]
        self.assertEqual(block_ads["outboundTag"], "block")
        self.assertEqual(block_ads["domain"][:2], ["domain:ads.example.com", "domain:tracker.example.net"])
        lan_direct = rules[3]
        self.assertEqual(lan_direct["ip"][:3], ["10.0.0.0/8", "192.168.0.0/16", "127.0.0.0/8"])
        self.assertEqual(rules[-1], {"type": "field", "network": "tcp,udp", "outboundTag": "block"})

    def test_test_accepts_the_example_router(self):
        self.install_examples()
        gen = self.tovrask("gen")
        r = self.tovrask("test", env={"TMPDIR": "/tmp/made/here/"})
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b"OK\n"))
        # The validated copy is the document gen prints, and it is gone.
        self.assertEqual(self.sb.xray_tested() + b"\n", gen.out)
        self.assertEqual(self.sb.listdir("/tmp/made/here"), [])
        test_call = [c for c in self.sb.calls() if c.startswith("xray")]
        self.assertEqual(len(test_call), 1)
        self.assertRegex(test_call[0], r"^xray -test -c /tmp/made/here/tovrask-test-[0-9a-z]+\.json$")

    def test_test_reports_rejection(self):
        self.install_examples()
        self.sb.fake_xray_test(23, "Failed to start: main: bad\nsecond line\n")
        self.assertFails(self.tovrask("test"),
                         "xray -test failed: exit status 23\nFailed to start: main: bad\nsecond line\n")
        self.assertEqual([n for n in self.sb.listdir("/tmp") if n.startswith("tovrask-test")], [])

    def test_a_target_naming_nothing_fails_before_the_core_is_asked(self):
        self.sb.fake_uci_export("package xray\n\nconfig rule\n\toption name 'r'\n\toption target 'node:missing'\n")
        for command in ("gen", "test"):
            self.assertFails(self.tovrask(command), 'rule "r": target "node:missing": no such node')
        self.assertEqual(self.sb.calls(), ["uci -q export xray"] * 2)

    def test_rule_options_in_the_other_form_keep_their_conditions(self):
        # Hand-written forms that `uci get` reads fine: a block rule keeps its
        # destination instead of blocking everything of its source.
        self.sb.fake_uci_export(
            "package xray\n\nconfig rule\n\toption name 'ads'\n\toption src '192.168.1.5'\n"
            "\toption dst_domain 'ads.example.com'\n\tlist dst_port '80'\n\tlist dst_port '443'\n"
            "\toption target 'block'\n")
        r = self.tovrask("gen")
        self.assertEqual(r.rc, 0, r.err)
        # After the API rule, before the kill switch.
        self.assertEqual(json.loads(r.out)["routing"]["rules"][1], {
            "type": "field", "source": ["192.168.1.5"], "domain": ["ads.example.com"], "port": "80,443",
            "outboundTag": "block"})
        # Where no reading is safe the rule is refused, not widened.
        self.sb.fake_uci_export(
            "package xray\n\nconfig rule\n\toption name 'ads'\n\toption dst_domain 'ads.example.com'\n"
            "\tlist target 'block'\n\tlist target 'direct'\n")
        self.assertFails(self.tovrask("gen"),
                         'rule "ads": option "target" holds 2 values where one is expected')
        self.assertFails(self.tovrask("explain", "192.168.1.5", "ads.example.com"),
                         'rule "ads": option "target" holds 2 values where one is expected')

    def test_test_without_xray(self):
        self.install_examples()
        self.assertFails(self.tovrask("test", hide=("xray",)),
                         'xray -test failed: exec: "xray": executable file not found in $PATH\n')

    def test_gen_links(self):
        r = self.tovrask("gen", "--links", LINKS)
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertEqual(self.sb.calls(), [], "gen --links must not read the configuration")
        doc = json.loads(r.out)
        self.assertNotIn("api", doc)
        self.assertEqual([o["tag"] for o in doc["outbounds"]],
                         ["direct", "block"] + ["g_main_node%d" % i for i in range(1, 17)])
        self.assertEqual(self.tovrask("gen", "--links", LINKS).out, r.out, "two runs differ")
        # test always works from the configuration, never from a links file.
        self.assertFails(self.tovrask("test", "--links", LINKS), "uci export xray: exit status 1")

    def test_gen_links_errors(self):
        self.sb.write("/tmp/empty.txt", "\n# only a comment\n   \n")
        self.assertFails(self.tovrask("gen", "--links", "/tmp/empty.txt"), "no usable share-links in input")
        self.assertFails(self.tovrask("gen", "--links", "/tmp/none.txt"),
                         "open /tmp/none.txt: no such file or directory")

    def test_gen_out(self):
        printed = self.tovrask("gen", "--links", LINKS).out
        r = self.tovrask("gen", "--out", "/etc/xray/new/run.json", "--links", LINKS)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
        self.assertEqual(self.sb.read_bytes("/etc/xray/new/run.json") + b"\n", printed)
        self.assertEqual(self.sb.listdir("/etc/xray/new"), ["run.json"])
        mode = os.stat(self.sb.host_path("/etc/xray/new/run.json")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o644)
        dmode = os.stat(self.sb.host_path("/etc/xray/new")).st_mode
        self.assertEqual(stat.S_IMODE(dmode), 0o755)

        # A failing gen leaves the file as it was.
        self.assertFails(self.tovrask("gen", "--out", "/etc/xray/new/run.json"), "uci export xray: exit status 1")
        self.assertEqual(self.sb.read_bytes("/etc/xray/new/run.json") + b"\n", printed)

    def test_option_scanning(self):
        printed = self.tovrask("gen", "--links", LINKS).out
        cases = [
            # --out without a value: printed as plain gen.
            (["--links", LINKS, "--out"], printed),
            # Unknown words are ignored; a later --links wins.
            (["extra", "--links", "/tmp/none.txt", "--verbose", "--links", LINKS], printed),
            # --links=FILE is not an option: plain gen from uci, which fails here.
            (["--links=" + LINKS], b""),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.tovrask("gen", *args).out, want)
        # The value of --out is taken even when it looks like an option.
        r = self.tovrask("gen", "--links", LINKS, "--out", "/tmp/--links")
        self.assertEqual((r.rc, r.out), (0, b""))
        self.assertEqual(self.sb.read_bytes("/tmp/--links") + b"\n", printed)

    def test_selftest(self):
        r = self.tovrask("selftest")
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertTrue(r.out.endswith(b"]\n"))
        names = ["parse:vless-reality", "parse:vless-xhttp", "parse:vmess-ws", "parse:trojan", "parse:ss",
                 "parse:hysteria2", "generate:build", "generate:marshal", "generate:unmarshal"]
        self.assertEqual(json.loads(r.out), [{"name": n, "ok": True} for n in names])
        self.assertEqual(self.sb.calls(), [])


if __name__ == "__main__":
    unittest.main()
