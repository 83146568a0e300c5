"""The OpenWrt package's scripts (init, hotplug, uci-defaults, schedule) run
under busybox ash, as on a router.

Each test runs in the end-to-end sandbox (private mount namespace, /etc an
overlay), with the package's files at their real paths, busybox bound over
/bin/sh and its applets first on PATH, and stand-ins (tests/packaging/fakes)
for rc.common, uci, logger, ubus and the program, which log every call.
"""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import FAKES, SYSTEM_PATH, Sandbox  # noqa: E402

PKG = os.path.join(ROOT, "packaging", "openwrt", "tovrask", "files")
MYFAKES = os.path.join(HERE, "fakes")
CRON_CMD = "/etc/init.d/tovrask sub_update"

INSTALL = {
    "tovrask.init": ("/etc/init.d/tovrask", 0o755),
    "tovrask.hotplug": ("/etc/hotplug.d/iface/90-tovrask", 0o644),
    "tovrask.uci-defaults": ("/etc/uci-defaults/90-tovrask", 0o755),
}

CONFIG = """
config globals 'globals'
\toption enabled '1'

config inbound 'lan'
\toption name 'lan'
\toption network 'lan'

config inbound 'guest'
\toption name 'guest'
\toption network 'guest'
\toption enabled '0'

config egress
\toption name 'vpn'
\toption type 'interface'
\toption interface 'wg0'
"""


def read(path):
    with open(path) as f:
        return f.read()


class ScriptTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.sb.start()
        self.addCleanup(self.sb.close)
        sb = self.sb
        # busybox ash is the shell of every script (and of the kernel's
        # "#!/bin/sh"), and its applets come before the system's tools.
        r = sb.run(["mount", "--bind", "/usr/bin/busybox", os.path.realpath("/bin/sh")])
        self.assertEqual(r.rc, 0, r.err)
        self.assertIn(b"BusyBox", sb.run(["/bin/sh", "--help"]).err)
        applets = os.path.join(sb.fake_dir, "busybox-bin")
        os.makedirs(applets)
        names = sb.run(["busybox", "--list"]).out.decode().split()
        for name in names:
            if name not in ("logger", "sh"):
                os.symlink("/usr/bin/busybox", os.path.join(applets, name))
        self.path = ":".join([MYFAKES, FAKES, applets, SYSTEM_PATH])
        for name, (dest, mode) in INSTALL.items():
            sb.write(dest, read(os.path.join(PKG, name)), mode)
        sb.write("/etc/rc.common", read(os.path.join(MYFAKES, "rc.common")), 0o755)
        sb.write("/etc/rc.d/S99tovrask", "")
        # The cron service of the router: restarts are only recorded.
        sb.write("/etc/init.d/cron", "#!/bin/sh\necho \"cron $*\" >>\"$TOVRASK_FAKE_DIR/calls.log\"\n", 0o755)
        sb.write("/etc/config/xray", CONFIG)
        sb.fake_iface("lan", {"up": True, "l3_device": "br-lan"})

    # ---- helpers ----

    def run_sh(self, argv, env=None, timeout=None):
        e = {"PATH": self.path}
        e.update(env or {})
        r = self.sb.run(argv, env=e, timeout=timeout)
        return r

    def init(self, *args):
        r = self.run_sh(["/etc/init.d/tovrask", *args])
        self.assertEqual(r.rc, 0, r.err.decode())
        return r

    def hotplug(self, action, iface, device=""):
        r = self.run_sh(["sh", "-c", ". /etc/hotplug.d/iface/90-tovrask"],
                        env={"ACTION": action, "INTERFACE": iface, "DEVICE": device})
        self.assertEqual(r.rc, 0, r.err.decode())

    def program_calls(self):
        return [c for c in self.sb.calls() if c.startswith("tovrask ")]

    def syslog(self):
        try:
            return read(os.path.join(self.sb.fake_dir, "syslog")).splitlines()
        except FileNotFoundError:
            return []

    def fake_program(self, command, script):
        """What the program stand-in does for `tovrask COMMAND ...`."""
        path = os.path.join(self.sb.fake_dir, "tovrask", command + ".sh")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(script)

    def crontab(self):
        return self.sb.read("/etc/crontabs/root") if self.sb.exists("/etc/crontabs/root") else ""

    # ---- boot, reload, stop/start ----

    def test_boot_reconciles_once_and_registers_the_reload_trigger(self):
        self.init("boot")
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("procd_add_reload_trigger xray", self.sb.calls())
        self.assertIn("tovrask daemon.info: reconcile (boot): ok", self.syslog())
        # Boot applies the configuration as it stands: the switch is not touched.
        self.assertIn("option enabled '1'", self.sb.read("/etc/config/xray"))
        self.assertNotIn("uci commit xray", self.sb.calls())

    def test_boot_waits_for_the_inbound_network(self):
        # lan comes up only after a while: the reconcile must come after it.
        self.sb.fake_iface("lan", {"up": False})
        flip = "sleep 2; echo '{\"up\": true}' >%s/ubus/network.interface.lan.status" % self.sb.fake_dir
        self.sb.spawn(["sh", "-c", flip])
        self.init("boot")
        calls = self.sb.calls()
        ups = [i for i, c in enumerate(calls) if c == "ubus call network.interface.lan status"]
        self.assertGreater(len(ups), 1, calls)
        self.assertEqual(calls.index("tovrask reconcile"), ups[-1] + 1, calls)

    def test_reload_reconciles(self):
        self.init("reload")
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (reload): ok", self.syslog())

    def test_stop_switches_interception_off_and_start_on(self):
        self.init("stop")
        self.assertIn("option enabled '0'", self.sb.read("/etc/config/xray"))
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (stop): ok", self.syslog())
        # While off, an ifup of a used network does nothing.
        self.hotplug("ifup", "lan", "br-lan")
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        # A reboot does not count as a stop, and boot keeps the switch off.
        self.init("shutdown")
        self.init("boot")
        self.assertIn("option enabled '0'", self.sb.read("/etc/config/xray"))
        self.sb.clear_calls()
        self.init("start")
        self.assertIn("option enabled '1'", self.sb.read("/etc/config/xray"))
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (start): ok", self.syslog())

    def test_failing_reconcile_leaves_its_error_in_syslog(self):
        self.fake_program("reconcile",
                          "echo 'error: nft -f failed: exit status 1' >&2\n"
                          "echo '/etc/xray/nft/kelmor.nft:9:3-9: Error: Could not process rule' >&2\n"
                          "exit 1\n")
        r = self.run_sh(["/etc/init.d/tovrask", "reload"])
        self.assertNotEqual(r.rc, 0)
        log = self.syslog()
        self.assertIn("tovrask daemon.err: reconcile (reload): failed (exit status 1)", log)
        self.assertIn("tovrask daemon.err: error: nft -f failed: exit status 1", log)
        self.assertIn("tovrask daemon.err: /etc/xray/nft/kelmor.nft:9:3-9: Error: Could not process rule", log)

    # ---- hotplug ----

    def test_hotplug_reconciles_only_for_networks_in_use(self):
        cases = [
            # (action, interface, device, reconciles)
            ("ifup", "lan", "br-lan", True),        # an enabled inbound's network
            ("ifup", "wan", "eth1", False),         # unrelated
            ("ifup", "guest", "br-guest", False),   # its inbound is disabled
            ("ifup", "vpn", "wg0", True),           # an egress's device
            ("ifdown", "lan", "br-lan", False),     # not an ifup
            ("ifupdate", "lan", "br-lan", False),
        ]
        for action, iface, dev, want in cases:
            with self.subTest(action=action, iface=iface):
                self.sb.clear_calls()
                self.hotplug(action, iface, dev)
                self.assertEqual(self.program_calls(), ["tovrask reconcile"] if want else [])
        self.assertIn("tovrask daemon.info: reconcile (ifup lan): ok", self.syslog())

    def test_hotplug_does_nothing_while_the_service_is_disabled(self):
        self.sb.run(["rm", "/etc/rc.d/S99tovrask"])
        self.hotplug("ifup", "lan", "br-lan")
        self.assertEqual(self.program_calls(), [])

    # ---- uci-defaults ----

    def test_uci_defaults_adds_a_starting_configuration_once(self):
        self.sb.run(["rm", "/etc/config/xray"])
        r = self.run_sh(["/etc/uci-defaults/90-tovrask"])
        self.assertEqual(r.rc, 0, r.err.decode())
        first = self.sb.read("/etc/config/xray")
        secs = re.findall(r"^config (\S+) '(\S+)'", first, re.M)
        self.assertEqual(secs, [("globals", "globals"), ("inbound", "lan")], first)
        self.assertIn("\toption network 'lan'\n\toption enabled '0'\n", first)
        r = self.run_sh(["/etc/uci-defaults/90-tovrask"])
        self.assertEqual(r.rc, 0, r.err.decode())
        self.assertEqual(self.sb.read("/etc/config/xray"), first)

    def test_uci_defaults_leaves_an_existing_configuration_alone(self):
        for existing in (CONFIG, "\nconfig inbound\n\toption network 'br0'\n"):
            with self.subTest(existing=existing):
                self.sb.write("/etc/config/xray", existing)
                r = self.run_sh(["/etc/uci-defaults/90-tovrask"])
                self.assertEqual(r.rc, 0, r.err.decode())
                self.assertEqual(self.sb.read("/etc/config/xray"), existing)

    # ---- schedule ----

    def test_cron_entry_added_once_replaced_on_change_and_removed(self):
        self.sb.write("/etc/crontabs/root", "0 3 * * * /sbin/reboot\n")
        self.run_sh(["/etc/uci-defaults/90-tovrask"])
        self.init("cron", "install")
        self.init("reload")
        lines = self.crontab().splitlines()
        ours = [l for l in lines if l.endswith(CRON_CMD)]
        self.assertEqual(len(ours), 1, lines)
        self.assertRegex(ours[0], r"^\d{1,2} \*/6 \* \* \* " + re.escape(CRON_CMD) + "$")
        self.assertIn("0 3 * * * /sbin/reboot", lines)
        # cron is restarted when the entry changes, not when it stays.
        self.assertEqual([c for c in self.sb.calls() if c.startswith("cron")], ["cron restart"])

        self.sb.write("/etc/config/xray", CONFIG.replace(
            "option enabled '1'", "option enabled '1'\n\toption sub_update_interval '30m'"))
        self.init("reload")
        lines = self.crontab().splitlines()
        self.assertEqual([l for l in lines if CRON_CMD in l], ["*/30 * * * * " + CRON_CMD])

        self.init("cron", "remove")
        self.assertEqual(self.crontab(), "0 3 * * * /sbin/reboot\n")
        self.init("cron", "remove")
        self.assertEqual(self.crontab(), "0 3 * * * /sbin/reboot\n")

    def test_cron_interval_off_removes_the_entry(self):
        self.init("cron", "install")
        self.assertIn(CRON_CMD, self.crontab())
        self.sb.write("/etc/config/xray", CONFIG.replace(
            "option enabled '1'", "option enabled '1'\n\toption sub_update_interval 'off'"))
        self.init("cron", "install")
        self.assertNotIn(CRON_CMD, self.crontab())

    def test_sub_update_reconciles_only_when_a_subscription_changed(self):
        # The stand-in writes a cache whose nodes come from $FAKE/nodes and
        # whose timestamps change on every run.
        self.fake_program("sub", """
mkdir -p /etc/xray/subs
n=$(cat "$D/nodes")
t=$(cat /proc/uptime)
printf '{\\n  "name": "a",\\n  "updated": %s,\\n  "nodes": [\\n    {\\n      "uri": "%s",\\n      "last_seen": %s\\n    }\\n  ]\\n}' "$t" "$n" "$t" > /etc/xray/subs/a.json
echo "sub \\"a\\": 1 nodes" >&2
""")
        nodes = os.path.join(self.sb.fake_dir, "nodes")
        for uri, want in (("vless://one", True), ("vless://one", False), ("vless://two", True)):
            with self.subTest(uri=uri):
                with open(nodes, "w") as f:
                    f.write(uri)
                self.sb.clear_calls()
                self.init("sub_update")
                self.assertEqual(self.program_calls(),
                                 ["tovrask sub update"] + (["tovrask reconcile"] if want else []))
        log = self.syslog()
        self.assertIn("tovrask daemon.info: sub update: ok", log)
        self.assertIn('tovrask daemon.info: sub "a": 1 nodes', log)
        self.assertIn("tovrask daemon.info: sub update: no subscription changed", log)
        self.assertIn("tovrask daemon.info: reconcile (subscriptions changed): ok", log)

    def test_failing_sub_update_is_logged(self):
        self.fake_program("sub", "echo 'error: subscription \"x\" not found or disabled' >&2\nexit 1\n")
        self.init("sub_update")
        self.assertIn("tovrask daemon.err: sub update: failed (exit status 1)", self.syslog())
        self.assertIn('tovrask daemon.err: error: subscription "x" not found or disabled', self.syslog())


if __name__ == "__main__":
    unittest.main()
