"""The OpenWrt package's scripts (init, hotplug, uci-defaults, schedule, the
package's prerm) on a stock router's userland, of OpenWrt 23.05 and 24.10.

Each test runs in the end-to-end sandbox (private mount namespace) made a
router by router.py: /bin/sh and every command on PATH is busybox built with
the release's default options, and what a router has outside busybox is a
stand-in at its router path (tests/packaging/fakes): /etc/rc.common (with
24.10's procd lock around every action), /lib/functions.sh and
/lib/functions/procd.sh, /sbin/uci, /bin/ubus with procd behind it, the log
daemon behind /dev/log, and the program /usr/bin/tovrask, whose `hooks`
answer is the real program's (TOVRASK_BIN, else build/tovrask). The
stand-ins log every call. TOVRASK_OPENWRT_RELEASE=23.05 or 24.10 runs one
release's tests; both run by default.

With TOVRASK_OPENWRT_TREE naming a folder outside the project that holds an
OpenWrt source tree's files at their tree paths (see README.md in this
folder), OpenWrt's own rc.common, functions.sh, service.sh, uci.sh, procd.sh
(with libubox's jshn.sh from TOVRASK_LIBUBOX) and hotplug-call take the
stand-ins' places; CI runs the stand-ins.
"""

import itertools
import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import router  # noqa: E402
from harness import Sandbox, tovrask_bin, wait_for  # noqa: E402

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

RELEASES = [os.environ["TOVRASK_OPENWRT_RELEASE"]] if os.environ.get("TOVRASK_OPENWRT_RELEASE") \
    else sorted(router.RELEASES)

CONFIG = """
config globals 'globals'
\toption enabled '1'
\toption sub_update_minute '17'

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

config rule
\toption name 'office'
\tlist src 'iface:office'
\toption target 'direct'
"""

