"""The OpenWrt package's scripts (init, hotplug, uci-defaults, schedule, the
package's prerm) on a stock router's userland.

Each test runs in the end-to-end sandbox (private mount namespace) made a
router by router.py: /bin/sh and every command on PATH is busybox built with
OpenWrt 23.05.5's default options, and what a router has outside busybox is a
stand-in at its router path (tests/packaging/fakes): /etc/rc.common,
/lib/functions.sh and /lib/functions/procd.sh, /sbin/uci, /bin/ubus with
procd behind it, the log daemon behind /dev/log, and the program
/usr/bin/tovrask. The stand-ins log every call.

With TOVRASK_OPENWRT_TREE naming a folder outside the project that holds an
OpenWrt 23.05 source tree's files at their tree paths (see README.md in this
folder), OpenWrt's own rc.common, functions.sh, service.sh, uci.sh, procd.sh
(with libubox's jshn.sh from TOVRASK_LIBUBOX) and hotplug-call take the
stand-ins' places; CI runs the stand-ins.
"""

import hashlib
import itertools
import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import router  # noqa: E402
from harness import Sandbox, wait_for  # noqa: E402

ROOT = router.ROOT
PKG_DIR = os.path.join(ROOT, "packaging", "openwrt", "tovrask")
PKG = os.path.join(PKG_DIR, "files")
STANDINS = router.STANDINS
CRON_CMD = "/etc/init.d/tovrask sub_update"

INSTALL = {
    "tovrask.init": ("/etc/init.d/tovrask", 0o755),
    "tovrask.hotplug": ("/etc/hotplug.d/iface/90-tovrask", 0o644),
    "tovrask.uci-defaults": ("/etc/uci-defaults/90-tovrask", 0o755),
}

