"""The command line end to end: usage, help, version, unknown commands; and
the sandbox and fakes that every end-to-end test stands on."""

import json
import os
import shlex
import subprocess
import time
import unittest

from harness import Sandbox, SandboxError, tovrask_bin

# A copy of the usage text, byte for byte: 1536 bytes, descriptions from
# column 37, an em dash in the first line, a newline after the last line.
USAGE = (
    "tovrask 0.1.0 \u2014 xray control-plane\n"
    "\n"
    "Commands:\n"
    "  gen [--links FILE] [--out FILE]   render xray JSON (from UCI, or from share-links)\n"
    "  test                              gen + xray -test\n"
    "  selftest                          smoke-test parsers + generator on fixtures\n"
    "  apply [--confirm N]               gen -> test -> atomic apply (xray+nft+routing)\n"
    "  confirm                           confirm a pending apply (cancel auto-rollback)\n"
    "  rollback [--deadline T]           restore last-good config (with T: only while\n"
    "                                    the pending apply due at T is on file)\n"
    "  reconcile                         idempotent re-apply (hotplug/boot/watchdog)\n"
    "  sub update [NAME] [--unchanged-status]\n"
    "                                    fetch+parse+reconcile subscription cache\n"
    "                                    (--unchanged-status: exit 3 if no node list changed;\n"
    "                                    a failed update exits 1, or 4 if a node list changed)\n"
    "  sub show [NAME]                   subscriptions as JSON: format, nodes, skipped, usage\n"
    "  node test [NAME]                  probe node(s): alive/latency\n"
    "  status | nodes | stats            JSON state\n"
    "  explain SRC DST [--proto P] [--mac M] [--iface DEV]\n"
    "                                    show which rule/target/egress applies\n"
    "  hooks                             what the router's scripts act on (KEY VALUE lines)\n"
    "  check [--json]                    find what is wrong: configuration, caches, live state\n"
    "                                    (exit 1 if an error is found)\n"
).encode()


class CommandLineTest(unittest.TestCase):
    # The dispatcher touches no state, so one sandbox serves the class.
    @classmethod
    def setUpClass(cls):
        cls.bin = tovrask_bin()
        cls.sb = Sandbox()
        cls.sb.start()

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def check(self, args, rc, out, err):
        r = self.sb.run([self.bin] + args)
        self.assertEqual((r.rc, r.out, r.err), (rc, out, err), "args %r" % (args,))

    def test_usage_copy_is_1536_bytes(self):
        self.assertEqual(len(USAGE), 1536)

    def test_no_arguments_prints_usage_with_status_2(self):
        self.check([], 2, b"", USAGE)

    def test_help_variants_print_usage_with_status_0(self):
        for args in (["-h"], ["help"], ["--help"], ["help", "gen", "--out", "x"]):
            with self.subTest(args=args):
                self.check(args, 0, b"", USAGE)

    def test_version_variants(self):
        for args in (["-v"], ["version"], ["--version"], ["version", "extra", "words"]):
            with self.subTest(args=args):
                self.check(args, 0, b"tovrask 0.1.0\n", b"")

    def test_unknown_commands_print_the_word_then_usage_with_status_2(self):
        # Commands are matched exactly and case-sensitively.
        for word in ("HELP", "", "frobnicate", "Gen", "-V", " version", "--gen"):
            with self.subTest(word=word):
                self.check([word, "more"], 2, b"", b"unknown command: " + word.encode() + b"\n" + USAGE)


def host_state():
    """What a sandbox must never change on the host."""
    def out(argv):
        return subprocess.run(argv, capture_output=True, timeout=10).stdout
    return {
        "nft": out(["nft", "list", "ruleset"]),
        "ip4 rule": out(["ip", "-4", "rule", "show"]),
        "ip6 rule": out(["ip", "-6", "rule", "show"]),
        "routes": out(["ip", "-4", "route", "show", "table", "all"]),
        "links": out(["ip", "-br", "link"]),
        "/etc/xray": os.path.lexists("/etc/xray"),
        "/run/xray": os.path.lexists("/run/xray"),
        "/tmp/tovrask-test.json": os.path.lexists("/tmp/tovrask-test.json"),
    }


def host_pids_with(marker):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if marker in f.read():
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


