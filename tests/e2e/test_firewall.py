"""The ruleset, its counters and the policy routing against the real nft and
ip of a private namespace, driven through the test-only firewall_probe (uci
and ubus are the fakes).
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import FAKES, ROOT, Sandbox  # noqa: E402


def probe_bin():
    path = os.environ.get("FIREWALL_PROBE")
    if not path:
        tovrask = os.environ.get("TOVRASK_BIN") or os.path.join(ROOT, "build", "tovrask")
        path = os.path.join(os.path.dirname(tovrask), "firewall_probe")
    if not os.access(path, os.X_OK):
        raise RuntimeError("no firewall_probe at %s (set FIREWALL_PROBE)" % path)
    return os.path.abspath(path)


PROBE = probe_bin()
CONFIG = "/tmp/xray.uci"

WORKED_CONFIG = """package xray

config globals 'main'
	option ipv6 '1'
	option fwmark_base '8192'

config inbound 'lan'
	option name 'lan'
	option network 'lan'
	option tproxy_port '12345'

config rule
	option name 'kids'
	option order '10'
	list src 'AA:BB:CC:DD:EE:FF'
	list src '192.168.1.50'

config rule
	option order '20'
	list src 'fd00::/64'
"""

WORKED_SCRIPT = open(os.path.join(ROOT, "tests", "fixtures", "worked-example.nft")).read()

# Every kind of source entry, with a firewall zone of several devices.
MIXED_CONFIG = """package xray

config globals 'main'
	option ipv6 '0'

config inbound 'lan'
	option name 'lan-main'
	option network 'lan'

config inbound 'guest'
	option name 'guest'
	option network 'guest'
	option tproxy_port '12346'
	option udp '0'

config rule
	option name 'all kinds'
	list src '::ffff:192.168.1.7'
	list src '::ffff:10.1.0.0/112'
	list src '10.0.0.1/8'
	list src 'fd00::1'
	list src 'aa:bb:cc:dd:ee:ff'
	list src 'iface:wan'
	list src 'zone:iot'
	list src 'zone:missing'
	list src 'not-an-address'
	list src 'iface:x" accept #'
"""

FIREWALL_EXPORT = """package firewall

config zone
	option name 'iot'
	list network 'iot'
	list network 'iot6'
	list device 'wlan2'
	option device 'tun0'
