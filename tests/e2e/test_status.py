"""status on a fresh router, after apply, with an apply pending, with the
system disabled, with an unreadable configuration and with an API that hangs
(nft and ip are real; uci, ubus, xray and service are the stand-ins).
"""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SandboxTestCase, wait_for  # noqa: E402

KEYS = ["api_port", "api_up", "chains", "core", "core_down", "dns_mode", "drift", "enabled", "groups",
        "inbounds", "intercepting", "kill", "last_good", "nft_loaded", "pending", "rules", "run_json",
        "xray_up"]
# While an apply waits for confirmation, its deadline too.
PENDING_KEYS = sorted(KEYS + ["pending_deadline"])


def config(enabled=True):
    return (
        "package xray\n\n"
        "config globals 'main'\n"
        "\toption enabled '%d'\n"
        "\toption kill_switch 'open'\n"
        "\toption dns_mode 'fakeip'\n\n"
        "config inbound 'lan'\n\toption name 'lan'\n\toption network 'lan'\n\n"
        "config group 'g'\n\toption name 'g'\n\toption source 'manual'\n\n"
        "config rule\n\toption name 'a'\n\toption enabled '0'\n\toption target 'block'\n\n"
        "config rule\n\toption name 'b'\n\toption target 'direct'\n" % (1 if enabled else 0))


class StatusTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.fake_uci_export(config())
        self.sb.fake_iface("lan", {"up": True, "l3_device": "br-lan", "device": "br-lan"})

    def status(self, keys=KEYS):
        r = self.sb.run([self.bin, "status"])
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertTrue(r.out.endswith(b"}\n"))
        doc = json.loads(r.out)
        self.assertEqual(list(doc), keys)
        return doc

    def test_fresh_router(self):
        doc = self.status()
        self.assertEqual(doc, {
            "api_port": 10853, "api_up": False, "chains": 0, "core": "unknown", "core_down": "open",
            "dns_mode": "fakeip", "drift": True, "enabled": True, "groups": 1, "inbounds": 1,
            "intercepting": False, "kill": "open", "last_good": False, "nft_loaded": False,
            "pending": False, "rules": 2, "run_json": False, "xray_up": False})

    def test_after_apply_with_xray_running(self):
        r = self.sb.run([self.bin, "apply"])
        self.assertEqual((r.rc, r.err), (0, b""))
        self.sb.start_xray()
        # The API answers from the stand-in's state; its port comes from run.json.
        os.makedirs(os.path.join(self.sb.fake_dir, "xray"), exist_ok=True)
        with open(os.path.join(self.sb.fake_dir, "xray", "stats.json"), "w") as f:
            json.dump({"outbound>>>direct>>>traffic>>>uplink": 1}, f)
        run = json.loads(self.sb.read("/etc/xray/run.json"))
        for ib in run["inbounds"]:
            if ib.get("tag") == "api":
                ib["port"] = 12000
        self.sb.write("/etc/xray/run.json", json.dumps(run))
        self.sb.clear_calls()
        deadline = time.monotonic() + 10
        while True:  # pgrep needs the stand-in to be up
            doc = self.status()
            if doc["xray_up"] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(
            {k: doc[k] for k in ("xray_up", "api_up", "api_port", "run_json", "last_good", "pending",
                                 "nft_loaded", "drift")},
            {"xray_up": True, "api_up": True, "api_port": 12000, "run_json": True,
             "last_good": False, "pending": False, "nft_loaded": True, "drift": False})
        self.assertIn("xray api statsquery --server=127.0.0.1:12000 -json -pattern 'outbound>>>'",
                      self.sb.calls())
        # The policy rule gone: the live state has drifted.
        self.sb.sh(["ip", "-4", "rule", "del", "fwmark", "0x2000", "lookup", "8192"])
        self.assertTrue(self.status()["drift"])

    def test_core_service_state_from_procd(self):
        respawn = {"threshold": 3600, "timeout": 5, "retry": 5}
        cmd = ["/usr/bin/xray", "run", "-c", "/etc/xray/run.json"]
        other = {"dnsmasq": {"instances": {"instance1": {"running": True, "pid": 7, "respawn": respawn}}}}
        cases = [
            ({"instance1": {"running": True, "pid": 812, "command": cmd, "term_timeout": 5,
                            "respawn": respawn}}, "running"),
            ({"instance1": {"running": False, "command": cmd, "term_timeout": 5, "exit_code": 1,
                            "respawn": respawn}}, "respawning"),
            # After its crash loop procd halts the instance and drops its
            # respawn settings.
            ({"instance1": {"running": False, "command": cmd, "term_timeout": 5, "exit_code": 1}}, "failed"),
            (None, "stopped"),
        ]
        for instances, want in cases:
            with self.subTest(want=want):
                services = dict(other)
                if instances is not None:
                    services["xray"] = {"instances": instances}
                self.sb.fake_procd(services)
                self.sb.clear_calls()
                self.assertEqual(self.status()["core"], want)
                self.assertIn("ubus call service list '{\"name\":\"xray\"}'", self.sb.calls())
        self.sb.fake_procd(None)
        self.assertEqual(self.status()["core"], "unknown")

    def test_intercepting_needs_the_table_and_every_listener(self):
        # Two inbounds: lan intercepts TCP and UDP on 12345, guest TCP alone
        # on 12346 (its UDP is not diverted, so needs no listener).
        self.sb.fake_uci_export(config() + "\nconfig inbound 'guest'\n\toption name 'guest'\n"
                                "\toption network 'guest'\n\toption tproxy_port '12346'\n\toption udp '0'\n")
        self.sb.fake_iface("guest", {"up": True, "l3_device": "br-guest"})

        def hold(binds):
            return self.sb.spawn([sys.executable, "-c", HOLD, binds])

        self.assertFalse(self.status()["intercepting"])  # no table yet
        r = self.sb.run([self.bin, "apply"])
        self.assertEqual((r.rc, r.err), (0, b""))
        doc = self.status()
        self.assertEqual((doc["nft_loaded"], doc["intercepting"], doc["core_down"]), (True, False, "open"))
        steps = [
            ("tcp4:12345 tcp6:12346", False),  # lan's UDP has none
            ("udp6:12345", True),              # an IPv6 socket serves IPv4 too
        ]
        for binds, want in steps:
            p = hold(binds)
            wait_for_ports(self, binds)
            self.assertEqual(self.status()["intercepting"], want, binds)
        os.killpg(p.pid, signal.SIGKILL)  # nsenter's group, the holder with it
        wait_for(lambda: ":3039 " not in self.sb.sh(["cat", "/proc/net/udp6"]), "12345/udp to be free")
        self.assertFalse(self.status()["intercepting"])
        # Without the table nothing is intercepted, listeners or not.
        hold("udp6:12345")
        wait_for_ports(self, "udp6:12345")
        self.sb.sh(["nft", "delete", "table", "inet", "kelmor"])
        self.assertFalse(self.status()["intercepting"])

    def test_intercepting_needs_the_device_listeners_too(self):
        self.sb.fake_uci_export(config() + "\nconfig rule\n\toption name 'tablet'\n"
                                "\tlist src '02:00:00:00:00:0a'\n\toption target 'block'\n")
        r = self.sb.run([self.bin, "apply"])
        self.assertEqual((r.rc, r.err), (0, b""))
        for binds, want in (("tcp6:12345 udp6:12345", False), ("tcp4:61000 udp4:61000", True)):
            self.sb.spawn([sys.executable, "-c", HOLD, binds])
            wait_for_ports(self, binds)
            self.assertEqual(self.status()["intercepting"], want, binds)

    def test_pending_and_last_good(self):
        before = int(time.time())
        for _ in range(2):
            r = self.sb.run([self.bin, "apply", "--confirm", "60"])
            self.assertEqual((r.rc, r.err), (0, b""))
        after = int(time.time())
        doc = self.status(PENDING_KEYS)
        self.assertEqual((doc["pending"], doc["last_good"], doc["run_json"]), (True, True, True))
        # The deadline of the latest window, as the apply wrote it.
        deadline = doc["pending_deadline"]
        self.assertEqual(self.sb.read("/var/run/xray/pending-apply"), "60\n%d\n" % deadline)
        self.assertTrue(before + 60 <= deadline <= after + 60, (before, deadline, after))
        # Confirmed: nothing waits, and the deadline is gone with the marker.
        r = self.sb.run([self.bin, "confirm"])
        self.assertEqual((r.rc, r.err), (0, b""))
        doc = self.status()
        self.assertFalse(doc["pending"])

    def test_damaged_pending_marker_has_no_deadline(self):
        # Any text that is not the window and a deadline: the apply still
        # waits (the marker is there), but no deadline is reported.
        for text in (b"", b"60\n", b"60\nsoon\n", b"60\n1700000000 \n", b"\x00\xff"):
            with self.subTest(text=text):
                self.sb.write("/var/run/xray/pending-apply", text)
                doc = self.status()
                self.assertTrue(doc["pending"])
        self.sb.write("/var/run/xray/pending-apply", b"60\n1700000000\n")
        self.assertEqual(self.status(PENDING_KEYS)["pending_deadline"], 1700000000)

    def test_disabled_has_no_drift(self):
        self.sb.fake_uci_export(config(enabled=False))
        doc = self.status()
        self.assertEqual((doc["enabled"], doc["drift"], doc["nft_loaded"]), (False, False, False))

    def test_unreadable_configuration_gives_defaults(self):
        self.sb.fake_uci_export(None)
        doc = self.status()
        self.assertEqual({k: doc[k] for k in ("enabled", "kill", "dns_mode", "inbounds", "groups",
                                              "chains", "rules", "drift")},
                         {"enabled": True, "kill": "closed", "dns_mode": "nftset", "inbounds": 0,
                          "groups": 0, "chains": 0, "rules": 0, "drift": True})

    def test_hanging_api_is_cut_short(self):
        r = self.sb.run([self.bin, "apply"])
        self.assertEqual(r.rc, 0, r.err)
        os.makedirs(os.path.join(self.sb.fake_dir, "xray"), exist_ok=True)
        open(os.path.join(self.sb.fake_dir, "xray", "api.hang"), "w").close()
        t = time.monotonic()
        doc = self.status()
        took = time.monotonic() - t
        self.assertLess(took, 10)
        self.assertEqual((doc["api_up"], doc["nft_loaded"], doc["drift"]), (False, True, False))

    def test_huge_or_endless_run_json_is_read_in_bounded_memory(self):
        # About 100 MB: the API port first, the balancers after the
        # outbounds, then the rules, as the generator orders the keys.
        self.sb.sh([sys.executable, "-c", HUGE_RUN_JSON], timeout=120)
        self.sb.clear_calls()
        for report in ("status", "stats", "nodes"):
            with self.subTest(report=report):
                r = self.sb.run(["sh", "-c", 'ulimit -v 262144; exec "$0" "$1"', self.bin, report], timeout=60)
                self.assertEqual((r.rc, r.err), (0, b""))
                if report != "nodes":
                    self.assertEqual(json.loads(r.out)["api_port"], 12000)
        self.assertEqual(self.sb.calls().count("xray api bi --server=127.0.0.1:12000 -json g_eu"), 3)

        # A run.json that never ends: the reports stop reading it and answer.
        self.sb.sh(["rm", "/etc/xray/run.json"])
        self.sb.spawn([sys.executable, "-c", ENDLESS_RUN_JSON])
        self.sb.sh(["sh", "-c", "while [ ! -p /etc/xray/run.json ]; do sleep 0.05; done"], timeout=10)
        r = self.sb.run(["sh", "-c", 'ulimit -v 262144; exec "$0" status', self.bin], timeout=60)
        self.assertEqual((r.rc, r.err), (0, b""))
        doc = json.loads(r.out)
        self.assertEqual((doc["api_port"], doc["run_json"]), (10853, True))


