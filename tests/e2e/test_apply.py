"""apply, confirm, rollback and reconcile against the real kernel tables of a
private namespace (nft and ip are real; uci, ubus, xray and service are fakes).
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import FAKES, ROOT, SYSTEM_PATH, Sandbox, tovrask_bin, wait_for  # noqa: E402

TOVRASK = tovrask_bin()
RELOAD = "service xray reload"
UCI_EXPORT = "uci -q export xray"

HEADER = "#!/usr/sbin/nft -f\ntable inet kelmor\ndelete table inet kelmor\n"
FRESH_SNAP = '{"mark":8192,"table":8192,"nft_present":false,"route_present":false}'
KEPT_SNAP = '{"mark":8192,"table":8192,"nft_present":true,"route_present":true}'


def config(enabled=True, port=12345):
    return (
        "package xray\n\n"
        "config globals 'main'\n"
        "\toption enabled '%d'\n\n"
        "config inbound 'lan'\n"
        "\toption name 'lan'\n"
        "\toption network 'lan'\n"
        "\toption tproxy_port '%d'\n" % (1 if enabled else 0, port))



class ApplyTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.sb.start()
        self.addCleanup(self.sb.close)
        self.sb.fake_uci_export(config())
        self.sb.fake_iface("lan", {"up": True, "l3_device": "br-lan", "device": "br-lan"})

    # ---- helpers ----

    def tv(self, *args, ok=True, **kw):
        r = self.sb.run([TOVRASK, *args], **kw)
        if ok:
            self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), "tovrask %s" % " ".join(args))
        return r

    def file(self, path):
        return self.sb.read(path) if self.sb.exists(path) else None

    def files(self):
        names = ["/etc/xray/run.json", "/etc/xray/last-good.json", "/etc/xray/nft/kelmor.nft",
                 "/etc/xray/nft/last-good.nft", "/etc/xray/snapshot/route.json",
                 "/var/run/xray/pending-apply"]
        return {n: self.file(n) for n in names}

    def table(self):
        """The live listing of table inet kelmor, or None."""
        r = self.sb.run(["nft", "list", "table", "inet", "kelmor"])
        return r.out.decode() if r.rc == 0 else None

    def routing(self):
        """Policy rules for marks (priority stripped) and the routes of table
        8192, for both families."""
        state = {}
        for fam in ("-4", "-6"):
            rules = self.sb.sh(["ip", fam, "rule", "show"]).splitlines()
            state["rules" + fam] = [l.split(":", 1)[1].strip() for l in rules if "fwmark" in l]
            r = self.sb.run(["ip", fam, "route", "show", "table", "8192"])
            state["routes" + fam] = [" ".join(l.split()[:4]) for l in r.out.decode().splitlines()]
        return state

    def assert_routing(self, present):
        want = {"rules-4": [], "rules-6": [], "routes-4": [], "routes-6": []}
        if present:
            want = {"rules-4": ["from all fwmark 0x2000 lookup 8192"],
                    "rules-6": ["from all fwmark 0x2000 lookup 8192"],
                    "routes-4": ["local default dev lo"],
                    "routes-6": ["local default dev lo"]}
        self.assertEqual(self.routing(), want)

    def reloads(self):
        return self.sb.calls().count(RELOAD)

    # ---- apply ----

    def test_apply_switches_and_keeps_what_was_active(self):
        self.tv("apply")
        first = self.files()
        self.assertEqual(first["/etc/xray/snapshot/route.json"], FRESH_SNAP)
        self.assertIsNone(first["/etc/xray/nft/last-good.nft"])
        self.assertIsNone(first["/etc/xray/last-good.json"])
        self.assertIsNone(first["/var/run/xray/pending-apply"])
        # The document that passed validation is the one installed.
        self.assertEqual(self.sb.read_bytes("/etc/xray/run.json"), self.sb.xray_tested())
        script = first["/etc/xray/nft/kelmor.nft"]
        self.assertTrue(script.startswith(HEADER), script)
        self.assertIn('iifname "br-lan" meta l4proto tcp', script)
        listing = self.table()
        self.assertIn("tproxy ip to :12345", listing)
        self.assert_routing(True)
        self.assertEqual(self.reloads(), 1)

        # A second apply saves the first one's configuration and ruleset.
        self.sb.fake_uci_export(config(port=23456))
        self.tv("apply")
        second = self.files()
        self.assertEqual(second["/etc/xray/snapshot/route.json"], KEPT_SNAP)
        self.assertEqual(second["/etc/xray/nft/last-good.nft"], script)
        self.assertEqual(second["/etc/xray/last-good.json"], first["/etc/xray/run.json"])
        self.assertIn("tproxy ip to :23456", self.table())
        self.assert_routing(True)  # still one rule per family
        self.assertEqual(self.reloads(), 2)

    def test_apply_of_disabled_model_tears_down(self):
        self.tv("apply")
        self.tv("apply")
        before = self.files()
        self.sb.fake_uci_export(config(enabled=False))
        self.sb.clear_calls()
        self.tv("apply")
        after = self.files()
        self.assertIsNone(self.table())
        self.assert_routing(False)
        self.assertIsNone(after["/etc/xray/nft/kelmor.nft"])
        # The snapshot records what was active before the teardown.
        self.assertEqual(after["/etc/xray/snapshot/route.json"], KEPT_SNAP)
        self.assertEqual(after["/etc/xray/nft/last-good.nft"], before["/etc/xray/nft/kelmor.nft"])
        self.assertEqual(after["/etc/xray/run.json"], before["/etc/xray/run.json"])
        self.assertEqual(after["/etc/xray/last-good.json"], before["/etc/xray/last-good.json"])
        self.assertEqual(self.reloads(), 0)
        self.assertEqual([c for c in self.sb.calls() if c.startswith("xray")], [])

    def test_rejected_configuration_changes_nothing(self):
        self.tv("apply")
        files, listing, routing = self.files(), self.table(), self.routing()
        self.sb.fake_uci_export(config(port=23456))
        self.sb.fake_xray_test(1, "bad document\n")
        self.sb.clear_calls()
        r = self.tv("apply", "--confirm", "60", ok=False)
        self.assertEqual((r.rc, r.out, r.err.decode()),
                         (1, b"", "error: xray -test failed: exit status 1\nbad document\n\n"))
        after = self.files()
        # Only the snapshot of the state before is refreshed.
        self.assertEqual(after["/etc/xray/snapshot/route.json"], KEPT_SNAP)
        for name in ("/etc/xray/run.json", "/etc/xray/last-good.json", "/etc/xray/nft/kelmor.nft",
                     "/var/run/xray/pending-apply"):
            self.assertEqual(after[name], files[name], name)
        self.assertEqual(self.table(), listing)
        self.assertEqual(self.routing(), routing)
        self.assertEqual(self.reloads(), 0)

    def test_typo_in_a_target_changes_nothing(self):
        self.tv("apply")
        files, listing, routing = self.files(), self.table(), self.routing()
        self.sb.fake_uci_export(config(port=23456) +
                                "\nconfig rule\n\toption name 'kids'\n\toption target 'nod:n1'\n")
        self.sb.clear_calls()
        r = self.tv("apply", "--confirm", "60", ok=False)
        self.assertEqual((r.rc, r.out, r.err.decode()), (1, b"", 'error: rule "kids": unknown target "nod:n1"\n'))
        # Refused before anything is written or run: not even the snapshot.
        self.assertEqual(self.files(), files)
        self.assertEqual(self.table(), listing)
        self.assertEqual(self.routing(), routing)
        self.assertEqual(self.sb.calls(), [UCI_EXPORT])
        # reconcile refuses the same, and the table stays as it was.
        r = self.tv("reconcile", ok=False)
        self.assertEqual((r.rc, r.err.decode()), (1, 'error: rule "kids": unknown target "nod:n1"\n'))
        self.assertEqual(self.files(), files)
        self.assertIn("tproxy ip to :12345", self.table())

    def test_nodes_the_core_refuses_are_left_out_and_the_rest_applies(self):
        """A subscription whose provider still lists an HTTP/2 node, one with
        certificate checks off, REALITY over ws and a flow the core does not
        know: the stand-in refuses each as the core does, so an apply only
        passes without them."""
        good = "trojan://pw@192.0.2.1:443?sni=good.example#good"
        old = "vless://00000000-0000-4000-8000-000000000001@192.0.2.2:443?type=h2&security=tls#old"
        insecure = "trojan://pw@192.0.2.3:443?allowInsecure=1#ins"
        reality_ws = "vless://00000000-0000-4000-8000-000000000004@192.0.2.4:443?type=ws&security=reality&pbk=k#rw"
        flow = "vless://00000000-0000-4000-8000-000000000005@192.0.2.5:443?security=tls&flow=xtls-rprx-direct#f"
        self.sb.fake_uci_export(
            config()
            + "\nconfig subscription 'prov'\n\toption name 'prov'\n\toption url 'http://127.0.0.1:1/'\n\n"
            "config group 'g'\n\toption name 'g'\n\toption subscription 'prov'\n\n"
            "config rule 'all'\n\toption name 'all'\n\toption target 'group:g'\n")
        nodes = [{"name": n, "uri": u, "fingerprint": "%016x" % i, "stale": False, "stale_count": 0,
                  "first_seen": 1700000000, "last_seen": 1700000000}
                 for i, (n, u) in enumerate((("old h2", old), ("good", good), ("ins", insecure),
                                             ("rw", reality_ws), ("f", flow)), 1)]
        self.sb.write("/etc/xray/subs/prov.json", json.dumps({"name": "prov", "updated": 1700000000, "nodes": nodes}))
        warnings = ('warning: node "old h2": transport h2 was removed from the core; left out\n'
                    'warning: node "ins": insecure TLS without a pin; left out\n'
                    'warning: node "rw": REALITY over ws is not supported by the core; left out\n'
                    'warning: node "f": flow "xtls-rprx-direct" is not supported by the core; left out\n')

        for args, out in ((["gen"], None), (["test"], None), (["apply"], b""), (["reconcile"], b"")):
            with self.subTest(args=args):
                r = self.sb.run([TOVRASK, *args])
                err = warnings + ("OK\n" if args == ["test"] else "")
                self.assertEqual((r.rc, r.err.decode()), (0, err))
                if out is not None:
                    self.assertEqual(r.out, out)
        run = json.loads(self.sb.read("/etc/xray/run.json"))
        self.assertEqual([o["tag"] for o in run["outbounds"]], ["direct", "block", "g_g_good"])
        self.assertIn({"type": "field", "network": "tcp,udp", "outboundTag": "g_g_good"}, run["routing"]["rules"])
        self.assertIn("tproxy ip to :12345", self.table())
        self.assert_routing(True)

        # The stand-in is as strict as the core: the document with the node kept fails.
        run["outbounds"].append({"tag": "kept", "protocol": "vless",
                                 "settings": {"vnext": [{"address": "192.0.2.2", "port": 443,
                                                         "users": [{"id": "x", "encryption": "none"}]}]},
                                 "streamSettings": {"network": "http", "security": "tls"}})
        self.sb.write("/tmp/kept.json", json.dumps(run))
        r = self.sb.run(["xray", "-test", "-c", "/tmp/kept.json"])
        self.assertEqual(r.rc, 1)
        self.assertIn(b"HTTP transport", r.out)
        for stream, user, said in (({"network": "ws", "security": "reality"}, {}, b"REALITY only supports"),
                                   ({"network": "raw", "security": "tls"}, {"flow": "xtls-rprx-direct"},
                                    b'"flow" doesn\'t support')):
            kept = run["outbounds"][-1]
            kept["streamSettings"] = stream
            kept["settings"]["vnext"][0]["users"][0].update(user)
            self.sb.write("/tmp/kept.json", json.dumps(run))
            r = self.sb.run(["xray", "-test", "-c", "/tmp/kept.json"])
            self.assertEqual(r.rc, 1, said)
            self.assertIn(said, r.out)

    def test_confirm_option_forms(self):
        for arg, pending in (("abc", False), ("0", False), ("-5", False), (" 30", False),
                             ("+30", True)):
            with self.subTest(arg=arg):
                self.tv("apply", "--confirm", arg)
                self.assertEqual(self.sb.exists("/var/run/xray/pending-apply"), pending)
                if pending:
                    self.tv("confirm")
        # "--confirm" as the last argument has no effect.
        self.tv("apply", "--confirm")
        self.assertFalse(self.sb.exists("/var/run/xray/pending-apply"))

    # ---- confirmation window ----

    def test_confirm_ends_the_window(self):
        before = int(time.time())
        self.tv("apply", "--confirm", "120")
        after = int(time.time())
        lines = self.sb.read("/var/run/xray/pending-apply").split("\n")
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual((lines[0], lines[2]), ("120", ""))
        self.assertTrue(before + 120 <= int(lines[1]) <= after + 120, lines)

        self.tv("confirm")
        self.assertFalse(self.sb.exists("/var/run/xray/pending-apply"))
        r = self.tv("confirm", ok=False)
        self.assertEqual((r.rc, r.out, r.err), (1, b"", b"error: no pending apply\n"))

    def timers(self):
        """The rollback timers running inside: their script and descriptors."""
        probe = (
            "import os, json\n"
            "found = []\n"
            "for p in os.listdir('/proc'):\n"
            "    try:\n"
            "        argv = open('/proc/%s/cmdline' % p, 'rb').read().split(b'\\0')\n"
            "        if argv[:2] == [b'sh', b'-c'] and b' rollback ' in argv[2]:\n"
            "            fds = {f: os.readlink('/proc/%s/fd/%s' % (p, f)) for f in os.listdir('/proc/%s/fd' % p)}\n"
            "            found.append({'script': argv[2].decode(), 'fds': fds})\n"
            "    except OSError:\n"
            "        pass\n"
            "print(json.dumps(found))\n")
        return json.loads(self.sb.sh([sys.executable, "-c", probe]))

    def test_timer_holds_none_of_our_descriptors(self):
        # run() reads stdout and stderr through pipes until EOF: it returns
        # only when no process holds their write ends any more.
        self.tv("apply", "--confirm", "60")
        # The timer has not fired: the window is still open and its shell runs.
        deadline = self.sb.read("/var/run/xray/pending-apply").split("\n")[1]
        self.assertEqual(self.timers(), [{
            "script": 'sleep 60; [ -f "/var/run/xray/pending-apply" ] && "%s" rollback --deadline %s'
                      ' >/dev/null 2>&1' % (TOVRASK, deadline),
            "fds": {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}}])

    def test_timer_rolls_back_unconfirmed_apply(self):
        self.tv("apply")
        good = self.files()
        good_listing = self.table()
        self.sb.fake_uci_export(config(port=23456))
        self.tv("apply", "--confirm", "2")
        self.assertIn("tproxy ip to :23456", self.table())
        # The namespace stays alive while the timer sleeps and rolls back.
        wait_for(lambda: self.reloads() == 3, "the rollback's reload")
        after = self.files()
        self.assertIsNone(after["/var/run/xray/pending-apply"])
        self.assertEqual(after["/etc/xray/run.json"], good["/etc/xray/run.json"])
        self.assertEqual(after["/etc/xray/nft/kelmor.nft"], good["/etc/xray/nft/kelmor.nft"])
        self.assertEqual(self.table(), good_listing)
        self.assert_routing(True)

    def test_confirmed_apply_is_not_rolled_back(self):
        self.tv("apply")
        self.sb.fake_uci_export(config(port=23456))
        self.tv("apply", "--confirm", "3")
        self.tv("confirm")
        self.assertEqual(len(self.timers()), 1)
        wait_for(lambda: self.timers() == [], "the timer to end")
        self.assertIn("tproxy ip to :23456", self.table())
        self.assertEqual(self.reloads(), 2)
        self.assert_routing(True)

    def test_timer_of_a_settled_window_leaves_a_later_one_alone(self):
        self.tv("apply")
        self.sb.fake_uci_export(config(port=23456))
        self.tv("apply", "--confirm", "3")
        self.tv("confirm")
        self.sb.fake_uci_export(config(port=34567))
        self.tv("apply", "--confirm", "600")
        pending = self.file("/var/run/xray/pending-apply")
        # The first timer wakes, finds the later window on file and does
        # nothing: that window still runs its full 600 s.
        wait_for(lambda: [t["script"].split(";")[0] for t in self.timers()] == ["sleep 600"],
                 "the first timer to end")
        self.assertEqual(self.file("/var/run/xray/pending-apply"), pending)
        self.assertIn("tproxy ip to :34567", self.table())
        self.assertEqual(self.reloads(), 3)
        # A rollback named for another deadline is a no-op; the plain one acts.
        other = int(pending.split("\n")[1]) + 1
        self.tv("rollback", "--deadline", str(other))
        self.assertEqual(self.file("/var/run/xray/pending-apply"), pending)
        r = self.tv("rollback", "--deadline", "soon", ok=False)
        self.assertEqual((r.rc, r.err), (1, b'error: rollback: --deadline "soon": not a number\n'))
        self.tv("rollback")
        self.assertIsNone(self.file("/var/run/xray/pending-apply"))
        self.assertIn("tproxy ip to :23456", self.table())

    # ---- rollback ----

    def test_rollback_restores_the_state_before_the_apply(self):
        self.tv("apply")
        good = self.files()
        good_listing = self.table()
        self.sb.fake_uci_export(config(port=23456))
        self.tv("apply", "--confirm", "600")
        snapshot = {k: v for k, v in self.files().items() if k != "/var/run/xray/pending-apply"
                    and k != "/etc/xray/run.json" and k != "/etc/xray/nft/kelmor.nft"}
        # A broken configuration does not stop a rollback.
        self.sb.fake_uci_export(None)
        for _ in range(2):  # a second rollback re-applies the same state
            inode = os.stat(self.sb.host_path("/etc/xray/run.json")).st_ino
            self.tv("rollback")
            # run.json is replaced by a rename, never rewritten in place.
            self.assertNotEqual(os.stat(self.sb.host_path("/etc/xray/run.json")).st_ino, inode)
            after = self.files()
            self.assertIsNone(after["/var/run/xray/pending-apply"])
            self.assertEqual(after["/etc/xray/run.json"], good["/etc/xray/run.json"])
            self.assertEqual(after["/etc/xray/nft/kelmor.nft"], good["/etc/xray/nft/kelmor.nft"])
            for k, v in snapshot.items():
                self.assertEqual(after[k], v, k)
            self.assertEqual(self.table(), good_listing)
            self.assert_routing(True)
        self.assertEqual(self.reloads(), 4)

    def test_rollback_puts_back_the_settings_it_returns_to(self):
        # uci on the real /etc/config, with changes staged apart: what the
        # next reconcile (boot, hotplug, the schedule) reads after the
        # rollback is what the router runs.
        path = os.path.join(self.sb.fake_dir, "uci-on-files")
        os.makedirs(path)
        os.symlink(os.path.join(ROOT, "tests", "packaging", "fakes", "uci"), os.path.join(path, "uci"))
        env = {"PATH": path + ":" + FAKES + ":" + SYSTEM_PATH}
        good = config()
        self.sb.write("/etc/config/xray", good, mode=0o640)
        self.tv("apply", env=env)
        good_listing = self.table()
        # A committed change and a staged one on top, applied under a window.
        self.sb.write("/etc/config/xray", config(port=23456), mode=0o640)
        self.assertEqual(self.sb.run(["uci", "set", "xray.lan.tproxy_port=34567"], env=env).rc, 0)
        self.tv("apply", "--confirm", "600", env=env)
        self.assertIn("tproxy ip to :34567", self.table())
        self.tv("rollback", env=env)
        self.assertEqual(self.sb.read("/etc/config/xray"), good)
        self.assertEqual(os.stat(self.sb.host_path("/etc/config/xray")).st_mode & 0o777, 0o640)
        self.assertIn("uci revert xray", self.sb.calls())
        for name in ("/etc/xray/run.uci", "/etc/xray/last-good.uci"):
            self.assertEqual(os.stat(self.sb.host_path(name)).st_mode & 0o777, 0o600, name)
        self.tv("reconcile", env=env)
        self.assertEqual(self.table(), good_listing)

    def test_rollback_to_a_system_without_table_or_config(self):
        self.tv("apply", "--confirm", "600")
        self.sb.clear_calls()
        run_json = self.file("/etc/xray/run.json")
        self.tv("rollback")
        self.assertIsNone(self.table())
        self.assert_routing(False)
        self.assertFalse(self.sb.exists("/var/run/xray/pending-apply"))
        # No last-good.json: run.json is left alone and xray not reloaded.
        self.assertEqual(self.file("/etc/xray/run.json"), run_json)
        self.assertEqual(self.reloads(), 0)

    def test_rollback_from_live_table_listing(self):
        self.tv("apply")
        good_listing = self.table()
        self.sb.run(["rm", "/etc/xray/nft/kelmor.nft"])
        self.sb.fake_uci_export(config(port=23456))
        self.tv("apply")
        self.assertEqual(self.file("/etc/xray/nft/last-good.nft"), HEADER + good_listing)
        self.tv("rollback")
        self.assertEqual(self.table(), good_listing)

    def test_rollback_with_unloadable_script_fails_and_changes_nothing(self):
        self.tv("apply")
        self.sb.fake_uci_export(config(port=23456))
        self.tv("apply", "--confirm", "600")
        self.sb.write("/etc/xray/nft/last-good.nft", "table inet kelmor {\n\tbogus\n}\n")
        files, listing = self.files(), self.table()
        self.sb.clear_calls()
        expected = self.sb.run(["nft", "-f", "/etc/xray/nft/last-good.nft"])
        self.assertNotEqual(expected.rc, 0)
        r = self.tv("rollback", ok=False)
        self.assertEqual((r.rc, r.out, r.err.decode()),
                         (1, b"", "error: rollback nft -f: exit status 1\n%s\n"
                          % (expected.out + expected.err).decode()))
        after = self.files()
        for name in ("/etc/xray/run.json", "/var/run/xray/pending-apply"):
            self.assertEqual(after[name], files[name], name)
        self.assertEqual(self.table(), listing)
        self.assert_routing(True)
        self.assertEqual(self.reloads(), 0)

    # ---- reconcile ----

    def test_reconcile_is_idempotent(self):
        states = []
        for _ in range(2):
            self.tv("reconcile")
            states.append((self.files(), self.table(), self.routing()))
        self.assertEqual(states[0], states[1])
        files = states[0][0]
        # No snapshot, no backup, no window.
        for name in ("/etc/xray/last-good.json", "/etc/xray/nft/last-good.nft",
                     "/etc/xray/snapshot/route.json", "/var/run/xray/pending-apply"):
            self.assertIsNone(files[name], name)
        self.assert_routing(True)
        calls = self.sb.calls()
        self.assertEqual(calls.count(RELOAD), 2)
        self.assertEqual(len([c for c in calls if c.startswith("xray -test")]), 2)

    def test_unchanged_document_is_not_rewritten(self):
        # Routers run from flash: the same document is neither written nor
        # renamed again; a changed one is.
        def ident():
            return self.sb.sh(["stat", "-c", "%i %z", "/etc/xray/run.json"])
        self.tv("apply")
        first = ident()
        time.sleep(0.05)
        self.tv("reconcile")
        self.tv("apply")
        self.assertEqual(ident(), first)
        self.assertEqual(self.reloads(), 3)
        self.sb.fake_uci_export(config(port=23456))
        self.tv("reconcile")
        self.assertNotEqual(ident(), first)
        self.assertIn(b'"port": 23456', self.sb.read_bytes("/etc/xray/run.json"))

    def test_reconcile_repairs_drift_and_leaves_the_window(self):
        self.tv("apply", "--confirm", "600")
        pending = self.file("/var/run/xray/pending-apply")
        listing = self.table()
        self.sb.sh(["nft", "delete", "table", "inet", "kelmor"])
        self.sb.sh(["ip", "-4", "rule", "del", "fwmark", "0x2000", "lookup", "8192"])
        self.tv("reconcile")
        self.assertEqual(self.table(), listing)
        self.assert_routing(True)
        self.assertEqual(self.file("/var/run/xray/pending-apply"), pending)

        self.sb.fake_uci_export(config(enabled=False))
        self.tv("reconcile")
        self.assertIsNone(self.table())
        self.assert_routing(False)
        self.assertIsNone(self.file("/etc/xray/nft/kelmor.nft"))

    # ---- the state lock ----

    def test_state_changing_commands_wait_for_each_other(self):
        # The first apply is held inside its reload by a service stand-in
        # that waits for a release file; the reconcile started meanwhile must
        # wait for the lock, not run alongside and not fail.
        d = self.sb.fake_dir
        slow = os.path.join(d, "slow-bin")
        os.makedirs(slow)
        with open(os.path.join(slow, "service"), "w") as f:
            f.write('#!/bin/sh\ntouch "$TOVRASK_FAKE_DIR/in-reload"\n'
                    'while [ ! -f "$TOVRASK_FAKE_DIR/release" ]; do sleep 0.05; done\n'
                    'exec %s/service "$@"\n' % FAKES)
        os.chmod(os.path.join(slow, "service"), 0o755)
        apply = self.sb.spawn([TOVRASK, "apply"],
                              env={"PATH": slow + ":" + FAKES + ":" + SYSTEM_PATH})
        wait_for(lambda: os.path.exists(os.path.join(d, "in-reload")), "the apply's reload")
        reconcile = self.sb.spawn([TOVRASK, "reconcile"])
        time.sleep(1)
        self.assertIsNone(reconcile.poll())
        self.assertEqual(self.sb.calls().count(UCI_EXPORT), 1)  # the apply's alone
        open(os.path.join(d, "release"), "w").close()
        self.assertEqual(apply.wait(30), 0)
        self.assertEqual(reconcile.wait(30), 0)
        calls = self.sb.calls()
        # The reconcile began after the apply's last step.
        first_reload = calls.index(RELOAD)
        self.assertEqual(calls.count(UCI_EXPORT), 2)
        self.assertGreater(len(calls) - 1 - calls[::-1].index(UCI_EXPORT), first_reload)
        self.assert_routing(True)


if __name__ == "__main__":
    unittest.main()
