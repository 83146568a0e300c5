"""State files that something other than the program put in place: a FIFO
(whose open waits for a writer that never comes), a directory or a socket
where a regular file belongs. Every command still returns, within the run's
time-out, with what a missing file gives: defaults, an empty cache, a fresh
identifier, no deadline."""

import json
import os
import unittest

from test_sub import LINK_A, PY, SubTestCase, export

# A command that opened one of these FIFOs never returned.
LIMIT = 15
KINDS = ("fifo", "dir", "socket")
URL = "http://127.0.0.1:8080/sub"

CONFIG = (
    "package xray\n\n"
    "config globals 'main'\n\toption enabled '1'\n\n"
    "config subscription 'prov'\n\toption name 'prov'\n\toption url '%s'\n\toption hwid 'auto'\n\n"
    "config node 'hand'\n\toption name 'hand'\n\toption uri 'trojan://pw@127.0.0.1:1?security=none#hand'\n\n"
    "config ruleset 'work'\n\toption name 'work'\n\toption type 'domain'\n\toption source 'file'\n"
    "\toption path '/etc/xray/lists/work.txt'\n\tlist entry 'domain:inline.example.com'\n\n"
    "config rule\n\toption name 'work'\n\tlist dst_ruleset 'work'\n\toption target 'direct'\n" % URL)


class NotRegularFiles(SubTestCase):
    def setUp(self):
        super().setUp()
        self.sb.fake_uci_export(CONFIG)

    def plant(self, path, kind):
        self.sb.run(["rm", "-rf", path])
        self.sb.sh(["mkdir", "-p", os.path.dirname(path)])
        if kind == "fifo":
            self.sb.sh(["mkfifo", path])
        elif kind == "dir":
            self.sb.sh(["mkdir", path])
        else:
            self.sb.sh([PY, "-c", "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])", path])

    def tv(self, *args):
        r = self.sb.run([self.bin, *args], timeout=LIMIT)
        self.assertEqual((r.rc, r.err), (0, b""), "tovrask %s" % " ".join(args))
        return r

    def test_reports_and_gen_read_them_as_missing(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                for path in ("/etc/xray/run.json", "/etc/xray/last-good.json", "/var/run/xray/pending-apply",
                             "/etc/xray/subs/prov.json", "/etc/xray/lists/work.txt"):
                    self.plant(path, kind)
                # Present, as the status report counts any kind of file, but
                # neither a port nor a deadline is read from them.
                status = json.loads(self.tv("status").out)
                self.assertEqual((status["api_port"], status["run_json"], status["last_good"], status["pending"]),
                                 (10853, True, True, True))
                self.assertNotIn("pending_deadline", status)
                self.assertEqual([n["name"] for n in json.loads(self.tv("nodes").out)], ["hand"])
                doc = json.loads(self.tv("gen").out)
                [rule] = [r for r in doc["routing"]["rules"] if r.get("outboundTag") == "direct"
                          and "domain" in r]
                self.assertEqual(rule["domain"], ["domain:inline.example.com"])
                self.assertEqual([n["name"] for n in json.loads(self.tv("node", "test").out)], ["hand"])

    def test_sub_update_replaces_them_with_a_fresh_identifier_and_cache(self):
        self.http()
        self.route("/sub", body=LINK_A)
        for kind in ("fifo", "socket"):
            with self.subTest(kind=kind):
                self.plant("/etc/xray/state/prov.hwid", kind)
                self.plant("/etc/xray/subs/prov.json", kind)
                r = self.sb.run([self.bin, "sub", "update", "prov"], timeout=LIMIT)
                self.assertEqual((r.rc, r.err), (0, b'sub "prov": 1 nodes (links)\n'))
                sent = dict(self.records("/tmp/http.log")[-1]["headers"])["X-Hwid"]
                self.assertEqual(len(sent), 36)
                # Both are regular files now, the identifier the one sent.
                self.assertEqual(self.sb.read("/etc/xray/state/prov.hwid"), sent)
                self.assertEqual([n["name"] for n in self.cache("prov")["nodes"]], ["A"])

    def test_rollback_and_apply_past_them(self):
        self.sb.fake_iface("lan", {"up": True, "l3_device": "br-lan", "device": "br-lan"})
        self.sb.fake_uci_export(CONFIG + "\nconfig inbound 'lan'\n\toption name 'lan'\n\toption network 'lan'\n")
        self.tv("apply")
        run_json = self.sb.read_bytes("/etc/xray/run.json")
        for kind in KINDS:
            with self.subTest(kind=kind):
                for path in ("/etc/xray/last-good.json", "/etc/xray/snapshot/route.json",
                             "/etc/xray/nft/last-good.nft", "/var/run/xray/pending-apply"):
                    self.plant(path, kind)
                # No snapshot, no backup: the table goes, run.json stays.
                self.tv("rollback", "--deadline", "1")
                self.tv("rollback")
                self.assertEqual(self.sb.run(["nft", "list", "table", "inet", "kelmor"]).rc, 1)
                self.assertEqual(self.sb.read_bytes("/etc/xray/run.json"), run_json)
                # The ruleset script that the snapshot reads, and run.json,
                # which apply compares before writing; a directory could not
                # be replaced.
                self.tv("apply")
                if kind != "dir":
                    self.plant("/etc/xray/nft/kelmor.nft", kind)
                    self.plant("/etc/xray/run.json", kind)
                    self.tv("apply")
                    self.assertEqual(self.sb.read_bytes("/etc/xray/run.json"), run_json)


if __name__ == "__main__":
    unittest.main()