# Binds the sockets named by its argument ("tcp4:PORT udp6:PORT ..."; TCP
# ones listen) and holds them until killed.
HOLD = r"""
import socket, sys, time
socks = []
for b in sys.argv[1].split():
    kind, port = b.split(":")
    fam = socket.AF_INET6 if kind.endswith("6") else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM if kind.startswith("tcp") else socket.SOCK_DGRAM)
    s.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", int(port)))
    if kind.startswith("tcp"):
        s.listen(1)
    socks.append(s)
open("/tmp/held", "a").write(sys.argv[1] + "\n")
while True:
    time.sleep(60)
"""


def wait_for_ports(test, binds):
    """Waits until HOLD has bound `binds` (it says so in /tmp/held)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if test.sb.exists("/tmp/held") and binds + "\n" in test.sb.read("/tmp/held"):
            return
        time.sleep(0.05)
    test.fail("the sockets %s were not bound" % binds)


HUGE_RUN_JSON = r"""
import os
os.makedirs("/etc/xray", exist_ok=True)
with open("/etc/xray/run.json", "w") as f:
    f.write('{"inbounds":[{"listen":"127.0.0.1","port":12000,"protocol":"dokodemo-door","tag":"api"}],'
            '"outbounds":[')
    entry = ('{"protocol":"vless","settings":{"vnext":[{"address":"n%d.example.com","port":443,"users":'
             '[{"encryption":"none","id":"00000000-0000-4000-8000-000000000001"}]}]},"tag":"g_eu_n%d"},')
    chunk = "".join(entry % (i, i) for i in range(1000))
    for _ in range(400):
        f.write(chunk)
    f.write('{"tag":"direct"}],"routing":{"balancers":[{"selector":["g_eu_"],"tag":"g_eu"}],"rules":[')
    f.write('{"domain":["ads.example.com"],"outboundTag":"block","type":"field"},' * 100000)
    f.write('{"network":"tcp,udp","outboundTag":"direct","type":"field"}]}}')
"""

ENDLESS_RUN_JSON = r"""
import os
os.mkfifo("/etc/xray/run.json")
chunk = b'{"protocol":"freedom","settings":{},"tag":"direct"},' * 4096
while True:
    fd = os.open("/etc/xray/run.json", os.O_WRONLY)
    try:
        os.write(fd, b'{"outbounds":[')
        while True:
            os.write(fd, chunk)
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)
"""


if __name__ == "__main__":
    unittest.main()
