"""stats against the real kernel table of an apply, with counters and
client-set elements set through nft, and traffic from the xray stand-in.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SandboxTestCase  # noqa: E402

CONFIG = (
    "package xray\n\n"
    "config globals 'main'\n\toption enabled '1'\n\n"
    "config inbound 'lan'\n\toption name 'lan'\n\toption network 'lan'\n\n"
    "config node 'alpha'\n\toption name 'alpha'\n\toption uri 'trojan://pw@192.0.2.1:443#alpha'\n\n"
    "config node 'beta'\n\toption name 'beta'\n\toption uri 'trojan://pw@192.0.2.2:443#beta'\n\n"
    "config group 'eu'\n\toption name 'eu'\n\toption source 'manual'\n\tlist node 'alpha'\n\n"
    "config rule\n\toption name 'vpn'\n\tlist src '192.168.1.0/24'\n\toption target 'node:beta'\n")

STATS = {"outbound>>>g_eu_alpha>>>traffic>>>uplink": 10,
         "outbound>>>g_eu_alpha>>>traffic>>>downlink": 20,
         "outbound>>>node_beta>>>traffic>>>downlink": 5,
         "outbound>>>direct>>>traffic>>>uplink": 7,
         "user>>>someone>>>traffic>>>uplink": 1}


class StatsTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.fake_uci_export(CONFIG)
        self.sb.fake_iface("lan", {"up": True, "l3_device": "br-lan", "device": "br-lan"})

    def stats(self):
        t = time.monotonic()
        r = self.sb.run([self.bin, "stats"])
        self.assertEqual((r.rc, r.err), (0, b""))
        self.took = time.monotonic() - t
        doc = json.loads(r.out)
        self.assertEqual(list(doc), ["api", "api_port", "clients", "clients6", "inbounds", "nodes",
                                     "rules"])
        return doc

    def fake_xray(self, name, data):
        os.makedirs(os.path.join(self.sb.fake_dir, "xray"), exist_ok=True)
        with open(os.path.join(self.sb.fake_dir, "xray", name), "w") as f:
            f.write(data)

    def test_counters_clients_and_traffic(self):
        r = self.sb.run([self.bin, "apply"])
        self.assertEqual((r.rc, r.err), (0, b""))
        self.sb.sh(["nft", "add element inet kelmor clients { 192.168.1.5 counter packets 1 bytes 10,"
                    " 192.168.1.6 counter packets 9 bytes 300, 192.168.1.7 counter packets 2 bytes 20 };"
                    " add element inet kelmor clients6 { fd00::5 counter packets 2 bytes 20 };"
                    " add counter inet kelmor c_rule_block_ads { packets 5 bytes 100 };"
                    " add counter inet kelmor other { packets 1 bytes 1 }"])
        self.fake_xray("stats.json", json.dumps(STATS))
        doc = self.stats()
        self.assertEqual(doc["api"], True)
        self.assertEqual(doc["api_port"], 10853)
        self.assertEqual(doc["clients"], [
            {"bytes": 300, "ip": "192.168.1.6", "packets": 9},
            {"bytes": 20, "ip": "192.168.1.7", "packets": 2},
            {"bytes": 10, "ip": "192.168.1.5", "packets": 1}])
        self.assertEqual(doc["clients6"], [{"bytes": 20, "ip": "fd00::5", "packets": 2}])
        self.assertEqual(doc["rules"], [
            {"name": "block_ads", "counter": "c_rule_block_ads", "packets": 5, "bytes": 100},
            {"name": "vpn", "counter": "c_rule_vpn", "packets": 0, "bytes": 0}])
        self.assertEqual(doc["inbounds"], [{"name": "lan", "counter": "c_in_lan", "packets": 0,
                                            "bytes": 0}])
        self.assertEqual(doc["nodes"], [
            {"tag": "direct", "uplink": 7, "downlink": 0, "total": 7},
            {"tag": "g_eu_alpha", "name": "alpha", "group": "eu", "uplink": 10, "downlink": 20,
             "total": 30},
            {"tag": "node_beta", "name": "beta", "uplink": 0, "downlink": 5, "total": 5}])

    def test_nothing_live_and_unreadable_configuration(self):
        self.sb.fake_uci_export(None)
        self.assertEqual(self.stats(), {"api": False, "api_port": 10853, "clients": [],
                                        "clients6": [], "inbounds": [], "nodes": [], "rules": []})

    def test_hanging_api_and_unreadable_configuration(self):
        self.sb.fake_uci_export(None)
        self.fake_xray("stats.json", json.dumps(STATS))
        self.fake_xray("api-statsquery.hang", "")
        doc = self.stats()
        self.assertLess(self.took, 10)
        self.assertEqual((doc["api"], doc["nodes"]), (False, []))


if __name__ == "__main__":
    unittest.main()