# The core's own sections as its package ships them.
CORE_SHIPPED = """
config xray 'enabled'
\toption enabled '0'

config xray 'config'
\toption confdir '/etc/xray'
\tlist conffiles '/etc/xray/config.json'
\toption datadir '/usr/share/xray'
\toption dialer ''
\toption format 'json'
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


class Scripts:
    """The tests, for the release named by RELEASE (the classes below)."""
    RELEASE = None

    def setUp(self):
        self.sb = Sandbox()
        self.sb.start()
        self.addCleanup(self.sb.close)
        sb = self.sb
        self.path = router.setup(sb, {"uci": "/sbin/uci", "ubus": "/bin/ubus", "tovrask": "/usr/bin/tovrask",
                                      "jshn": "/usr/bin/jshn"}, release=self.RELEASE)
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
        # The program's own answer to `hooks`: the build under test.
        os.symlink(tovrask_bin(), os.path.join(sb.fake_dir, "tovrask-real"))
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
        """What the program was asked to do; its `hooks` answers are questions,
        not actions, and are left out."""
        return [c for c in self.sb.calls() if c.startswith("tovrask ") and c != "tovrask hooks"]

    def wait_reconciles(self, n=1):
        """Waits for the n-th reconcile (boot's runs after boot has returned)
        and for its outcome in the log."""
        wait_for(lambda: self.program_calls().count("tovrask reconcile") >= n, "reconcile #%d" % n)
        wait_for(lambda: sum("reconcile (" in l for l in self.syslog()) >= n, "the outcome of reconcile #%d" % n)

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

    def cron_lines(self):
        return [l for l in self.crontab().splitlines() if CRON_CMD in l]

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

    def enabled(self):
        return os.path.lexists(self.sb.host_path("/etc/rc.d/S99tovrask"))

    # ---- boot, reload, stop/start ----

    def test_boot_reconciles_once_and_registers_the_reload_trigger(self):
        self.init("boot")
        self.wait_reconciles()
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        self.assertIn("tovrask daemon.info: reconcile (boot): ok", self.syslog())
        # procd got the service and its trigger as JSON.
        self.assertEqual(self.procd()["tovrask"]["triggers"], [
            ["config.change", ["if", ["eq", "package", "xray"], ["run_script", "/etc/init.d/tovrask", "reload"]],
             1000]])
        # Boot applies the configuration as it stands: the switch is not touched.
        self.assertEqual(self.switch(), ["1"])
        self.assertNotIn("uci commit xray", self.sb.calls())

    def test_boot_returns_at_once_and_holds_up_no_hotplug(self):
        # lan stays down until the test brings it up, so boot's wait cannot be
        # over before that: boot must have returned, and the hotplug call for
        # wan (which takes the same procd lock on 24.10) too, while nothing
        # was reconciled yet. Only boot's own 30 s limit bounds the test: its
        # steps before the flip take a small part of it.
        self.sb.fake_iface("lan", {"up": False})
        self.init("boot")
        wait_for(lambda: "ubus call network.interface.lan status" in self.sb.calls(), "boot's first look at lan")
        self.hotplug("ifup", "wan", "eth1")
        r = self.run_sh(["flock", "-n", "/var/lock/procd_tovrask.lock", "true"])
        self.assertEqual(r.rc, 0, "the procd lock is held while boot waits")
        self.assertEqual(self.program_calls(), [])
        self.sb.fake_iface("lan", {"up": True})
        self.wait_reconciles()
        calls = self.sb.calls()
        ups = [i for i, c in enumerate(calls) if c == "ubus call network.interface.lan status"]
        self.assertGreater(len(ups), 1, calls)
        self.assertEqual(calls.index("tovrask reconcile"), ups[-1] + 1, calls)
        self.assertIn("tovrask daemon.info: reconcile (boot): ok", self.syslog())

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
        self.wait_reconciles(2)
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
        wait_for(lambda: any(c.startswith("begin ") for c in self.sb.calls()), "the reload")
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

    def upgrade(self, manager):
        """What a package manager and OpenWrt's default scripts do on an
        upgrade, all with PKG_UPGRADE=1:
          opkg (23.05, 24.10): the old package's prerm (default_prerm: the
            package's own prerm, then `stop` of its init script), new files,
            the new one's postinst (default_postinst: uci-defaults, `uci
            commit`, then `start`, enabled or not, whose status it ignores);
          apk (25.12): new files, no script of the old package, then the new
            one's post-upgrade (default_postinst with the file list in
            /lib/apk/packages, which starts only an enabled service)."""
        sb = self.sb
        env = {"PKG_UPGRADE": "1"}
        uci_defaults = ("(cd /etc/uci-defaults && . ./90-tovrask) && rm -f /etc/uci-defaults/90-tovrask\n"
                        "uci commit\n")
        if manager == "opkg":
            self.opkg_prerm(env)
        for name, (dest, mode) in INSTALL.items():
            sb.write(dest, read(os.path.join(PKG, name)), mode)
        if manager == "opkg":
            sb.write("/usr/lib/opkg/info/tovrask.list", "".join(d + "\n" for d, _ in INSTALL.values()))
            postinst = ". /lib/functions.sh; default_postinst /usr/lib/opkg/info/tovrask.postinst" if TREE \
                else uci_defaults + "/etc/init.d/tovrask start\nexit 0\n"
        else:
            sb.write("/lib/apk/packages/tovrask.list", "".join(d + "\n" for d, _ in INSTALL.values()))
            postinst = uci_defaults + "/etc/init.d/tovrask enabled && /etc/init.d/tovrask start\nexit 0\n"
        r = self.run_sh(["sh", "-c", postinst], env=env)
        self.assertEqual(r.rc, 0, r.err.decode())

    def opkg_prerm(self, env):
        sb = self.sb
        sb.write("/usr/lib/opkg/info/tovrask.prerm-pkg", makefile_script("prerm"), 0o755)
        sb.write("/usr/lib/opkg/info/tovrask.list", "".join(d + "\n" for d, _ in INSTALL.values()))
        if TREE:
            prerm = ". /lib/functions.sh; default_prerm /usr/lib/opkg/info/tovrask.prerm"
        else:
            prerm = ("(. /usr/lib/opkg/info/tovrask.prerm-pkg)\n"
                     "[ \"$PKG_UPGRADE\" = 1 ] || /etc/init.d/tovrask disable\n"
                     "/etc/init.d/tovrask stop\n")
        r = self.run_sh(["sh", "-c", prerm], env=env)
        self.assertEqual(r.rc, 0, r.err.decode())

    def test_an_upgrade_keeps_the_switch_and_the_schedule(self):
        for manager, switch in itertools.product(("opkg", "apk"), ("stop", "start")):
            with self.subTest(manager=manager, switch=switch):
                self.init(switch)
                self.init("cron", "install")
                before = self.switch()
                self.sb.clear_calls()
                self.upgrade(manager)
                self.assertEqual(self.switch(), before)
                self.assertEqual(self.program_calls(), ["tovrask reconcile"])
                self.assertIn("tovrask daemon.info: reconcile (upgrade): ok", self.syslog())
                self.assertIn(CRON_CMD, self.crontab())
                self.assertIn("tovrask", self.procd())
                self.assertTrue(self.enabled())

    def test_an_upgrade_leaves_a_disabled_service_disabled_and_stopped(self):
        for manager in ("opkg", "apk"):
            with self.subTest(manager=manager):
                self.init("start")
                self.init("disable")
                self.init("stop")
                self.set_config(CONFIG)
                self.sb.clear_calls()
                self.upgrade(manager)
                self.assertEqual(self.program_calls(), [])
                self.assertNotIn("tovrask", self.procd())
                self.assertFalse(self.enabled())
                self.assertEqual(self.switch(), ["1"])
                # The schedule that uci-defaults keeps does nothing meanwhile.
                self.init("sub_update")
                self.assertEqual(self.program_calls(), [])
                self.assertIn("tovrask daemon.info: sub update: the service is disabled; nothing fetched",
                              self.syslog())
                self.init("enable")

    def test_removal_switches_off_and_removes_the_schedule(self):
        self.init("start")
        self.init("cron", "install")
        self.sb.clear_calls()
        self.opkg_prerm({"PKG_UPGRADE": "0"})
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
            ("ifup", "office", "br-office", True),  # a rule's source network
            ("ifdown", "lan", "br-lan", False),     # not an ifup
            ("ifupdate", "lan", "br-lan", False),
        ]
        for action, iface, dev, want in cases:
            with self.subTest(action=action, iface=iface):
                self.sb.clear_calls()
                self.hotplug(action, iface, dev)
                self.assertEqual(self.program_calls(), ["tovrask reconcile"] if want else [])
        self.assertIn("tovrask daemon.info: reconcile (ifup lan): ok", self.syslog())

    def test_truth_words_are_read_as_the_program_reads_them(self):
        # The program's words in any case and trimmed, anything else off;
        # OpenWrt's get_bool reads only exact lower-case words and takes
        # anything else as on.
        cases = [("On", True), ("Off", False), ("FALSE", False), ("No", False), (" 0", False), ("yes", True),
                 ("1", True), ("garbage", False)]
        for value, on in cases:
            with self.subTest(inbound=value):
                self.set_config(CONFIG.replace("option enabled '0'", "option enabled '%s'" % value))
                self.sb.clear_calls()
                self.hotplug("ifup", "guest", "br-guest")
                self.assertEqual(self.program_calls(), ["tovrask reconcile"] if on else [])
            with self.subTest(switch=value):
                self.set_config(CONFIG.replace("option enabled '1'", "option enabled '%s'" % value))
                self.sb.clear_calls()
                self.hotplug("ifup", "lan", "br-lan")
                self.assertEqual(self.program_calls(), ["tovrask reconcile"] if on else [])
        # Boot waits for no network of an inbound that is off.
        self.set_config(CONFIG.replace("option enabled '0'", "option enabled 'Off'"))
        self.sb.fake_iface("guest", {"up": False})
        self.sb.clear_calls()
        self.init("boot")
        self.wait_reconciles()
        self.assertNotIn("ubus call network.interface.guest status", self.sb.calls())

    def test_hotplug_reconciles_when_the_program_cannot_say(self):
        # An unreadable configuration: the reconcile that follows fails and
        # says why, rather than the event being dropped unseen.
        self.fake_program("hooks", "echo 'error: uci export xray: exit status 1' >&2\nexit 1\n")
        self.hotplug("ifup", "wan", "eth1")
        self.assertEqual(self.program_calls(), ["tovrask reconcile"])
        log = self.syslog()
        self.assertIn("tovrask daemon.err: hooks: failed", log)
        self.assertIn("tovrask daemon.err: error: uci export xray: exit status 1", log)

    def test_hotplug_does_nothing_while_the_service_is_disabled(self):
        self.init("disable")
        self.hotplug("ifup", "lan", "br-lan")
        self.assertEqual(self.program_calls(), [])

    # ---- uci-defaults ----

    def uci_defaults(self):
        r = self.run_sh(["/etc/uci-defaults/90-tovrask"])
        self.assertEqual(r.rc, 0, r.err.decode())

    def test_uci_defaults_adds_a_starting_configuration_once(self):
        self.sb.run(["rm", "/etc/config/xray"])
        self.uci_defaults()
        first = self.sb.read("/etc/config/xray")
        secs = re.findall(r"^config (\S+) '(\S+)'", first, re.M)
        self.assertEqual(secs, [("globals", "globals"), ("inbound", "lan")], first)
        self.assertIn("\toption network 'lan'\n\toption enabled '0'\n", first)
        self.assertRegex(first, r"\toption sub_update_minute '\d+'")
        self.uci_defaults()
        self.assertEqual(self.sb.read("/etc/config/xray"), first)

    def test_uci_defaults_leaves_an_existing_configuration_alone(self):
        for existing in (CONFIG, "\nconfig globals\n\toption sub_update_minute '3'\n\nconfig inbound\n"
                                 "\toption network 'br0'\n"):
            with self.subTest(existing=existing):
                self.set_config(existing)
                self.uci_defaults()
                self.assertEqual(self.sb.read("/etc/config/xray"), existing)

    def hooks(self):
        r = self.run_sh(["tovrask", "hooks"])
        self.assertEqual(r.rc, 0, r.err.decode())
        return r.out.decode()

    def test_uci_defaults_points_the_core_at_run_json_when_as_shipped(self):
        self.set_config(CONFIG + CORE_SHIPPED)
        self.assertIn("core_runs_run_json 0\n", self.hooks())
        self.uci_defaults()
        text = self.sb.read("/etc/config/xray")
        core = text[text.index("config xray 'enabled'"):]
        self.assertEqual(core, "config xray 'enabled'\n\toption enabled '1'\n\n"
                               "config xray 'config'\n\toption datadir '/usr/share/xray'\n\toption dialer ''\n"
                               "\toption format 'json'\n\tlist conffiles '/etc/xray/run.json'\n")
        self.assertIn("core_runs_run_json 1\n", self.hooks())
        # Again: nothing more changes.
        self.uci_defaults()
        self.assertEqual(self.sb.read("/etc/config/xray"), text)

    def test_uci_defaults_leaves_a_changed_core_configuration_alone(self):
        shipped = CORE_SHIPPED
        cases = {
            "no conffiles": (shipped.replace("\tlist conffiles '/etc/xray/config.json'\n", ""), True),
            "switched on": (shipped.replace("enabled '0'", "enabled '1'"), False),
            "another confdir": (shipped.replace("confdir '/etc/xray'", "confdir '/srv/xray'"), False),
            "another file": (shipped.replace("config.json'", "config.json'\n\tlist conffiles '/etc/xray/x.json'"),
                             False),
            "another format": (shipped.replace("format 'json'", "format 'yaml'"), False),
        }
        for name, (core, changes) in cases.items():
            with self.subTest(name):
                self.set_config(CONFIG + core)
                self.uci_defaults()
                self.assertIn("core_runs_run_json %d\n" % changes, self.hooks())
                if not changes:
                    self.assertEqual(self.sb.read("/etc/config/xray"), CONFIG + core)

    # ---- schedule ----

    def test_cron_entry_added_once_replaced_on_change_and_removed(self):
        self.sb.write("/etc/crontabs/root", "0 3 * * * /sbin/reboot\n")
        self.uci_defaults()
        self.init("cron", "install")
        self.init("reload")
        lines = self.crontab().splitlines()
        self.assertEqual(self.cron_lines(), ["17 */6 * * * " + CRON_CMD])
        self.assertIn("0 3 * * * /sbin/reboot", lines)
        # cron is restarted when the entry changes, not when it stays.
        self.assertEqual([c for c in self.sb.calls() if c.startswith("cron")], ["cron restart"])

        self.set_config(CONFIG.replace("option enabled '1'", "option enabled '1'\n\toption sub_update_interval '30m'"))
        self.init("reload")
        self.assertEqual(self.cron_lines(), ["*/30 * * * * " + CRON_CMD])

        self.init("cron", "remove")
        self.assertEqual(self.crontab(), "0 3 * * * /sbin/reboot\n")
        self.init("cron", "remove")
        self.assertEqual(self.crontab(), "0 3 * * * /sbin/reboot\n")

    def test_cron_intervals(self):
        cases = [("30m", "*/30 * * * *"), ("6H", "17 */6 * * *"), ("12", "17 */12 * * *"), ("2d", "17 4 */2 * *"),
                 ("1D", "17 4 */1 * *"), ("off", None), ("OFF", None), ("0", None), ("0h", None)]
        for interval, want in cases:
            with self.subTest(interval=interval):
                self.set_config(CONFIG.replace("option enabled '1'",
                                               "option enabled '1'\n\toption sub_update_interval '%s'" % interval))
                self.init("cron", "install")
                self.assertEqual(self.cron_lines(), ["%s %s" % (want, CRON_CMD)] if want else [])
        # An interval that is none falls back to the default, and says so.
        for bad in ("60m", "24h", "soon"):
            with self.subTest(interval=bad):
                self.set_config(CONFIG.replace("option enabled '1'",
                                               "option enabled '1'\n\toption sub_update_interval '%s'" % bad))
                self.init("cron", "install")
                self.assertEqual(self.cron_lines(), ["17 */6 * * * " + CRON_CMD])
                self.assertIn('tovrask daemon.err: cron: bad sub_update_interval "%s"; using 6h' % bad, self.syslog())

    def test_cron_minute_is_drawn_once_per_router_and_kept(self):
        # Not from the host name, which is "OpenWrt" on every stock router:
        # drawn once, stored in the configuration, and used from then on.
        for stored in ("", "'x5'", "'60'"):
            with self.subTest(stored=stored):
                text = CONFIG.replace("\toption sub_update_minute '17'\n",
                                      "\toption sub_update_minute %s\n" % stored if stored else "")
                self.set_config(text)
                self.init("cron", "install")
                minutes = re.findall(r"option sub_update_minute '(\d+)'", self.sb.read("/etc/config/xray"))
                self.assertEqual(len(minutes), 1, self.sb.read("/etc/config/xray"))
                self.assertLess(int(minutes[0]), 60)
                self.assertEqual(self.cron_lines(), ["%s */6 * * * %s" % (minutes[0], CRON_CMD)])
                if stored:
                    self.assertIn('tovrask daemon.err: cron: bad sub_update_minute "%s"; drawing another'
                                  % stored.strip("'"), self.syslog())
                config = self.sb.read("/etc/config/xray")
                self.init("reload")
                self.assertEqual(self.sb.read("/etc/config/xray"), config)
                self.assertEqual(self.cron_lines(), ["%s */6 * * * %s" % (minutes[0], CRON_CMD)])
        # A minute written with a leading zero is the same minute.
        self.set_config(CONFIG.replace("minute '17'", "minute '07'"))
        self.init("cron", "install")
        self.assertEqual(self.cron_lines(), ["7 */6 * * * " + CRON_CMD])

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

    def test_sub_update_statuses(self):
        # (status, reconciles, priority of the outcome and of the program's words)
        cases = [(0, True, "info"), (3, False, "info"), (1, False, "err"), (4, True, "err"), (2, False, "err")]
        for rc, reconciles, prio in cases:
            with self.subTest(rc=rc):
                self.fake_program("sub", "echo 'sub \"x\": words %d' >&2\nexit %d\n" % (rc, rc))
                self.sb.clear_calls()
                r = self.run_sh(["/etc/init.d/tovrask", "sub_update"])
                self.assertEqual(r.rc, 0 if rc == 3 else rc)
                self.assertEqual(self.program_calls(), ["tovrask sub update --unchanged-status"] +
                                 (["tovrask reconcile"] if reconciles else []))
                log = self.syslog()
                outcome = {0: "sub update: ok", 3: "sub update: no subscription changed"}.get(
                    rc, "sub update: failed (exit status %d)" % rc)
                self.assertIn("tovrask daemon.%s: %s" % (prio, outcome), log)
                self.assertIn('tovrask daemon.%s: sub "x": words %d' % (prio, rc), log)
        # Not while the interception is off.
        self.init("stop")
        self.sb.clear_calls()
        self.fake_program("sub", "exit 0\n")
        self.init("sub_update")
        self.assertEqual(self.program_calls(), ["tovrask sub update --unchanged-status"])


def release_class(release):
    name = "Scripts" + release.replace(".", "")
    return type(name, (Scripts, unittest.TestCase), {"RELEASE": release})


for _release in RELEASES:
    globals()["Scripts" + _release.replace(".", "")] = release_class(_release)


class StandInTest(unittest.TestCase):
    """What the tests rely on from the router's userland."""

    def test_path_holds_busybox_applets_and_no_more(self):
        for release in RELEASES:
            with self.subTest(release=release), Sandbox() as sb:
                path = router.setup(sb, {"uci": "/sbin/uci"}, userland=False, release=release)
                r = sb.run(["sh", "-c", "for c in setsid cksum timeout nohup stat base64 bash python3; do "
                            "command -v $c; done; echo true | tr '[:upper:]' '[:lower:]'"], env={"PATH": path})
                setsid = "" if release == "23.05" else os.path.join(path.split(":")[0], "setsid") + "\n"
                self.assertEqual(r.out.decode(), setsid + "trle\n")
                self.assertEqual(sorted(os.listdir(path.split(":")[0])),
                                 sorted(set(router.applets(release)) | {"uci"}))


if __name__ == "__main__":
    unittest.main()