class SandboxTest(unittest.TestCase):
    def test_system_changes_inside_vanish_with_the_sandbox(self):
        before = host_state()
        marker = b"317.25"  # an unusual sleep length marks the detached process
        with Sandbox() as sb:
            sb.write("/etc/xray/run.json", "{}")
            sb.write("/var/run/xray/pending-apply", "60\n1\n")
            sb.write("/tmp/tovrask-test.json", "{}")
            sb.sh(["nft", "add", "table", "inet", "kelmor"])
            sb.sh(["ip", "-4", "rule", "add", "fwmark", "0x2000", "lookup", "8192"])
            sb.sh(["ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "8192"])
            sb.sh(["setsid", "-f", "sh", "-c", "exec sleep %s </dev/null >/dev/null 2>&1" % marker.decode()])
            # Inside, the files are at their real paths and /var/run is /run.
            self.assertEqual(sb.sh(["cat", "/run/xray/pending-apply"]), "60\n1\n")
            self.assertIn("table inet kelmor", sb.sh(["nft", "list", "tables"]))
            self.assertIn("lookup 8192", sb.sh(["ip", "-4", "rule", "show"]))
            self.assertIn("UP", sb.sh(["ip", "-br", "link", "show", "lo"]))
            holder = sb.pid
            deadline = time.monotonic() + 5
            while not host_pids_with(marker) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(host_pids_with(marker), "the detached sleep did not start")
            self.assertEqual(host_state(), before, "the host changed while the sandbox ran")
        self.assertEqual(host_state(), before)
        self.assertFalse(os.path.exists("/proc/%d" % holder), "holder still running")
        self.assertEqual(host_pids_with(marker), [], "a detached process outlived the sandbox")

    def test_sandboxes_are_private_to_each_other(self):
        with Sandbox() as a, Sandbox() as b:
            a.write("/etc/xray/run.json", "a")
            self.assertFalse(b.exists("/etc/xray/run.json"))
            a.sh(["nft", "add", "table", "inet", "kelmor"])
            self.assertEqual(b.sh(["nft", "list", "tables"]), "")

    def test_run_times_out_with_a_clear_message(self):
        with Sandbox() as sb:
            with self.assertRaises(SandboxError) as ctx:
                sb.run(["sh", "-c", "echo started; sleep 30"], timeout=0.5)
            self.assertIn("sh -c 'echo started; sleep 30' timed out after 0.5s", str(ctx.exception))
            self.assertIn("started", str(ctx.exception))

    def test_run_reports_a_detached_process_that_holds_its_output(self):
        with Sandbox() as sb:
            with self.assertRaises(SandboxError) as ctx:
                sb.run(["setsid", "-f", "sleep", "30"])
            self.assertEqual(str(ctx.exception).split("\n")[0],
                             "setsid -f sleep 30 exited with status 0, but a process it started "
                             "still holds its standard output or error open")

    def test_fakes_log_every_call_in_order_as_shell_words(self):
        with Sandbox() as sb:
            sb.fake_uci_export("package xray\n")
            sb.fake_uci_get({"network.lan.device": "br-lan", "network.wan.device": "eth1"})
            sb.fake_iface("lan", {"l3_device": "br-lan"})
            sb.fake_service(3, "no such service\n")
            sb.install_init_script()
            rows = [
                (["uci", "-q", "export", "xray"], 0, b"package xray\n"),
                (["uci", "-q", "export", "firewall"], 1, b""),
                (["uci", "-q", "get", "network.wan.device"], 0, b"eth1\n"),
                (["uci", "-q", "get", "network.it's here.device"], 1, b""),
                (["ubus", "call", "network.interface.lan", "status"], 0, b'{"l3_device": "br-lan"}'),
                (["ubus", "call", "network.interface.wan", "status"], 4, b""),
                (["service", "xray", "reload"], 3, b"no such service\n"),
                (["/etc/init.d/xray", "reload"], 3, b"no such service\n"),
                (["xray", "api", "statsquery", "--server=127.0.0.1:10853"], 1, b""),
            ]
            for argv, rc, out in rows:
                r = sb.run(argv)
                self.assertEqual((r.rc, r.out), (rc, out), argv)
            self.assertEqual(sb.calls(), [shlex.join(argv) for argv, _, _ in rows])


class FakeXrayTest(unittest.TestCase):
    """The fake refuses what the real core refuses, so the end-to-end tests
    catch documents that would never run."""

    GOOD = {
        "inbounds": [{"tag": "tproxy-lan", "port": 12345}, {"tag": "api", "port": 10853}],
        "outbounds": [
            {"tag": "direct"}, {"tag": "block"},
            {"tag": "g_eu_n1", "settings": {"vnext": [{"address": "a.example", "port": 443}]}},
            {"tag": "node_ss", "settings": {"servers": [{"address": "b.example", "port": 8388}]}},
        ],
        "routing": {
            "rules": [{"inboundTag": ["api"], "outboundTag": "api"},
                      {"network": "tcp", "balancerTag": "g_eu"},
                      {"network": "tcp,udp", "outboundTag": "block"}],
            "balancers": [{"tag": "g_eu", "selector": ["g_eu_"]}],
        },
        "api": {"tag": "api"},
    }

    @classmethod
    def setUpClass(cls):
        cls.sb = Sandbox()
        cls.sb.start()

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def xray_test(self, text):
        self.sb.write("/tmp/doc.json", text)
        return self.sb.run(["xray", "-test", "-c", "/tmp/doc.json"])

    def mutated(self, change):
        doc = json.loads(json.dumps(self.GOOD))
        change(doc)
        return json.dumps(doc)

    def test_refusals(self):
        def set_in(path, value):
            def change(doc):
                node = doc
                for k in path[:-1]:
                    node = node[k]
                node[path[-1]] = value
            return change

        rows = [
            ("not JSON", lambda: '{"inbounds": [', "Failed to start: Expecting value: line 1 column 15 (char 14)\n"),
            ("not an object", lambda: "[]", "Failed to start: the configuration is not a JSON object\n"),
            ("repeated inbound tag", lambda: self.mutated(set_in(["inbounds", 1, "tag"], "tproxy-lan")),
             "Failed to start: inbounds[1]: existing tag found: tproxy-lan\n"),
            ("inbound port as text", lambda: self.mutated(set_in(["inbounds", 0, "port"], "12345")),
             'Failed to start: inbounds[0] tproxy-lan: invalid port: "12345"\n'),
            ("repeated outbound tag", lambda: self.mutated(set_in(["outbounds", 1, "tag"], "direct")),
             "Failed to start: outbounds[1]: existing tag found: direct\n"),
            ("vnext port out of range", lambda: self.mutated(set_in(["outbounds", 2, "settings", "vnext", 0, "port"], 70000)),
             "Failed to start: outbounds[2] g_eu_n1: vnext: invalid port: 70000\n"),
            ("server without port", lambda: self.mutated(set_in(["outbounds", 3, "settings", "servers", 0], {"address": "b"})),
             "Failed to start: outbounds[3] node_ss: servers: invalid port: null\n"),
            ("unknown outbound", lambda: self.mutated(set_in(["routing", "rules", 2, "outboundTag"], "node_x")),
             'Failed to start: routing.rules[2]: outboundTag "node_x" names no outbound\n'),
            ("api tag without api section", lambda: self.mutated(lambda d: d.pop("api")),
             'Failed to start: routing.rules[0]: outboundTag "api" names no outbound\n'),
            ("unknown balancer", lambda: self.mutated(set_in(["routing", "rules", 1, "balancerTag"], "g_us")),
             'Failed to start: routing.rules[1]: balancerTag "g_us" names no balancer\n'),
            ("balancer named as outbound", lambda: self.mutated(set_in(["routing", "rules", 1], {"outboundTag": "g_eu"})),
             'Failed to start: routing.rules[1]: outboundTag "g_eu" names no outbound\n'),
            ("rule without target", lambda: self.mutated(set_in(["routing", "rules", 1], {"network": "tcp"})),
             "Failed to start: routing.rules[1]: neither outboundTag nor balancerTag is specified\n"),
        ]
        for name, make, message in rows:
            with self.subTest(name):
                r = self.xray_test(make())
                self.assertEqual((r.rc, r.out.decode()), (1, message))

    def test_accepts_a_sound_document_and_keeps_a_copy(self):
        text = json.dumps(self.GOOD, indent=2)
        self.sb.fake_xray_test(None)
        r = self.xray_test(text)
        self.assertEqual((r.rc, r.out), (0, b"Configuration OK.\n"))
        self.assertEqual(self.sb.xray_tested(), text.encode())

    def test_verdict_of_the_test_for_a_sound_document(self):
        self.sb.fake_xray_test(23, "rejected by the test\nsecond line\n")
        try:
            r = self.xray_test(json.dumps(self.GOOD))
        finally:
            self.sb.fake_xray_test(None)
        self.assertEqual((r.rc, r.out), (23, b"rejected by the test\nsecond line\n"))

    def test_api_answers_per_command_and_balancer(self):
        self.sb.fake_xray_api("statsquery", '{"stat": []}')
        self.sb.fake_xray_api("bi", '{"balancer": {}}', arg="g_eu")
        self.sb.fake_xray_api("bi", "", rc=1)
        rows = [
            (["statsquery", "--server=127.0.0.1:10853", "-json", "-pattern", "outbound>>>"], 0, b'{"stat": []}'),
            (["bi", "--server=127.0.0.1:10853", "-json", "g_eu"], 0, b'{"balancer": {}}'),
            (["bi", "--server=127.0.0.1:10853", "-json", "g_us"], 1, b""),
        ]
        for args, rc, out in rows:
            r = self.sb.run(["xray", "api"] + args)
            self.assertEqual((r.rc, r.out), (rc, out), args)

    def test_running_fake_is_found_by_pgrep(self):
        self.assertEqual(self.sb.run(["pgrep", "-x", "xray"]).rc, 1)
        p = self.sb.start_xray()
        deadline = time.monotonic() + 5
        while self.sb.run(["pgrep", "-x", "xray"]).rc != 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.sb.run(["pgrep", "-x", "xray"]).rc, 0)
        self.sb._killpg(p)


if __name__ == "__main__":
    unittest.main()