# OpenWrt's own files for the local run: router path -> path in the tree.
TREE = os.environ.get("TOVRASK_OPENWRT_TREE")
LIBUBOX = os.environ.get("TOVRASK_LIBUBOX")
TREE_FILES = {
    "/etc/rc.common": "package/base-files/files/etc/rc.common",
    "/lib/functions.sh": "package/base-files/files/lib/functions.sh",
    "/lib/functions/service.sh": "package/base-files/files/lib/functions/service.sh",
    "/lib/functions/procd.sh": "package/system/procd/files/procd.sh",
    "/lib/config/uci.sh": "package/system/uci/files/lib/config/uci.sh",
    "/sbin/hotplug-call": "package/base-files/files/sbin/hotplug-call",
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

# The program's `sub update`: the cache of subscription "a" takes its node
# from $D/nodes, and its timestamps and usage record change on every fetch,
# as the real ones do. With --unchanged-status it exits 3 when the node list
# is the one it had.
SUB_UPDATE = r"""
unchanged=0
for a in "$@"; do [ "$a" = --unchanged-status ] && unchanged=1; done
mkdir -p /etc/xray/subs
new=$(cat "$D/nodes")
old=$(cat /etc/xray/subs/.a.nodes 2>/dev/null)
t=$(cut -d' ' -f1 /proc/uptime)
printf '{\n  "name": "a",\n  "updated": %s,\n  "userinfo": {\n    "download": %s\n  },\n  "nodes": [\n    {\n      "uri": "%s",\n      "last_seen": %s\n    }\n  ]\n}' \
  "$t" "$t" "$new" "$t" >/etc/xray/subs/a.json
echo "$new" >/etc/xray/subs/.a.nodes
echo 'sub "a": 1 nodes' >&2
[ $unchanged = 1 ] && [ "$old" = "$new" ] && exit 3
exit 0
"""


def read(path):
    with open(path) as f:
        return f.read()


def makefile_script(name):
    """A script of the package's Makefile (define Package/tovrask/NAME), as
    the build writes it into the package."""
    text = read(os.path.join(PKG_DIR, "Makefile"))
    m = re.search(r"^define Package/tovrask/%s\n(.*?)^endef$" % name, text, re.M | re.S)
    assert m, "no Package/tovrask/%s in the Makefile" % name
    return m.group(1).replace("$$", "$")


class ScriptTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.sb.start()
        self.addCleanup(self.sb.close)
        sb = self.sb
        self.path = router.setup(sb, {"uci": "/sbin/uci", "ubus": "/bin/ubus", "tovrask": "/usr/bin/tovrask",
                                      "jshn": "/usr/bin/jshn"})
        standins = {"/etc/rc.common": "rc.common", "/lib/functions.sh": "functions.sh",
                    "/lib/functions/procd.sh": "procd.sh", "/sbin/uci": "uci", "/bin/ubus": "ubus",
                    "/usr/bin/tovrask": "tovrask"}
        if TREE:
            for dest in ("/etc/rc.common", "/lib/functions.sh", "/lib/functions/procd.sh"):
                del standins[dest]
            for dest, src in TREE_FILES.items():
                text = read(os.path.join(TREE, src))
                if dest == "/sbin/hotplug-call":
                    text = text.replace("%PATH%", self.path)
                sb.write(dest, text, 0o755)
            sb.write("/usr/share/libubox/jshn.sh", read(os.path.join(LIBUBOX, "sh", "jshn.sh")))
            standins["/usr/bin/jshn"] = "jshn"
        for dest, name in standins.items():
            sb.write(dest, read(os.path.join(STANDINS, name)), 0o755)
        for name, (dest, mode) in INSTALL.items():
            sb.write(dest, read(os.path.join(PKG, name)), mode)
        # The cron service of the router: restarts are only recorded.
        sb.write("/etc/init.d/cron", "#!/bin/sh\necho \"cron $*\" >>\"$TOVRASK_FAKE_DIR/calls.log\"\n", 0o755)
        sb.write("/etc/config/xray", CONFIG)
        sb.fake_iface("lan", {"up": True, "l3_device": "br-lan"})
        os.makedirs(sb.host_path("/etc/rc.d"), exist_ok=True)
        self.init("enable")
        self._sync = itertools.count()

    # ---- helpers ----

    def run_sh(self, argv, env=None, timeout=None):
        e = {"PATH": self.path}
        e.update(env or {})
        return self.sb.run(argv, env=e, timeout=timeout)

    def init(self, *args, env=None):
        r = self.run_sh(["/etc/init.d/tovrask", *args], env=env)
        self.assertEqual(r.rc, 0, r.err.decode())
        return r

    def hotplug(self, action, iface, device=""):
        env = {"ACTION": action, "INTERFACE": iface, "DEVICE": device}
        if TREE:
            r = self.run_sh(["/sbin/hotplug-call", "iface"], env=env)
        else:
            # As hotplug-call does: each script sourced in a subshell.
            r = self.run_sh(["sh", "-c", "(. /etc/hotplug.d/iface/90-tovrask)"], env=env)
        self.assertEqual(r.rc, 0, r.err.decode())

    def program_calls(self):
        return [c for c in self.sb.calls() if c.startswith("tovrask ")]

    def syslog(self):
        """Every message logged so far: a marker sent after them through the
        same socket arrives after them."""
        marker = "sync-%d" % next(self._sync)
        self.run_sh(["logger", "-t", "sync", "--", marker])
        path = os.path.join(self.sb.fake_dir, "syslog")
        wait_for(lambda: os.path.exists(path) and marker in read(path), "the log daemon", 10)
        return [l for l in read(path).splitlines() if not l.startswith("sync ")]

    def fake_program(self, command, script):
        """What the program stand-in does for `tovrask COMMAND ...`."""
        path = os.path.join(self.sb.fake_dir, "tovrask", command + ".sh")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(script)

    def crontab(self):
        return self.sb.read("/etc/crontabs/root") if self.sb.exists("/etc/crontabs/root") else ""

    def procd(self):
        """The services that procd holds, as the ubus stand-in keeps them."""
        path = os.path.join(self.sb.fake_dir, "procd", "services.json")
        return json.loads(read(path)) if os.path.exists(path) else {}

    def config_change(self):
        """What reload_config (LuCI's apply) sends after a change of the
        xray configuration."""
        r = self.run_sh(["ubus", "call", "service", "event",
                         json.dumps({"type": "config.change", "data": {"package": "xray"}})])
        self.assertEqual(r.rc, 0, r.err.decode())

    def switch(self):
        return re.findall(r"option enabled '(\w+)'", self.sb.read("/etc/config/xray").split("config inbound")[0])

    def set_config(self, text):
        self.sb.write("/etc/config/xray", text)

    # ---- boot, reload, stop/start ----

    def test_boot_reconciles_once_and_registers_the_reload_trigger(self):
        self.init("boot")
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (boot): ok", self.syslog())
        # procd got the service and its trigger as JSON.
        self.assertEqual(self.procd()["tovrask"]["triggers"], [
            ["config.change", ["if", ["eq", "package", "xray"], ["run_script", "/etc/init.d/tovrask", "reload"]],
             1000]])
        # Boot applies the configuration as it stands: the switch is not touched.
        self.assertEqual(self.switch(), ["1"])
        self.assertNotIn("uci commit xray", self.sb.calls())

    def test_boot_waits_for_the_inbound_network(self):
        # lan comes up only after boot has found it down: the reconcile must
        # come after it. The flip waits for that first look, however slowly
        # boot starts on a busy machine.
        self.sb.fake_iface("lan", {"up": False})
        flip = ("until grep -qx 'ubus call network.interface.lan status' %s/calls.log; do sleep 0.1; done; "
                "sleep 1; echo '{\"up\": true}' >%s/ubus/network.interface.lan.status"
                % (self.sb.fake_dir, self.sb.fake_dir))
        self.sb.spawn(["sh", "-c", flip])
        self.init("boot")
        calls = self.sb.calls()
        ups = [i for i, c in enumerate(calls) if c == "ubus call network.interface.lan status"]
        self.assertGreater(len(ups), 1, calls)
        self.assertEqual(calls.index("tovrask reconcile"), ups[-1] + 1, calls)

    def test_a_configuration_change_reconciles(self):
        self.init("start")
        self.sb.clear_calls()
        self.config_change()
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (reload): ok", self.syslog())

    def test_stop_switches_interception_off_and_start_on(self):
        self.init("start")
        self.sb.clear_calls()
        self.init("stop")
        self.assertEqual(self.switch(), ["0"])
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (stop): ok", self.syslog())
        # While off, an ifup of a used network does nothing.
        self.hotplug("ifup", "lan", "br-lan")
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        # A reboot does not count as a stop, and boot keeps the switch off.
        self.init("shutdown")
        self.init("boot")
        self.assertEqual(self.switch(), ["0"])
        self.sb.clear_calls()
        self.init("start")
        self.assertEqual(self.switch(), ["1"])
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (start): ok", self.syslog())

    def test_switching_on_from_luci_after_stop_is_applied(self):
        # procd forgets a stopped service with its triggers; the switch that
        # `stop` turned off is LuCI's, and turning it on there must apply.
        self.init("start")
        self.init("stop")
        self.set_config(CONFIG)
        self.sb.clear_calls()
        self.config_change()
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        # A disabled service is left alone.
        self.init("disable")
        self.init("stop")
        self.assertNotIn("tovrask", self.procd())

    def test_reload_and_stop_run_one_at_a_time(self):
        # procd's lock: a stop during a reload waits for it.
        self.fake_program("reconcile", 'echo "begin $$" >>"$D/calls.log"; sleep 1; echo "end $$" >>"$D/calls.log"\n')
        self.sb.spawn(["/etc/init.d/tovrask", "reload"], env={"PATH": self.path})
        wait_for(lambda: any(c.startswith("begin ") for c in self.sb.calls()), "the reload", 10)
        self.init("stop")
        marks = [c.split()[0] for c in self.sb.calls() if c.split()[0] in ("begin", "end")]
        self.assertEqual(marks, ["begin", "end", "begin", "end"])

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

    # ---- package upgrade and removal ----

    def opkg(self, upgrade):
        """What opkg and OpenWrt's default prerm and postinst do on an upgrade
        (the old package's prerm, new files, the new one's postinst, all with
        PKG_UPGRADE=1) or a removal (prerm with PKG_UPGRADE=0)."""
        sb = self.sb
        sb.write("/usr/lib/opkg/info/tovrask.prerm-pkg", makefile_script("prerm"), 0o755)
        sb.write("/usr/lib/opkg/info/tovrask.list", "".join(d + "\n" for d, _ in INSTALL.values()))
        env = {"PKG_UPGRADE": "1" if upgrade else "0"}
        if TREE:
            prerm = ". /lib/functions.sh; default_prerm /usr/lib/opkg/info/tovrask.prerm"
            postinst = ". /lib/functions.sh; default_postinst /usr/lib/opkg/info/tovrask.postinst"
        else:
            prerm = ("(. /usr/lib/opkg/info/tovrask.prerm-pkg)\n"
                     "[ \"$PKG_UPGRADE\" = 1 ] || /etc/init.d/tovrask disable\n"
                     "/etc/init.d/tovrask stop\n")
            postinst = ("(cd /etc/uci-defaults && . ./90-tovrask) && rm -f /etc/uci-defaults/90-tovrask\n"
                        "uci commit\n"
                        "/etc/init.d/tovrask start\n")
        r = self.run_sh(["sh", "-c", prerm], env=env)
        self.assertEqual(r.rc, 0, r.err.decode())
        if upgrade:
            for name, (dest, mode) in INSTALL.items():
                sb.write(dest, read(os.path.join(PKG, name)), mode)
            r = self.run_sh(["sh", "-c", postinst], env=env)
            self.assertEqual(r.rc, 0, r.err.decode())

    def test_an_upgrade_keeps_the_switch_and_the_schedule(self):
        for switch in ("stop", "start"):
            with self.subTest(switch=switch):
                self.init(switch)
                self.init("cron", "install")
                before = self.switch()
                self.sb.clear_calls()
                self.opkg(upgrade=True)
                self.assertEqual(self.switch(), before)
                self.assertEqual(self.program_calls(), ["tovrask reconcile"])
                self.assertIn("tovrask daemon.info: reconcile (upgrade): ok", self.syslog())
                self.assertIn(CRON_CMD, self.crontab())
                self.assertIn("tovrask", self.procd())

    def test_removal_switches_off_and_removes_the_schedule(self):
        self.init("start")
        self.init("cron", "install")
        self.sb.clear_calls()
        self.opkg(upgrade=False)
        self.assertEqual(self.switch(), ["0"])
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertNotIn(CRON_CMD, self.crontab())
        self.assertNotIn("tovrask", self.procd())

    # ---- hotplug ----

    def test_hotplug_reconciles_only_for_networks_in_use(self):
        cases = [
            # (action, interface, device, reconciles)
            ("ifup", "lan", "br-lan", True),        # an enabled inbound's network
            ("ifup", "wan", "eth1", False),         # unrelated
            ("ifup", "guest", "br-guest", False),   # its inbound is disabled
            ("ifup", "vpn", "wg0", True),           # an egress's device
            ("ifup", "wg", "wg0", True),            # ... named by its device
            ("ifdown", "lan", "br-lan", False),     # not an ifup
            ("ifupdate", "lan", "br-lan", False),
        ]
        for action, iface, dev, want in cases:
            with self.subTest(action=action, iface=iface):
                self.sb.clear_calls()
                self.hotplug(action, iface, dev)
                self.assertEqual(self.program_calls(), ["tovrask reconcile"] if want else [])
        self.assertIn("tovrask daemon.info: reconcile (ifup lan): ok", self.syslog())

    def test_hotplug_reads_truth_values_as_written(self):
        # Any case, as a user writes them; the router's tr has no [:upper:].
        cases = [("1", True), ("true", True), ("On", True), ("yes", True), ("TRUE", True),
                 ("0", False), ("off", False), ("false", False), ("no", False)]
        for value, want in cases:
            with self.subTest(value=value):
                self.set_config(CONFIG.replace("option enabled '0'", "option enabled '%s'" % value))
                self.sb.clear_calls()
                self.hotplug("ifup", "guest", "br-guest")
                self.assertEqual(self.program_calls(), ["tovrask reconcile"] if want else [])
        # The master switch likewise, in the last globals section that sets it.
        for text, want in (("'true'", True), ("'On'", True), ("'0'\n\nconfig globals\n\toption enabled 'yes'", True),
                           ("'yes'\n\nconfig globals\n\toption enabled 'off'", False)):
            with self.subTest(switch=text):
                self.set_config(CONFIG.replace("option enabled '1'", "option enabled " + text))
                self.sb.clear_calls()
                self.hotplug("ifup", "lan", "br-lan")
                self.assertEqual(self.program_calls(), ["tovrask reconcile"] if want else [])

    def test_hotplug_does_nothing_while_the_service_is_disabled(self):
        self.init("disable")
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
                self.set_config(existing)
                r = self.run_sh(["/etc/uci-defaults/90-tovrask"])
                self.assertEqual(r.rc, 0, r.err.decode())
                self.assertEqual(self.sb.read("/etc/config/xray"), existing)

    # ---- schedule ----

    def minute(self):
        """The minute the schedule takes from the host name."""
        with open("/proc/sys/kernel/hostname", "rb") as f:
            return int(hashlib.md5(f.read()).hexdigest()[:4], 16) % 60

    def test_cron_entry_added_once_replaced_on_change_and_removed(self):
        self.sb.write("/etc/crontabs/root", "0 3 * * * /sbin/reboot\n")
        self.run_sh(["/etc/uci-defaults/90-tovrask"])
        self.init("cron", "install")
        self.init("reload")
        lines = self.crontab().splitlines()
        self.assertEqual([l for l in lines if l.endswith(CRON_CMD)], ["%d */6 * * * %s" % (self.minute(), CRON_CMD)])
        self.assertIn("0 3 * * * /sbin/reboot", lines)
        # cron is restarted when the entry changes, not when it stays.
        self.assertEqual([c for c in self.sb.calls() if c.startswith("cron")], ["cron restart"])

        self.set_config(CONFIG.replace("option enabled '1'", "option enabled '1'\n\toption sub_update_interval '30m'"))
        self.init("reload")
        lines = self.crontab().splitlines()
        self.assertEqual([l for l in lines if CRON_CMD in l], ["*/30 * * * * " + CRON_CMD])

        self.init("cron", "remove")
        self.assertEqual(self.crontab(), "0 3 * * * /sbin/reboot\n")
        self.init("cron", "remove")
        self.assertEqual(self.crontab(), "0 3 * * * /sbin/reboot\n")

    def test_cron_intervals(self):
        m = self.minute()
        cases = [("30m", "*/30 * * * *"), ("6H", "%d */6 * * *" % m), ("12", "%d */12 * * *" % m),
                 ("2d", "%d 4 */2 * *" % m), ("1D", "%d 4 */1 * *" % m), ("off", None), ("OFF", None), ("0", None),
                 ("0h", None)]
        for interval, want in cases:
            with self.subTest(interval=interval):
                self.set_config(CONFIG.replace("option enabled '1'",
                                               "option enabled '1'\n\toption sub_update_interval '%s'" % interval))
                self.init("cron", "install")
                self.assertEqual([l for l in self.crontab().splitlines() if CRON_CMD in l],
                                 ["%s %s" % (want, CRON_CMD)] if want else [])
        # An interval that is none falls back to the default, and says so.
        for bad in ("60m", "24h", "soon"):
            with self.subTest(interval=bad):
                self.set_config(CONFIG.replace("option enabled '1'",
                                               "option enabled '1'\n\toption sub_update_interval '%s'" % bad))
                self.init("cron", "install")
                self.assertEqual([l for l in self.crontab().splitlines() if CRON_CMD in l],
                                 ["%d */6 * * * %s" % (m, CRON_CMD)])
                self.assertIn('tovrask daemon.err: cron: bad sub_update_interval "%s"; using 6h' % bad, self.syslog())

    # ---- subscription refresh ----

    def test_sub_update_reconciles_only_when_a_subscription_changed(self):
        self.fake_program("sub", SUB_UPDATE)
        nodes = os.path.join(self.sb.fake_dir, "nodes")
        for uri, want in (("vless://one", True), ("vless://one", False), ("vless://two", True)):
            with self.subTest(uri=uri):
                with open(nodes, "w") as f:
                    f.write(uri)
                self.sb.clear_calls()
                self.init("sub_update")
                self.assertEqual(self.program_calls(), ["tovrask sub update --unchanged-status"] +
                                 (["tovrask reconcile"] if want else []))
        log = self.syslog()
        self.assertIn("tovrask daemon.info: sub update: ok", log)
        self.assertIn('tovrask daemon.info: sub "a": 1 nodes', log)
        self.assertIn("tovrask daemon.info: sub update: no subscription changed", log)
        self.assertIn("tovrask daemon.info: reconcile (subscriptions changed): ok", log)

    def test_sub_update_failures(self):
        # 1: some caches may have changed all the same; 2: nothing was done.
        for rc, reconciles in ((1, True), (2, False)):
            with self.subTest(rc=rc):
                self.fake_program("sub", "echo 'error: subscription \"x\": timed out' >&2\nexit %d\n" % rc)
                self.sb.clear_calls()
                r = self.run_sh(["/etc/init.d/tovrask", "sub_update"])
                self.assertEqual(r.rc, rc)
                self.assertEqual(self.program_calls(), ["tovrask sub update --unchanged-status"] +
                                 (["tovrask reconcile"] if reconciles else []))
                log = self.syslog()
                self.assertIn("tovrask daemon.err: sub update: failed (exit status %d)" % rc, log)
                self.assertIn('tovrask daemon.err: error: subscription "x": timed out', log)
        self.assertIn("tovrask daemon.info: reconcile (after a failed sub update): ok", self.syslog())
        # Not while the interception is off.
        self.init("stop")
        self.sb.clear_calls()
        self.fake_program("sub", "exit 0\n")
        self.init("sub_update")
        self.assertEqual(self.program_calls(), ["tovrask sub update --unchanged-status"])


class StandInTest(unittest.TestCase):
    """What the tests rely on from the router's userland."""

    def test_path_holds_busybox_applets_and_no_more(self):
        with Sandbox() as sb:
            path = router.setup(sb, {"uci": "/sbin/uci"}, userland=False)
            r = sb.run(["sh", "-c", "for c in setsid cksum timeout nohup stat base64 bash python3; do "
                        "command -v $c; done; echo true | tr '[:upper:]' '[:lower:]'"], env={"PATH": path})
            self.assertEqual(r.out, b"trle\n")
            self.assertEqual(sorted(os.listdir(path.split(":")[0])), sorted(set(router.applets()) | {"uci"}))


if __name__ == "__main__":
    unittest.main()