"""

MIXED_LINES = [
    # The rule's devices go to the listener of its device class: its MAC
    # address on every inbound device, and its interfaces and zones.
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto tcp ether saddr aa:bb:cc:dd:ee:ff tproxy ip to :61000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto udp ether saddr aa:bb:cc:dd:ee:ff tproxy ip to :61000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    # A quote cannot end the device name early and turn the rest into script.
    '\t\tiifname { "eth1", "x  accept #", "br-iot", "wlan2", "tun0" } meta l4proto tcp tproxy ip to :61000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "eth1", "x  accept #", "br-iot", "wlan2", "tun0" } meta l4proto udp tproxy ip to :61000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto tcp ip saddr 192.168.1.7/32 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto udp ip saddr 192.168.1.7/32 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto tcp ip saddr 10.1.0.0/16 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto udp ip saddr 10.1.0.0/16 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto tcp ip saddr 10.0.0.1/8 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname { "br-lan", "br-guest" } meta l4proto udp ip saddr 10.0.0.1/8 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_all_kinds" accept',
    '\t\tiifname "br-lan" meta l4proto tcp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan_main" accept',
    '\t\tiifname "br-lan" meta l4proto udp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan_main" accept',
    '\t\tiifname "br-guest" meta l4proto tcp tproxy ip to :12346 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_guest" accept',
]


class FirewallTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.sb.start()
        self.addCleanup(self.sb.close)
        self.sb.fake_iface("lan", {"up": True, "l3_device": "br-lan", "device": "br-lan"})
        self.use_config(WORKED_CONFIG)

    def use_config(self, text):
        self.sb.write(CONFIG, text)

    def probe(self, *args, rc=0, **kw):
        r = self.sb.run([PROBE, *args], **kw)
        self.assertEqual(r.rc, rc, "firewall_probe %s: %r" % (" ".join(args), r.err))
        return r.out.decode()

    def nft(self, *args):
        return self.sb.sh(["nft", *args])

    # ---- ruleset ----

    def test_worked_example_renders_verifies_and_loads(self):
        script = self.probe("render", CONFIG)
        self.assertEqual(script, WORKED_SCRIPT)
        self.sb.write("/tmp/worked.nft", script)
        self.nft("-c", "-f", "/tmp/worked.nft")
        self.assertEqual(self.probe("table-exists"), "false\n", "-c loads nothing")
        self.probe("apply", CONFIG)
        self.assertEqual(self.sb.read("/etc/xray/nft/kelmor.nft"), WORKED_SCRIPT)
        self.assertEqual(self.probe("table-exists"), "true\n")
        listed = self.nft("list", "chain", "inet", "kelmor", "prerouting")
        self.assertIn('counter name "c_rule_kids"', listed)
        # Applying again replaces the table instead of adding a second copy.
        self.probe("apply", CONFIG)
        self.assertEqual(self.nft("list", "chain", "inet", "kelmor", "prerouting"), listed)

    def test_worked_example_under_every_core_down_and_ipv6_policy_verifies(self):
        for down in ("closed", "open"):
            for policy in ("proxy", "direct", "reject"):
                with self.subTest(core_down=down, ipv6_policy=policy):
                    self.use_config(WORKED_CONFIG + "\nconfig globals 'more'\n\toption core_down '%s'\n"
                                    "\toption ipv6_policy '%s'\n" % (down, policy))
                    script = self.probe("render", CONFIG)
                    self.assertEqual("ct mark 0x20ff accept" in script, down == "open")
                    self.assertEqual("chain forward" in script, policy == "reject")
                    self.sb.write("/tmp/worked.nft", script)
                    self.nft("-c", "-f", "/tmp/worked.nft")

    def test_every_kind_of_source_loads(self):
        self.sb.fake_iface("guest", {"l3_device": "", "device": "br-guest"})
        self.sb.fake_iface("iot", {"l3_device": "br-iot"})
        self.sb.fake_uci_get({"network.wan.device": "eth1", "network.iot6.device": "br-iot"})
        self.sb.fake_uci_export(FIREWALL_EXPORT, package="firewall")
        self.use_config(MIXED_CONFIG)
        script = self.probe("render", CONFIG)
        lines = script.splitlines()
        self.assertEqual([l for l in lines if "tproxy" in l], MIXED_LINES)
        self.assertEqual([l for l in lines if l.startswith("\tcounter") or l.startswith("\tset")], [
            "\tset clients { type ipv4_addr; flags dynamic; counter; }",
            "\tcounter c_rule_all_kinds { }",
            "\tcounter c_in_lan_main { }",
            "\tcounter c_in_guest { }",
        ])
        self.probe("apply", CONFIG)
        self.assertEqual(self.probe("table-exists"), "true\n")

    def test_rejected_script_is_reported_and_loads_nothing(self):
        self.probe("apply", CONFIG)
        before = self.nft("list", "table", "inet", "kelmor")
        accepted = self.sb.read("/etc/xray/nft/kelmor.nft")
        # A port beyond 65535 passes rendering; nft refuses it.
        self.use_config(WORKED_CONFIG.replace("'12345'", "'70000'"))
        r = self.sb.run([PROBE, "apply", CONFIG])
        self.assertEqual(r.rc, 1)
        err = r.err.decode()
        self.assertTrue(err.startswith("error: nft -c failed: exit status 1\n"
                                       "/etc/xray/nft/kelmor.nft:"), err)
        self.assertIn("Error:", err)
        # The file only ever holds what the kernel took: the next snapshot
        # copies it as the live table.
        self.assertEqual(self.sb.read("/etc/xray/nft/kelmor.nft"), accepted)
        self.assertEqual(self.nft("list", "table", "inet", "kelmor"), before)

    def test_start_failure_of_nft_is_reported(self):
        # nft not on the search path: only the fakes are.
        r = self.sb.run(["env", "PATH=" + FAKES, PROBE, "apply", CONFIG])
        self.assertEqual((r.rc, r.err.decode()), (
            1, 'error: nft -c failed: exec: "nft": executable file not found in $PATH\n\n'))

    def test_delete_table_and_readers_without_table(self):
        for _ in range(2):
            self.probe("delete-table")
            self.assertEqual(self.probe("table-exists"), "false\n")
        self.assertEqual(json.loads(self.probe("counters")), {})
        self.assertEqual(json.loads(self.probe("clients", "clients")), {})

    def test_readers_parse_the_live_table(self):
        self.probe("apply", CONFIG)
        self.nft("add", "element", "inet", "kelmor", "clients",
                 "{ 192.168.1.10 counter packets 3 bytes 180, 192.168.1.11 }")
        self.nft("add", "element", "inet", "kelmor", "clients6",
                 "{ fd00::5 counter packets 1 bytes 80 }")
        self.nft("add", "counter", "inet", "kelmor", "c_extra", "{ packets 5 bytes 300 }")
        zero = {"packets": 0, "bytes": 0}
        self.assertEqual(json.loads(self.probe("counters")), {
            "c_rule_kids": zero, "c_rule_order_20": zero, "c_in_lan": zero,
            "c_extra": {"packets": 5, "bytes": 300}})
        self.assertEqual(json.loads(self.probe("clients", "clients")), {
            "192.168.1.10": {"packets": 3, "bytes": 180},
            "192.168.1.11": zero})
        self.assertEqual(json.loads(self.probe("clients", "clients6")), {
            "fd00::5": {"packets": 1, "bytes": 80}})

    def test_without_ipv6_there_is_no_clients6_set(self):
        self.use_config(WORKED_CONFIG.replace("option ipv6 '1'", "option ipv6 '0'"))
        self.probe("apply", CONFIG)
        self.assertNotIn("clients6", self.sb.read("/etc/xray/nft/kelmor.nft"))
        self.assertEqual(json.loads(self.probe("clients", "clients6")), {})
        # The IPv6-only rule keeps its counter.
        self.assertIn("c_rule_order_20", json.loads(self.probe("counters")))

    # ---- device lookups through ubus and uci ----

    def test_device_lookups(self):
        self.sb.fake_iface("wan", {"l3_device": "", "device": "eth0.2"})
        self.sb.fake_iface("bad", "not json")
        self.sb.fake_uci_get({"network.bad.device": "  eth9 ", "network.blank.device": " "})
        self.sb.fake_uci_export(FIREWALL_EXPORT, package="firewall")
        cases = [("lan", "br-lan"), ("wan", "eth0.2"), ("bad", "eth9"), ("blank", "blank"),
                 ("unknown", "unknown"), ("", "br-lan")]
        for name, want in cases:
            self.assertEqual(self.probe("iface", name), want + "\n", name)
        self.assertEqual(json.loads(self.probe("zone", "iot")), ["iot", "iot6", "wlan2", "tun0"])
        self.assertEqual(json.loads(self.probe("zone", "guest")), [])
        self.sb.fake_uci_export(None, package="firewall")
        self.assertEqual(json.loads(self.probe("zone", "iot")), [])
        calls = self.sb.calls()
        self.assertEqual(calls[:3], ["ubus call network.interface.lan status",
                                     "ubus call network.interface.wan status",
                                     "ubus call network.interface.bad status"])
        self.assertEqual(calls[3], "uci -q get network.bad.device")

    # ---- policy routing ----

    def rules(self, fam):
        return [l for l in self.sb.sh(["ip", fam, "rule", "show"]).splitlines() if "fwmark" in l]

    def routes(self, fam, table="8192"):
        return self.sb.sh(["ip", fam, "route", "show", "table", table]).splitlines()

    def test_add_routing_twice_leaves_one_rule_and_route_per_family(self):
        for _ in range(2):
            self.probe("add-routing", "8192", "8192")
        for fam in ("-4", "-6"):
            rules = self.rules(fam)
            self.assertEqual(len(rules), 1, rules)
            self.assertIn("from all fwmark 0x2000 lookup 8192", rules[0])
            self.assertEqual(len(self.routes(fam)), 1, self.routes(fam))
            self.assertTrue(self.routes(fam)[0].startswith("local default dev lo"), self.routes(fam))
        self.assertEqual(self.probe("routing-present", "8192", "8192"), "true\n")
        self.assertEqual(self.probe("routing-present", "8192", "1"), "true\n", "table plays no part")
        self.assertEqual(self.probe("routing-present", "8193", "8192"), "false\n")

    def test_remove_routing(self):
        self.probe("remove-routing", "8192", "8192")  # nothing installed: silent
        self.probe("add-routing", "0x2000", "8192")
        self.probe("remove-routing", "8192", "8192")
        for fam in ("-4", "-6"):
            self.assertEqual(self.rules(fam), [])
            self.assertEqual(self.routes(fam), [])
        self.assertEqual(self.probe("routing-present", "8192", "8192"), "false\n")

    def test_routing_present_looks_at_ipv4_rule_text_only(self):
        self.sb.sh(["ip", "-6", "rule", "add", "fwmark", "0x2000", "lookup", "8192"])
        self.assertEqual(self.probe("routing-present", "8192", "8192"), "false\n")
        self.sb.sh(["ip", "-4", "rule", "add", "fwmark", "0x20000", "lookup", "77"])
        self.assertEqual(self.probe("routing-present", "8192", "8192"), "true\n")

    def test_ipv6_failure_keeps_the_ipv4_part(self):
        self.sb.sh(["sysctl", "-q", "-w", "net.ipv6.conf.lo.disable_ipv6=1"])
        r = self.sb.run([PROBE, "add-routing", "8192", "8192"])
        self.assertEqual((r.rc, r.err.decode()), (
            1, "error: ip -6 route add: exit status 2\n"
               "Error: IPv6 is disabled on nexthop device.\n\n"))
        self.assertEqual(len(self.rules("-4")), 1)
        self.assertEqual(len(self.routes("-4")), 1)

    def test_start_failure_of_ip_is_reported(self):
        r = self.sb.run(["env", "PATH=" + FAKES, PROBE, "add-routing", "8192", "8192"])
        self.assertEqual((r.rc, r.err.decode()), (
            1, 'error: ip -4 rule add: exec: "ip": executable file not found in $PATH\n\n'))
        r = self.sb.run(["env", "PATH=" + FAKES, PROBE, "routing-present", "8192", "8192"])
        self.assertEqual((r.rc, r.out), (0, b"false\n"))


if __name__ == "__main__":
    unittest.main()
