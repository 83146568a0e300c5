"""The safety net under a hostile environment: refused rulesets, a full disk,
concurrent writers, settings that would take over the router's routing, hung
programs, planted symlinks, odd UCI values and low memory. Each test first
sets up what once broke `apply`, `rollback` or `gen`.
"""

import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Sandbox, tovrask_bin  # noqa: E402

TOVRASK = tovrask_bin()
LONG_DEVICE = "br-lan-with-a-name-too-long"  # nft refuses names over 16 bytes


def config(port=12345, extra="", globals_extra=""):
    return (
        "package xray\n\n"
        "config globals 'main'\n"
        "\toption enabled '1'\n" + globals_extra + "\n"
        "config inbound 'lan'\n"
        "\toption name 'lan'\n"
        "\toption network 'lan'\n"
        "\toption tproxy_port '%d'\n" % port + extra)


class SafetyTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(timeout=60)
        self.sb.start()
        self.addCleanup(self.sb.close)
        self.sb.fake_uci_export(config())
        self.lan("br-lan")

    def lan(self, device):
        self.sb.fake_iface("lan", {"up": True, "l3_device": device, "device": device})

    def tv(self, *args, env=None):
        return self.sb.run([TOVRASK, *args], env=env)

    def ok(self, *args, env=None):
        r = self.tv(*args, env=env)
        self.assertEqual((r.rc, r.err), (0, b""), "tovrask %s" % " ".join(args))
        return r

    def table(self):
        r = self.sb.run(["nft", "list", "table", "inet", "kelmor"])
        return r.out.decode() if r.rc == 0 else None

    def read(self, path):
        return self.sb.read(path) if self.sb.exists(path) else None

    # 1. A ruleset the kernel refused never stands in for the live table.
    def test_refused_ruleset_does_not_break_the_next_rollback(self):
        self.ok("apply")
        script_a = self.read("/etc/xray/nft/kelmor.nft")
        self.lan(LONG_DEVICE)
        self.sb.fake_uci_export(config(port=23456))
        r = self.tv("apply")
        self.assertEqual(r.rc, 1)
        self.assertTrue(r.err.startswith(b"error: nft -c failed: exit status 1\n"), r.err)
        self.assertIn(b"/etc/xray/nft/kelmor.nft", r.err)  # nft's own message, unchanged
        self.assertEqual(self.read("/etc/xray/nft/kelmor.nft"), script_a)
        self.assertIn("tproxy ip to :12345", self.table())

        self.lan("br-lan")
        self.sb.fake_uci_export(config(port=34567))
        self.ok("apply")
        self.assertIn("tproxy ip to :34567", self.table())
        self.ok("rollback")
        self.assertIn("tproxy ip to :12345", self.table())
        self.assertEqual(self.read("/etc/xray/nft/kelmor.nft"), script_a)

    # 2. A full disk leaves the backups whole.
    def test_full_disk_keeps_last_good_whole(self):
        self.sb.sh(["mkdir", "-p", "/etc/xray"])
        self.sb.sh(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", "/etc/xray"])
        self.ok("apply")
        first = self.sb.read_bytes("/etc/xray/run.json")
        self.sb.fake_uci_export(config(port=23456))
        self.ok("apply")
        self.assertEqual(self.sb.read_bytes("/etc/xray/last-good.json"), first)
        snap = self.read("/etc/xray/snapshot/route.json")
        nft = self.read("/etc/xray/nft/last-good.nft")

        # Fill the file system to the last block.
        self.sb.run(["dd", "if=/dev/zero", "of=/etc/xray/filler", "bs=4k"])
        self.sb.fake_uci_export(config(port=34567))
        r = self.tv("apply")
        self.assertEqual(r.rc, 1)
        self.assertIn(b"no space left on device", r.err)
        self.assertEqual(self.sb.read_bytes("/etc/xray/last-good.json"), first)
        self.assertEqual(self.read("/etc/xray/snapshot/route.json"), snap)
        self.assertEqual(self.read("/etc/xray/nft/last-good.nft"), nft)
        self.assertEqual([n for n in self.sb.listdir("/etc/xray") if n.endswith(".tmp")], [])

        self.sb.sh(["rm", "/etc/xray/filler"])
        self.ok("rollback")
        self.assertEqual(self.sb.read_bytes("/etc/xray/run.json"), first)
        json.loads(first)

    # 3. Two writers of run.json never show a reader half a file.
    def test_concurrent_writers_never_tear_run_json(self):
        # A document of some 600 KiB takes many writes: a window for a reader.
        domains = "".join("\tlist dst_domain 'host%d.example.test'\n" % i for i in range(20000))
        self.sb.fake_uci_export(config(extra="\nconfig rule\n\toption target 'direct'\n" + domains))
        self.ok("gen", "--out", "/etc/xray/run.json")
        loop = ("i=0; fails=0; while [ $i -lt 40 ]; do %s gen --out /etc/xray/run.json || "
                "fails=$((fails+1)); i=$((i+1)); done; exit $fails" % TOVRASK)
        results = {}

        def writer(n):
            results[n] = self.sb.run(["sh", "-c", loop], timeout=120)

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(2)]
        for t in threads:
            t.start()
        bad, reads = [], 0
        path = self.sb.host_path("/etc/xray/run.json")
        while any(t.is_alive() for t in threads):
            with open(path, "rb") as f:
                data = f.read()
            reads += 1
            try:
                json.loads(data)
            except ValueError:
                bad.append(len(data))
        for t in threads:
            t.join()
        self.assertGreater(reads, 0)
        self.assertEqual(bad, [])
        for n, r in results.items():
            self.assertEqual((r.rc, r.err), (0, b""), "writer %d" % n)
        self.assertEqual([n for n in self.sb.listdir("/etc/xray") if n.endswith(".tmp")], [])

    # 4. Marks and tables that would take over the router's routing.
    def test_routing_ids_that_hijack_the_router_are_refused(self):
        main_before = self.sb.sh(["ip", "-4", "route", "show", "table", "main"])
        rules_before = self.sb.sh(["ip", "-4", "rule", "show"])
        cases = [
            ("fwmark_base", "0",
             "error: fwmark_base 0 cannot be used: it would route all traffic to the proxy\n"),
        ] + [("table_base", t, "error: table_base %s cannot be used: it is one of the kernel's "
              "own routing tables\n" % t) for t in ("0", "253", "254", "255")]
        for option, value, want in cases:
            with self.subTest(option=option, value=value):
                self.sb.fake_uci_export(config(globals_extra="\toption %s '%s'\n" % (option, value)))
                for cmd in ("apply", "reconcile"):
                    self.sb.clear_calls()
                    r = self.tv(cmd)
                    self.assertEqual((r.rc, r.err.decode()), (1, want), cmd)
                    self.assertEqual(self.sb.calls(), ["uci -q export xray"], cmd)
                self.assertFalse(self.sb.exists("/etc/xray/snapshot/route.json"))
                # With no snapshot, rollback would act on the configured values.
                r = self.tv("rollback")
                self.assertEqual((r.rc, r.err.decode()), (1, want.replace("error: ", "error: rollback: ")))
                self.assertIsNone(self.table())
        self.assertEqual(self.sb.sh(["ip", "-4", "route", "show", "table", "main"]), main_before)
        self.assertEqual(self.sb.sh(["ip", "-4", "rule", "show"]), rules_before)

    # 5. A hung program cannot hold the state lock for ever.
    def test_hung_reload_is_killed_and_the_lock_released(self):
        self.sb.fake_service_hang(600)
        start = time.monotonic()
        r = self.tv("apply", env={"TOVRASK_TEST_TIMEOUT": "2"})
        took = time.monotonic() - start
        self.assertEqual((r.rc, r.err),
                         (1, b"error: service xray reload: timed out after 2 s (killed)\n\n"))
        self.assertLess(took, 30)
        self.assertEqual(self.sb.run(["pgrep", "-x", "sleep"]).rc, 1, "the hung child was killed")
        self.sb.fake_service_hang(None)
        self.ok("reconcile")
        self.assertIn("tproxy ip to :12345", self.table())

    # 6. UCI values holding a quote or a line feed read as uci holds them.
    def test_uci_values_with_quotes_and_line_feeds(self):
        extra = ("\nconfig node\n"
                 "\toption name 'Bob'\\''s'\n"
                 "\toption uri 'ss://aes-128-gcm:it'\\''s@10.0.0.1:8388'\n"
                 "\nconfig rule\n"
                 "\toption target 'node:Bob'\\''s'\n"
                 "\tlist dst_domain 'a.test\n"
                 "config rule\n"
                 "\toption target block\n"
                 "#'\n")
        self.sb.fake_uci_export(config(extra=extra, globals_extra="\toption kill_switch 'open'\n"))
        doc = json.loads(self.ok("gen").out)
        node = [o for o in doc["outbounds"] if o["tag"] == "node_Bob-s"]
        self.assertEqual(len(node), 1, [o["tag"] for o in doc["outbounds"]])
        self.assertEqual(node[0]["settings"]["servers"][0]["password"], "it's")
        rules = [r for r in doc["routing"]["rules"] if r.get("inboundTag") != ["api"]]
        # One rule, for the node; no catch-all block rule smuggled in.
        self.assertEqual([r.get("outboundTag") for r in rules], ["node_Bob-s"], rules)

    # 7. Balancer selectors that would catch another group's members.
    def test_group_prefix_clash(self):
        extra = "".join(
            "\nconfig node\n\toption name '%s'\n\toption uri 'ss://aes-128-gcm:pw@10.0.0.%d:8388'\n"
            % (n, i + 1) for i, n in enumerate("abcd"))
        extra += ("\nconfig group\n\toption name 'hk'\n\toption source 'manual'\n"
                  "\tlist node 'a'\n\tlist node 'b'\n"
                  "\nconfig group\n\toption name 'hk_fast'\n\toption source 'manual'\n"
                  "\tlist node 'c'\n\tlist node 'd'\n")
        self.sb.fake_uci_export(config(extra=extra))
        doc = json.loads(self.ok("gen").out)
        sel = {b["tag"]: b["selector"] for b in doc["routing"]["balancers"]}
        self.assertEqual(sel, {"g_hk": ["g_hk_a", "g_hk_b"], "g_hk_fast": ["g_hk_fast_"]})
        self.assertEqual(doc["observatory"]["subjectSelector"], ["g_hk_a", "g_hk_b", "g_hk_fast_"])

    # 8. The smaller ones.
    def test_confirm_window_at_the_64_bit_limit_saturates(self):
        self.ok("apply", "--confirm", "9223372036854775807")
        self.assertEqual(self.read("/var/run/xray/pending-apply"),
                         "9223372036854775807\n9223372036854775807\n")
        self.ok("confirm")

    def test_out_of_memory_is_an_error_not_a_signal(self):
        self.sb.sh(["truncate", "-s", "2G", "/tmp/huge-links.txt"])
        r = self.sb.run(["sh", "-c", 'ulimit -v 262144; exec "$0" gen --links /tmp/huge-links.txt',
                         TOVRASK])
        self.assertEqual((r.rc, r.out, r.err), (1, b"", b"error: out of memory\n"))

    def test_planted_symlinks_are_not_followed(self):
        self.sb.write("/etc/victim", "precious\n")
        self.sb.sh(["mkdir", "-p", "/var/run/xray", "/etc/xray/snapshot"])
        for path in ("/var/run/xray/pending-apply", "/etc/xray/snapshot/route.json",
                     "/etc/xray/last-good.json"):
            self.sb.sh(["ln", "-s", "/etc/victim", path])
        self.ok("apply", "--confirm", "60")
        self.assertEqual(self.read("/etc/victim"), "precious\n")
        for path in ("/var/run/xray/pending-apply", "/etc/xray/snapshot/route.json"):
            self.assertEqual(self.sb.run(["test", "-L", path]).rc, 1, path)
        # A link planted as the backup is not read back into run.json.
        self.sb.sh(["rm", "/etc/xray/last-good.json"])
        self.sb.sh(["ln", "-s", "/etc/victim", "/etc/xray/last-good.json"])
        before = self.sb.read_bytes("/etc/xray/run.json")
        self.ok("rollback")
        self.assertEqual(self.sb.read_bytes("/etc/xray/run.json"), before)

    def test_stale_validation_copies_are_removed(self):
        old = "/tmp/tovrask-test-killedearly.json"
        fresh = "/tmp/tovrask-test-stillinuse.json"
        self.sb.write(old, "{}")
        self.sb.write(fresh, "{}")
        self.sb.sh(["touch", "-d", "@%d" % (time.time() - 3600), old])
        r = self.tv("test")
        self.assertEqual((r.rc, r.err), (0, b"OK\n"))
        self.assertFalse(self.sb.exists(old))
        self.assertTrue(self.sb.exists(fresh))


if __name__ == "__main__":
    unittest.main()
