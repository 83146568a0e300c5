"""Reading the configuration through the uci tool, seen through `gen`."""

import json
import unittest

from harness import SandboxTestCase


class ReadUCITest(SandboxTestCase):
    def gen(self, **kw):
        return self.sb.run([self.bin, "gen"], **kw)

    def assertFails(self, r, message):
        self.assertEqual((r.rc, r.out, r.err.decode()), (1, b"", "error: " + message + "\n"))

    def test_uci_failure_is_wrapped(self):
        # No export file: the fake exits 1 as uci does for a missing package.
        self.assertFails(self.gen(), "uci export xray: exit status 1")
        self.assertEqual(self.sb.calls(), ["uci -q export xray"])

    def test_missing_uci_is_wrapped(self):
        self.assertFails(self.gen(hide=("uci",)),
                         'uci export xray: exec: "uci": executable file not found in $PATH')

    def test_malformed_export_fails_with_the_line(self):
        self.sb.fake_uci_export("package xray\n\n# one\n# two\n\toption enabled '1'\n")
        self.assertFails(self.gen(), "line 5: option outside config")

    def test_export_is_mapped_into_the_document(self):
        self.sb.fake_uci_export(
            "package xray\n"
            "\n"
            "config globals 'main'\n"
            "\toption loglevel 'debug'\n"
            "\toption kill_switch 'open'\n"
            "\n"
            "config inbound 'lan'\n"
            "\toption name 'lan'\n"
            "\toption tproxy_port '23456'\n"
            "\toption udp '0'\n"
            "\n"
            "config inbound\n"
            "\toption name 'guest'\n"
            "\toption enabled '0'\n"
            "\toption tproxy_port '23457'\n")
        r = self.gen()
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertTrue(r.out.endswith(b"}\n"), r.out[-20:])
        doc = json.loads(r.out)
        self.assertEqual(doc["log"], {"loglevel": "debug"})
        self.assertEqual([(i["tag"], i["port"], i.get("settings", {}).get("network")) for i in doc["inbounds"]],
                         [("tproxy-lan", 23456, "tcp"), ("api", 10853, None)])
        # The kill switch is open: no catch-all block rule after the API rule.
        self.assertEqual(doc["routing"]["rules"], [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}])
        self.assertEqual(self.sb.calls()[0], "uci -q export xray")


if __name__ == "__main__":
    unittest.main()
