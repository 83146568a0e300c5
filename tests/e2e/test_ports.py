"""gen, test and apply refuse a configuration whose listeners share a port,
before anything is written: an apply keeps what runs (its files, its table,
its routing, and the snapshot a pending rollback would restore).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SandboxTestCase  # noqa: E402

GOOD = """package xray

config inbound 'lan'
	option name 'lan'
	option network 'lan'
	option tproxy_port '12345'
"""

# The guest inbound takes the port of the first chain loop.
COLLIDING = GOOD + """
config inbound 'guest'
	option name 'guest'
	option network 'guest'
	option tproxy_port '10001'

config node
	option name 'a'
	option uri 'ss://aes-128-gcm:pw@10.0.0.1:8388'

config chain
	option name 'two hops'
	list hop 'node:a'
	list hop 'node:a'
"""

MESSAGE = b'error: inbound "guest" tproxy_port 10001 collides with chain "two hops" loop port\n'

FILES = ["/etc/xray/run.json", "/etc/xray/last-good.json", "/etc/xray/nft/kelmor.nft",
         "/etc/xray/nft/last-good.nft", "/etc/xray/snapshot/route.json"]


class PortCollisionTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.fake_iface("lan", {"up": True, "l3_device": "br-lan", "device": "br-lan"})

    def state(self):
        files = {p: self.sb.read(p) if self.sb.exists(p) else None for p in FILES}
        table = self.sb.run(["nft", "list", "table", "inet", "kelmor"]).out
        rules = self.sb.sh(["ip", "-4", "rule", "show"])
        return files, table, rules

    def test_gen_test_and_apply_refuse_and_write_nothing(self):
        sb = self.sb
        sb.fake_uci_export(GOOD)
        r = sb.run([self.bin, "apply"])
        self.assertEqual((r.rc, r.err), (0, b""))
        before = self.state()
        sb.fake_uci_export(COLLIDING)
        for argv in (["gen"], ["gen", "--out", "/tmp/out.json"], ["test"], ["apply"], ["apply", "--confirm", "60"]):
            sb.clear_calls()
            r = sb.run([self.bin, *argv])
            self.assertEqual((r.rc, r.out, r.err), (1, b"", MESSAGE), argv)
            self.assertFalse(sb.exists("/tmp/out.json"))
            # Only the configuration was read: no validation, no reload.
            self.assertEqual(sb.calls(), ["uci -q export xray"], argv)
            self.assertEqual(self.state(), before, argv)


if __name__ == "__main__":
    unittest.main()
