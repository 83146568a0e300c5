#!/usr/bin/env python3
"""A small stand-in for the router's web server, for the browser tests.

It serves LuCI's client runtime (from LUCI_WWW, outside the project), the
pages of luci-app-tovrask, one HTML page per view made like LuCI's own page
frame, and the ubus JSON-RPC endpoint with the objects the pages use:
session, uci, file and luci. Every file.exec and file.read is checked
against the app's rpcd ACL as rpcd checks it, and then runs inside a
sandboxed router (tests/e2e/harness.py) where /usr/bin/tovrask is the built
binary and /usr/libexec/tovrask-luci-job the app's job helper. The router
is a live one: applied, with the proxy core's stand-in running and answering
its API from fixtures/xray/, traffic counters put into the real nft table
from fixtures/counters.json, the servers of its nodes (host names in the
sandbox's /etc/hosts) listening or not on loopback, and its subscription
served over HTTP from fixtures/subserver/.
The UCI package xray lives here, in memory; the router's `uci export`
prints it, and the sandbox's /etc/config/xray holds its committed text.
When the program rewrites that file (a rollback puts back the settings it
returns to), the committed settings are read back from it.

rpcd's part is modelled as the pages meet it: two logins (the
administrator, and a read-only user holding only the read part of the app's
ACL, chosen by the cookie "sysauth_http"), every ubus call checked against
the session's grants, UCI changes staged per session apart from the
committed settings (which are what the router's `uci export` prints), and
LuCI's apply and rpcd's `uci commit` committing a session's changes, after
which procd's reload trigger runs `tovrask reconcile` a second later (with
rpcd's rollback of LuCI's apply unless LuCI confirms in time), and the ubus
methods that luci-base grants every login apart from those the app's ACL
must grant.

    python3 backend.py [--port N] [--uci FILE] [--nodes N]
        prints "listening PORT", serves until killed; --nodes gives the
        subscription provider-a N more cached nodes

Test hooks under /test/: POST /test/run {"argv": [...]} runs a command in
the sandbox; POST /test/core {"state": "running"|"respawning"|"failed"|
"stopped"} sets what procd says of the core and starts or stops the core's
stand-in and its transparent-proxy listener; POST /test/xray-test {"rc": N,
"output": TEXT} makes the core's `xray -test` refuse (rc null: accept
again); POST /test/uci-broken {"broken": true|false} makes the
router's `uci export xray` fail or work again; GET /test/sources lists
which command answered from the binary (every report comes from the
binary, unless a test put a fault in /tmp/luci-faults.json: see
fixtures/tovrask); GET /test/batches lists the calls that travelled
together in one request.
"""

import argparse
import fnmatch
import http.server
import json
import os
import re
import secrets
import signal
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Sandbox, SandboxError, tovrask_bin, wait_for  # noqa: E402

APP = os.path.join(ROOT, "packaging", "openwrt", "luci-app-tovrask")
APP_RESOURCES = os.path.join(APP, "htdocs", "luci-static", "resources")
ACL_FILE = os.path.join(APP, "root", "usr", "share", "rpcd", "acl.d", "luci-app-tovrask.json")
MENU_FILE = os.path.join(APP, "root", "usr", "share", "luci", "menu.d", "luci-app-tovrask.json")
JOB_HELPER = os.path.join(APP, "root", "usr", "libexec", "tovrask-luci-job")
FIXTURES = os.path.join(HERE, "fixtures")
WRAPPER = os.path.join(FIXTURES, "tovrask")
SUBSERVER = os.path.join(ROOT, "tests", "e2e", "subserver.py")

# Where the servers of the fixture router live inside the sandbox: the ones
# listed in LISTENING accept connections, the others refuse them.
HOSTS = {"vps.example.com": "127.0.0.11", "office.example.com": "127.0.0.12",
         "backup.example.com": "127.0.0.13", "de1.example.com": "127.0.0.21",
         "nl2.example.com": "127.0.0.22", "us.example.com": "127.0.0.23",
         "sub.example.com": "127.0.0.1"}
LISTENING = [("127.0.0.11", 443), ("127.0.0.13", 8388), ("127.0.0.21", 443), ("127.0.0.22", 443)]
SUB_PORT = 8080  # of the subscription URL in router.uci
SLOW = "127.0.0.22"  # nl2.example.com answers its connections late
SLOW_NFT = """table inet slow {
	set seen { type inet_service; flags dynamic,timeout; timeout 10s; }
	chain out {
		type filter hook output priority 0;
		ip daddr %s tcp flags & (syn | ack) == syn tcp sport @seen accept
		ip daddr %s tcp flags & (syn | ack) == syn add @seen { tcp sport } drop
	}
}
"""

# Accepts on each ADDR:PORT argument and closes at once; says so in /tmp/listening.
LISTENER = r"""
import selectors, socket, sys
sel = selectors.DefaultSelector()
for a in sys.argv[1:]:
    addr, port = a.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(port)))
    s.listen(64)
    sel.register(s, selectors.EVENT_READ)
open("/tmp/listening", "w").close()
while True:
    for key, _ in sel.select():
        c, _ = key.fileobj.accept()
        c.close()
"""

# The core's transparent-proxy listeners, as the core opens them from the
# applied run.json: every dokodemo-door inbound with its protocols (the LAN
# inbound, the device classes' ones). It runs under the name "xray", so
# that whatever stops the core (pkill -x xray) stops them too.
CORE_LISTENER = r"""
import json, selectors, socket
sel = selectors.DefaultSelector()
for ib in json.load(open("/etc/xray/run.json"))["inbounds"]:
    network = (ib.get("settings") or {}).get("network") or ""
    if ib.get("protocol") != "dokodemo-door" or not network:
        continue
    if "tcp" in network:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind(("0.0.0.0", ib["port"]))
        t.listen(64)
        sel.register(t, selectors.EVENT_READ)
    if "udp" in network:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("0.0.0.0", ib["port"]))
        sel.register(u, selectors.EVENT_READ)
open("/tmp/core-listening", "w").close()
while True:
    for key, _ in sel.select():
        if key.fileobj.type == socket.SOCK_STREAM:
            c, _ = key.fileobj.accept()
            c.close()
        else:
            key.fileobj.recv(65536)
"""

# procd's service list for the core, by the state it reports (status "core").
CORE_COMMAND = ["/usr/bin/xray", "run", "-c", "/etc/xray/run.json"]
CORE_RESPAWN = {"threshold": 3600, "timeout": 5, "retry": 5}
PROCD = {
    "running": {"xray": {"instances": {"instance1": {"running": True, "pid": 4242, "command": CORE_COMMAND,
                                                     "term_timeout": 5, "respawn": CORE_RESPAWN}}}},
    "respawning": {"xray": {"instances": {"instance1": {"running": False, "exit_code": 1, "command": CORE_COMMAND,
                                                        "term_timeout": 5, "respawn": CORE_RESPAWN}}}},
    "failed": {"xray": {"instances": {"instance1": {"running": False, "exit_code": 1, "command": CORE_COMMAND,
                                                    "term_timeout": 5}}}},
    "stopped": {},
}

LUCI_UCI = "package luci\n\nconfig core 'main'\n\toption lang 'en'\n\toption mediaurlbase '/luci-static/bootstrap'\n"

# Two logins: the administrator, and a user whose ACL grants only the read
# part of the app's group. A page is opened in a session by the cookie
# "sysauth_http" (the administrator's when there is none).
SESSION = "0123456789abcdef0123456789abcdef"
RO_SESSION = "00112233445566778899aabbccddeeff"
SESSIONS = {SESSION: "write", RO_SESSION: "read"}
TOKEN = "fedcba9876543210fedcba9876543210"

# The ubus methods that luci-base's own ACL grants every login (read) and
# every login with write access: what LuCI's runtime calls by itself. Every
# other method must come from the app's ACL.
LUCI_BASE_UBUS = {
    "read": {"uci": {"changes", "get"}, "luci": {"getFeatures", "getVersion"}, "file": {"list", "stat"}},
    "write": {"uci": {"add", "apply", "confirm", "delete", "order", "rename", "set"}},
}

# procd runs a package's reload trigger this long after the last change of
# the package (PROCD_RELOAD_DELAY, in seconds).
RELOAD_DELAY = 1.0

# The router's DHCP clients, as luci-rpc getDHCPLeases reports them.
DHCP_LEASES = {
    "dhcp_leases": [
        {"expires": 43000, "hostname": "kids-tablet", "ipaddr": "192.168.1.50", "macaddr": "aa:bb:cc:00:00:50"},
        {"expires": 41000, "hostname": "laptop", "ipaddr": "192.168.1.20", "macaddr": "aa:bb:cc:00:00:20"},
    ],
    "dhcp6_leases": [
        {"expires": 41000, "hostname": "laptop", "duid": "000100012b3c4d5eaabbcc000020", "ip6addrs": ["fd00::20/128"]},
    ],
}

# ubus status codes, as rpcd answers them.
UBUS_OK, UBUS_INVALID_ARGUMENT, UBUS_METHOD_NOT_FOUND, UBUS_NOT_FOUND, UBUS_PERMISSION_DENIED = 0, 2, 3, 4, 6


# ---- UCI ----

def parse_uci(text):
    """Sections of a UCI export: [{".type", ".name", options..., lists...}]."""
    import shlex
    sections = []
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        if words[0] == "config":
            sections.append({".type": words[1], ".name": words[2] if len(words) > 2 else None})
        elif words[0] == "option":
            sections[-1][words[1]] = words[2] if len(words) > 2 else ""
        elif words[0] == "list":
            sections[-1].setdefault(words[1], []).append(words[2] if len(words) > 2 else "")
    return sections


def uci_quote(v):
    return "'" + v.replace("'", "'\\''") + "'"


class UciPackage:
    """One UCI package as rpcd keeps it: the committed sections (what the
    router's `uci export` prints) and, per session, the changes staged by
    that session (`uci changes`, in rpcd's records), which only that
    session sees until an apply commits them."""

    def __init__(self, name, text):
        self.name = name
        self.lock = threading.Lock()
        self.committed = []
        self.staged = {}
        self.anon = 0
        for s in parse_uci(text):
            if s[".name"] is None:
                s[".name"] = self.anon_name()
                s[".anonymous"] = True
            else:
                s[".anonymous"] = False
            self.committed.append(s)

    def anon_name(self):
        self.anon += 1
        return "cfg%06x" % self.anon

    @staticmethod
    def replay(sections, changes):
        out = [dict(s, **{k: list(v) for k, v in s.items() if isinstance(v, list)}) for s in sections]
        find = lambda name: next((s for s in out if s[".name"] == name), None)
        for c in changes:
            op, s = c[0], find(c[1])
            if op == "add":
                out.append({".type": c[2], ".name": c[1], ".anonymous": c[1].startswith("cfg")})
            elif s is None:
                continue
            elif op == "set":
                s[c[2]] = c[3]
            elif op == "list-add":
                old = s.get(c[2])
                s[c[2]] = (old if isinstance(old, list) else [old] if old is not None else []) + [c[3]]
            elif op == "remove" and len(c) == 2:
                out.remove(s)
            elif op == "remove":
                s.pop(c[2], None)
            elif op == "order":
                out.remove(s)
                out.insert(int(c[2]), s)
        return out

    def view(self, sid):
        return self.replay(self.committed, self.staged.get(sid, []))

    def find(self, sid, name):
        return next((s for s in self.view(sid) if s[".name"] == name), None)

    def stage(self, sid, *changes):
        self.staged.setdefault(sid, []).extend(list(c) for c in changes)

    def values(self, sid):
        out = {}
        for i, s in enumerate(self.view(sid)):
            v = dict(s)
            v[".index"] = i
            out[s[".name"]] = v
        return out

    def commit(self, sid):
        """The session's changes become the committed state; True when
        there were any. Other sessions keep theirs, on top of it."""
        changes = self.staged.pop(sid, [])
        if changes:
            self.committed = self.replay(self.committed, changes)
        return bool(changes)

    def export(self):
        lines = ["package " + self.name, ""]
        for s in self.committed:
            head = "config " + s[".type"]
            if not s[".anonymous"]:
                head += " " + uci_quote(s[".name"])
            lines.append(head)
            for k, v in s.items():
                if k.startswith("."):
                    continue
                for item in (v if isinstance(v, list) else [v]):
                    lines.append("\t%s %s %s" % ("list" if isinstance(v, list) else "option", k, uci_quote(item)))
            lines.append("")
        return "\n".join(lines)


# ---- ACL, as rpcd applies it ----

class Acl:
    """The app's ACL group as rpcd grants it to a session: a session with
    write access holds both parts of the group, a read-only one the "read"
    part alone."""

    def __init__(self, path):
        with open(path) as f:
            groups = json.load(f)
        self.files = {"read": {}, "write": {}}
        self.ubus = {"read": {}, "write": {}}
        self.uci = {"read": set(), "write": set()}
        for group in groups.values():
            for access in ("read", "write"):
                part = group.get(access, {})
                for pattern, perms in part.get("file", {}).items():
                    self.files[access].setdefault(pattern, set()).update(perms)
                for obj, methods in part.get("ubus", {}).items():
                    self.ubus[access].setdefault(obj, set()).update(methods)
                self.uci[access].update(part.get("uci", []))

    @staticmethod
    def levels(access):
        return ("read", "write") if access == "write" else ("read",)

    def allows(self, access, obj, perm):
        # rpcd matches with fnmatch(3) and no flags: "*" crosses "/" and spaces.
        return any(perm in perms and fnmatch.fnmatchcase(obj, pattern)
                   for level in self.levels(access) for pattern, perms in self.files[level].items())

    def allows_exec(self, access, command, params):
        # rpcd tries the program alone, then the program and its arguments
        # joined by spaces.
        return self.allows(access, command, "exec") or self.allows(access, " ".join([command, *params]), "exec")

    def allows_ubus(self, access, obj, method):
        return any(method in self.ubus[level].get(obj, ()) for level in self.levels(access))

    def allows_uci(self, access, config, function):
        # luci-base's own ACL lets every session read LuCI's settings.
        if config == "luci":
            return function == "read"
        if function == "write":
            return access == "write" and config in self.uci["write"]
        return any(config in self.uci[level] for level in self.levels(access))


# ---- the sandboxed router ----

class Router:
    """A sandbox holding the router's files and programs."""

    def __init__(self, uci_text, traffic=True, nodes=0):
        self.traffic = traffic
        self.extra_nodes = nodes
        self.uci = UciPackage("xray", uci_text)
        self.uci_broken = False
        self.settings_file = None
        self.rollback_timer = None
        self.rollback_token = None
        self.trigger_lock = threading.Lock()
        self.trigger_timer = None
        # The ubus calls that travelled in one request, as "object.method"
        # (file exec with its command line), the last ones.
        self.batches = []
        # LuCI reads its own settings at start; they stay out of the sandbox.
        self.packages = {"xray": self.uci, "luci": UciPackage("luci", LUCI_UCI)}
        self.sb = Sandbox(timeout=60)
        self.sb.start()
        try:
            self._install()
        except BaseException:
            self.sb.close()
            raise

    def _install(self):
        sb = self.sb
        # /usr/bin and /usr/libexec get writable overlays, so that the
        # programs sit at the router's paths.
        for d in ("/usr/bin", "/usr/libexec"):
            up = "/run/.luci-%s" % d.strip("/").replace("/", "-")
            sb.sh(["mkdir", "-p", up + "/upper", up + "/work"])
            sb.sh(["mount", "-t", "overlay", "overlay", "-o",
                   "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (d, up, up), d])
        sb.sh(["ln", "-sf", WRAPPER, "/usr/bin/tovrask"])
        sb.sh(["ln", "-sf", JOB_HELPER, "/usr/libexec/tovrask-luci-job"])
        sb.fake_iface("lan", {"up": True, "l3_device": "br-lan", "device": "br-lan"})
        sb.fake_service(0)
        self.put_subs()
        self.sync_uci()
        self._network()
        # The proxy core: running, with the traffic and balancer choices of
        # fixtures/xray/ behind its API.
        for name in os.listdir(os.path.join(FIXTURES, "xray")):
            with open(os.path.join(FIXTURES, "xray", name)) as f:
                data = f.read()
            os.makedirs(os.path.join(sb.fake_dir, "xray"), exist_ok=True)
            with open(os.path.join(sb.fake_dir, "xray", name), "w") as f:
                f.write(data)
        r = self.run(["/usr/bin/tovrask", "apply"], timeout=60)
        if r.rc != 0:
            raise RuntimeError("tovrask apply of the fixture router failed: %r" % (r.err,))
        self.core("running")
        if self.traffic:
            self.put_traffic()

    def core(self, state):
        """The proxy core as procd reports it: "running" starts the core's
        stand-in with its transparent-proxy listener, any other state
        stops them."""
        sb = self.sb
        sb.fake_procd(PROCD[state])
        if state != "running":
            sb.run(["pkill", "-x", "xray"])
            return
        if sb.run(["pgrep", "-x", "xray"]).rc != 0:
            sb.start_xray()
            sb.sh(["mkdir", "-p", "/tmp/core"])
            sb.sh(["ln", "-sf", os.path.realpath(sys.executable), "/tmp/core/xray"])
            sb.sh(["rm", "-f", "/tmp/core-listening"])
            sb.spawn(["/tmp/core/xray", "-c", CORE_LISTENER])
            wait_for(lambda: sb.exists("/tmp/core-listening"), "the core's listener")

    def put_subs(self):
        """The subscription caches of fixtures/subs/, as they were before any
        update; with extra nodes, provider-a's cache holds them after its own."""
        for name in sorted(os.listdir(os.path.join(FIXTURES, "subs"))):
            with open(os.path.join(FIXTURES, "subs", name)) as f:
                text = f.read()
            if name == "provider-a.json" and self.extra_nodes:
                text = json.dumps(self.big_cache(json.loads(text), self.extra_nodes), indent=2)
            self.sb.write("/etc/xray/subs/" + name, text)

    @staticmethod
    def big_cache(cache, n):
        """`n` more nodes in a cache: every tenth on a server that accepts
        connections, the others on loopback addresses where nothing listens."""
        for i in range(n):
            host = "127.0.0.21" if i % 10 == 0 else "127.1.%d.%d" % (i // 250, i % 250 + 1)
            fp = "%016x" % (0x1000000 + i)
            cache["nodes"].append({
                "name": "Big %04d" % i,
                "uri": "vless://00000000-0000-4000-8000-%012d@%s:443?type=tcp&security=tls&sni=big.example.com#Big%%20%04d" % (i, host, i),
                "fingerprint": fp, "stale": i % 7 == 0, "stale_count": 1 if i % 7 == 0 else 0,
                "first_seen": 1765012400, "last_seen": 1765790000})
        return cache

    def _network(self):
        sb = self.sb
        sb.write("/etc/hosts", "127.0.0.1 localhost\n" + "".join("%s %s\n" % (a, h) for h, a in HOSTS.items()))
        # A slow server: the first SYN of each connection to it is lost, so
        # a connect gets through with the retransmission after about 1 s.
        sb.write("/tmp/slow.nft", SLOW_NFT % (SLOW, SLOW))
        sb.sh(["nft", "-f", "/tmp/slow.nft"])
        sb.spawn(["python3", "-c", LISTENER, *("%s:%d" % l for l in LISTENING)])
        wait_for(lambda: sb.exists("/tmp/listening"), "the nodes' servers")
        sb.write("/tmp/subserver/routes.json", self._sub_routes())
        sb.spawn(["python3", SUBSERVER, "http", "--port", str(SUB_PORT), "--routes", "/tmp/subserver/routes.json",
                  "--log", "/tmp/subserver/http.log"])
        wait_for(lambda: sb.exists("/tmp/subserver/http.log"), "the subscription server")

    @staticmethod
    def _sub_routes():
        d = os.path.join(FIXTURES, "subserver")
        with open(os.path.join(d, "routes.json")) as f:
            routes = json.load(f)
        for route in routes.values():
            if "body_file" in route:
                with open(os.path.join(d, route.pop("body_file"))) as f:
                    route["body"] = f.read()
        return json.dumps(routes)

    def put_traffic(self):
        """Client-set elements and counter values of fixtures/counters.json
        into the live table: a counter keeps no values that nft could set,
        so the table is listed, its counters given the values, and loaded
        again in one transaction."""
        with open(os.path.join(FIXTURES, "counters.json")) as f:
            traffic = json.load(f)
        table = self.sb.sh(["nft", "list", "table", "inet", "kelmor"])
        for name, (packets, nbytes) in traffic["counters"].items():
            table, n = re.subn(r"(counter %s \{\s*packets )0 bytes 0" % re.escape(name),
                               r"\g<1>%d bytes %d" % (packets, nbytes), table)
            if n != 1:
                raise RuntimeError("the applied table has no counter %s" % name)
        elements = "".join("add element inet kelmor %s { %s }\n" % (s, ", ".join(
            "%s counter packets %d bytes %d" % (ip, p, b) for ip, (p, b) in traffic[s].items()))
            for s in ("clients", "clients6") if traffic.get(s))
        self.sb.write("/tmp/traffic.nft", "delete table inet kelmor\n" + table + elements)
        self.sb.sh(["nft", "-f", "/tmp/traffic.nft"])

    def sync_uci(self):
        with self.uci.lock:
            text = self.uci.export()
            self.sb.fake_uci_export(None if self.uci_broken else text)
            self.sb.write("/etc/config/xray", text, mode=0o600)
            self.settings_file = text

    def take_settings_file(self):
        """Committed settings from /etc/config/xray when the program wrote
        it; the sessions' staged changes stay on top."""
        try:
            text = self.sb.read("/etc/config/xray")
        except (OSError, SandboxError):
            return
        with self.uci.lock:
            if text == self.settings_file:
                return
            back = UciPackage("xray", text)
            self.uci.committed = back.committed
            self.uci.anon = max(self.uci.anon, back.anon)
        self.sync_uci()

    def apply_changes(self, sid, rollback):
        """What LuCI's apply does through rpcd: the session's staged changes
        are committed, and procd's reload trigger of the package runs the
        init script's reload, `tovrask reconcile`, in the background. With
        a rollback window the previous state comes back unless confirmed
        in time, as rpcd's rollback does. True when anything was staged."""
        with self.uci.lock:
            before = self.uci.committed
            changed = self.uci.commit(sid)
        for pkg in self.packages.values():
            if pkg is not self.uci:
                with pkg.lock:
                    pkg.commit(sid)
        if not changed:
            return None
        self.sync_uci()
        self.reload_trigger()
        self.rollback_token = secrets.token_hex(16)
        if rollback:
            def undo():
                with self.uci.lock:
                    self.uci.committed = before
                self.sync_uci()
                self.reload_trigger()
            self.rollback_timer = threading.Timer(ROLLBACK_WINDOW, undo)
            self.rollback_timer.daemon = True
            self.rollback_timer.start()
        return self.rollback_token

    def confirm_apply(self, token):
        """rpcd's confirm: ends the rollback window of the apply that
        handed out `token`; false for any other token."""
        if not token or token != self.rollback_token:
            return False
        t, self.rollback_timer = self.rollback_timer, None
        if t is not None:
            t.cancel()
        return True

    def note_batch(self, msgs):
        calls = []
        for m in msgs:
            _, obj, method, args = ((m.get("params") or []) + [None] * 4)[:4]
            args = args or {}
            call = "%s.%s" % (obj, method)
            if call == "file.exec":
                call += " " + " ".join([args.get("command", "")] + [str(p) for p in args.get("params") or []])
            elif call == "uci.commit":
                call += " " + str(args.get("config"))
            calls.append(call)
        self.batches = self.batches[-199:] + [calls]

    def commit(self, sid):
        """rpcd's `uci commit xray` for a session: its staged changes become
        the committed settings, and the change event starts procd's reload
        trigger, as it does whether or not anything changed."""
        with self.uci.lock:
            self.uci.commit(sid)
        self.sync_uci()
        self.reload_trigger()

    def reload_trigger(self):
        """procd's reload trigger of the package: the init script's reload,
        `tovrask reconcile`, RELOAD_DELAY after the last change event."""
        def reload():
            try:
                self.run(["/usr/bin/tovrask", "reconcile"], 120)
            except Exception as e:  # the sandbox closed under it
                sys.stderr.write("backend: reload trigger: %r\n" % (e,))
        with self.trigger_lock:
            if self.trigger_timer is not None:
                self.trigger_timer.cancel()
            self.trigger_timer = threading.Timer(RELOAD_DELAY, reload)
            self.trigger_timer.daemon = True
            self.trigger_timer.start()

    def env(self):
        return {"TOVRASK_REAL_BIN": tovrask_bin(), "LUCI_SOURCES_LOG": os.path.join(self.sb.fake_dir, "sources.log")}

    def run(self, argv, timeout=30):
        return self.sb.run(argv, env=self.env(), timeout=timeout)

    def sources(self):
        try:
            with open(os.path.join(self.sb.fake_dir, "sources.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def close(self):
        self.sb.close()


# ---- ubus ----

class Ubus:
    """The ubus objects of the pages, answering for one session as rpcd
    does: each call is checked against what the session's ACL grants."""

    def __init__(self, router, acl):
        self.router = router
        self.acl = acl

    def call(self, sid, obj, method, args):
        fn = getattr(self, "%s_%s" % (obj.replace("-", "_"), method), None)
        if fn is None:
            return [UBUS_METHOD_NOT_FOUND]
        self.sid, self.access = sid, SESSIONS[sid]
        # The program may have put back settings since (a rollback, also
        # the window's own timer): what rpcd would read now.
        self.router.take_settings_file()
        # rpcd answers a session's questions about itself without an ACL.
        if obj != "session" and not self.allowed(obj, method):
            return [UBUS_PERMISSION_DENIED]
        return fn(args or {})

    def allowed(self, obj, method):
        base = any(method in LUCI_BASE_UBUS[level].get(obj, ()) for level in Acl.levels(self.access))
        return base or self.acl.allows_ubus(self.access, obj, method)

    # luci-rpc
    def luci_rpc_getDHCPLeases(self, a):
        return [UBUS_OK, DHCP_LEASES]

    # session
    def session_access(self, a):
        scope, obj, fn = a.get("scope"), a.get("object"), a.get("function")
        if scope == "uci":
            return [UBUS_OK, {"access": self.acl.allows_uci(self.access, obj, fn)}]
        if scope == "file":
            return [UBUS_OK, {"access": self.acl.allows(self.access, obj, fn)}]
        if scope == "ubus":
            return [UBUS_OK, {"access": self.acl.allows_ubus(self.access, obj, fn)}]
        return [UBUS_OK, {"access": False}]

    # luci
    def luci_getFeatures(self, a):
        return [UBUS_OK, {"firewall4": True}]

    def luci_getVersion(self, a):
        return [UBUS_OK, {"branch": "test", "revision": "test"}]

    # uci
    def _pkg(self, a, function):
        pkg = self.router.packages.get(a.get("config"))
        if pkg is None:
            return None, [UBUS_NOT_FOUND]
        if not self.acl.allows_uci(self.access, pkg.name, function):
            return None, [UBUS_PERMISSION_DENIED]
        return pkg, None

    def uci_get(self, a):
        pkg, err = self._pkg(a, "read")
        if err:
            return err
        with pkg.lock:
            values = pkg.values(self.sid)
        if a.get("section"):
            s = values.get(a["section"])
            if s is None:
                return [UBUS_NOT_FOUND]
            if a.get("option"):
                return [UBUS_OK, {"value": s[a["option"]]}] if a["option"] in s else [UBUS_NOT_FOUND]
            return [UBUS_OK, {"values": s}]
        return [UBUS_OK, {"values": values}]

    @staticmethod
    def _set_changes(name, values):
        # A list replaces the option: rpcd deletes it and adds each item.
        for k, v in values.items():
            if isinstance(v, list):
                yield ["remove", name, k]
                for item in v:
                    yield ["list-add", name, k, str(item)]
            else:
                yield ["set", name, k, str(v)]

    def uci_set(self, a):
        pkg, err = self._pkg(a, "write")
        if err:
            return err
        with pkg.lock:
            s = pkg.find(self.sid, a.get("section"))
            if s is None:
                return [UBUS_NOT_FOUND]
            # libuci records no change for an option set to the value it has.
            values = {k: v for k, v in (a.get("values") or {}).items()
                      if isinstance(v, list) or s.get(k) != str(v)}
            pkg.stage(self.sid, *self._set_changes(a["section"], values))
        return [UBUS_OK]

    def uci_add(self, a):
        pkg, err = self._pkg(a, "write")
        if err:
            return err
        if not a.get("type"):
            return [UBUS_INVALID_ARGUMENT]
        with pkg.lock:
            name = a.get("name") or pkg.anon_name()
            pkg.stage(self.sid, ["add", name, a["type"]], *self._set_changes(name, a.get("values") or {}))
        return [UBUS_OK, {"section": name}]

    def uci_delete(self, a):
        pkg, err = self._pkg(a, "write")
        if err:
            return err
        with pkg.lock:
            if pkg.find(self.sid, a.get("section")) is None:
                return [UBUS_NOT_FOUND]
            opts = a.get("options") or ([a["option"]] if a.get("option") else None)
            if opts is None:
                pkg.stage(self.sid, ["remove", a["section"]])
            else:
                pkg.stage(self.sid, *(["remove", a["section"], o] for o in opts))
        return [UBUS_OK]

    def uci_order(self, a):
        pkg, err = self._pkg(a, "write")
        if err:
            return err
        with pkg.lock:
            pkg.stage(self.sid, *(["order", name, str(i)] for i, name in enumerate(a.get("sections") or [])))
        return [UBUS_OK]

    def uci_commit(self, a):
        pkg, err = self._pkg(a, "write")
        if err:
            return err
        if pkg is self.router.uci:
            self.router.commit(self.sid)
        else:
            with pkg.lock:
                pkg.commit(self.sid)
        return [UBUS_OK]

    def uci_changes(self, a):
        out = {}
        for name, pkg in self.router.packages.items():
            if not self.acl.allows_uci(self.access, name, "read"):
                continue
            with pkg.lock:
                if pkg.staged.get(self.sid):
                    out[name] = [list(c) for c in pkg.staged[self.sid]]
        if a.get("config"):
            return [UBUS_OK, {"changes": out.get(a["config"], [])}]
        return [UBUS_OK, {"changes": out}]

    # file
    def file_exec(self, a):
        command, params = a.get("command", ""), [str(p) for p in a.get("params") or []]
        if not self.acl.allows_exec(self.access, command, params):
            return [UBUS_PERMISSION_DENIED]
        r = self.router.run([command, *params])
        return [UBUS_OK, {"code": r.rc, "stdout": r.out.decode(errors="replace"),
                          "stderr": r.err.decode(errors="replace")}]

    def file_read(self, a):
        path = a.get("path", "")
        if not self.acl.allows(self.access, path, "read"):
            return [UBUS_PERMISSION_DENIED]
        sb = self.router.sb
        try:
            if not sb.exists(path):
                return [UBUS_NOT_FOUND]
            return [UBUS_OK, {"data": sb.read(path)}]
        except OSError:
            return [UBUS_NOT_FOUND]


# ---- HTTP ----

# The page frame of LuCI's bootstrap theme, with its header (where LuCI
# shows "Unsaved changes"), tab menu and phone style sheet.
PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="initial-scale=1.0">
<title>tovrask - LuCI</title>
<link rel="stylesheet" href="/luci-static/bootstrap/cascade.css">
<link rel="icon" href="/luci-static/bootstrap/favicon.png">
<link rel="stylesheet" media="only screen and (max-device-width: 854px)" href="/luci-static/bootstrap/mobile.css" type="text/css">
<script src="/luci-static/resources/cbi.js"></script>
<script src="/luci-static/resources/luci.js"></script>
<script>L = new LuCI(%(env)s);</script>
</head>
<body class="lang_en" data-page="admin-services-tovrask-%(view)s">
<header>
<div class="fill">
<div class="container">
<span class="brand">OpenWrt</span>
<ul class="nav" id="topmenu" style="display:none"></ul>
<div id="indicators" class="pull-right"></div>
</div>
</div>
</header>
<div id="maincontent" class="container">
<div id="tabmenu" style="display:none"></div>
<div id="view"><div class="spinning">Loading view…</div>
<script>L.require('ui').then(function(ui) { ui.instantiateView('tovrask/%(view)s'); });</script>
</div>
<footer><ul class="breadcrumb pull-right" id="modemenu" style="display:none"></ul></footer>
</div>
<script>L.require('menu-bootstrap')</script>
</body>
</html>
"""

TYPES = {".js": "application/javascript", ".css": "text/css", ".svg": "image/svg+xml",
         ".png": "image/png", ".html": "text/html", ".json": "application/json"}

# Seconds within which LuCI must confirm an apply (rpcd rolls it back otherwise).
ROLLBACK_WINDOW = 90


def page(view, sid):
    path = ["admin", "services", "tovrask", view]
    env = {
        "media": "/luci-static/bootstrap", "resource": "/luci-static/resources",
        "scriptname": "/cgi-bin/luci", "pathinfo": "/" + "/".join(path), "documentroot": "/www",
        "requestpath": path, "dispatchpath": path, "pollinterval": 5, "ubuspath": "/ubus/",
        "cgi_base": "/cgi-bin", "sessionid": sid, "token": TOKEN,
        "nodespec": {"satisfied": True, "readonly": SESSIONS[sid] != "write", "title": view,
                     "action": {"type": "view", "path": "tovrask/" + view}},
        "apply_rollback": ROLLBACK_WINDOW, "apply_holdoff": 4, "apply_timeout": 5, "apply_display": 1.5,
        "rollback_token": None,
    }
    return PAGE % {"env": json.dumps(env).replace("/", "\\/"), "view": view}


def menu(sid):
    """LuCI's menu tree as the dispatcher serves it, from the app's menu.d
    file: every entry satisfied, read-only for a read-only session."""
    with open(MENU_FILE) as f:
        entries = json.load(f)
    root = {"children": {}, "satisfied": True}
    titles = {"admin": "Administration", "admin/services": "Services"}
    for p in sorted(set(titles) | set(entries), key=lambda p: p.count("/")):
        node, parts = root, p.split("/")
        for part in parts[:-1]:
            node = node["children"][part]
        e = dict(entries.get(p, {"title": titles.get(p), "action": {"type": "firstchild"}}))
        e.pop("depends", None)
        e.update(satisfied=True, readonly=SESSIONS[sid] != "write", children={})
        node["children"][parts[-1]] = e
    return root


def make_handler(luci_www, ubus, router):
    roots = [
        ("/luci-static/resources/", [APP_RESOURCES, os.path.join(luci_www, "modules/luci-base/htdocs/luci-static/resources"),
                                     os.path.join(luci_www, "themes/luci-theme-bootstrap/htdocs/luci-static/resources")]),
        ("/luci-static/", [os.path.join(luci_www, "themes/luci-theme-bootstrap/htdocs/luci-static")]),
    ]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            if os.environ.get("LUCI_BACKEND_LOG"):
                sys.stderr.write("backend: " + fmt % args + "\n")

        def reply(self, code, body, ctype="application/json"):
            if isinstance(body, str):
                body = body.encode()
            self.send_response(code)
            if code != 204:
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            try:
                if code != 204:
                    self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the browser closed the page before the answer

        def session(self):
            cookies = dict(c.strip().split("=", 1) for c in (self.headers.get("Cookie") or "").split(";") if "=" in c)
            sid = cookies.get("sysauth_http", SESSION)
            return sid if sid in SESSIONS else SESSION

        def static(self, path):
            for prefix, dirs in roots:
                if not path.startswith(prefix):
                    continue
                rel = os.path.normpath(path[len(prefix):])
                if rel.startswith(".."):
                    break
                for d in dirs:
                    f = os.path.join(d, rel)
                    if os.path.isfile(f):
                        with open(f, "rb") as fh:
                            return self.reply(200, fh.read(), TYPES.get(os.path.splitext(f)[1], "application/octet-stream"))
            self.reply(404, "not found", "text/plain")

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            prefix = "/cgi-bin/luci/admin/services/tovrask/"
            if path.startswith(prefix) and path[len(prefix):].isidentifier():
                view = path[len(prefix):]
                if os.path.isfile(os.path.join(APP_RESOURCES, "view", "tovrask", view + ".js")):
                    return self.reply(200, page(view, self.session()), "text/html; charset=utf-8")
            if path == "/cgi-bin/luci/admin/menu":
                return self.reply(200, json.dumps(menu(self.session())))
            if path == "/test/sources":
                return self.reply(200, json.dumps(router.sources()))
            if path == "/test/batches":
                return self.reply(200, json.dumps(router.batches))
            if path.startswith("/luci-static/"):
                return self.static(path)
            self.reply(404, "not found", "text/plain")

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n)

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            data = self.body()
            if path == "/ubus/" or path == "/ubus":
                return self.reply(200, json.dumps(self.rpc(json.loads(data or b"null"))))
            if path.startswith("/cgi-bin/luci/admin/uci/"):
                return self.uci_action(path.rsplit("/", 1)[1], urllib.parse.parse_qs(data.decode()))
            if path == "/cgi-bin/cgi-exec":
                # luci-base's helper that names the interfaces the browser
                # comes in by, asked before a checked apply: none here.
                return self.reply(200, json.dumps({"inbound_interfaces": []}))
            if path == "/test/run":
                r = router.run(json.loads(data)["argv"])
                return self.reply(200, json.dumps({"rc": r.rc, "out": r.out.decode(errors="replace"),
                                                   "err": r.err.decode(errors="replace")}))
            if path == "/test/core":
                router.core(json.loads(data)["state"])
                return self.reply(200, "{}")
            if path == "/test/xray-test":
                body = json.loads(data)
                router.sb.fake_xray_test(body.get("rc"), body.get("output", ""))
                return self.reply(200, "{}")
            if path == "/test/uci-broken":
                router.uci_broken = json.loads(data)["broken"]
                router.sync_uci()
                return self.reply(200, "{}")
            self.reply(404, "not found", "text/plain")

        def uci_action(self, action, form):
            """LuCI's apply, confirm and revert of the staged changes. A
            checked apply hands out a token of its own, which confirms it."""
            field = lambda k: (form.get(k) or [""])[0]
            if action == "confirm":
                if not router.confirm_apply(field("token")):
                    return self.reply(403, "forbidden", "text/plain")
                return self.reply(200, "{}")
            sid = field("sid")
            if SESSIONS.get(sid) != "write":
                return self.reply(403, "forbidden", "text/plain")
            if action in ("apply_rollback", "apply_unchecked"):
                checked = action == "apply_rollback"
                token = router.apply_changes(sid, checked)
                if token and checked:
                    return self.reply(200, json.dumps({"token": token}))
                return self.reply(204, "")
            if action == "revert":
                for pkg in router.packages.values():
                    with pkg.lock:
                        pkg.staged.pop(sid, None)
                return self.reply(200, "{}")
            self.reply(404, "not found", "text/plain")

        def rpc(self, msg):
            if isinstance(msg, list):
                router.note_batch(msg)
                return [self.rpc(m) for m in msg]
            rid = msg.get("id")
            if msg.get("method") == "list":
                return {"jsonrpc": "2.0", "id": rid, "result": {}}
            if msg.get("method") != "call":
                return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}}
            sid, obj, method, args = (msg.get("params") or [None] * 4)[:4]
            if sid not in SESSIONS:
                return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32002, "message": "Access denied"}}
            try:
                result = ubus.call(sid, obj, method, args)
            except Exception as e:  # a fault of the stand-in: show it in the test output
                sys.stderr.write("backend: %s.%s failed: %r\n" % (obj, method, e))
                result = [UBUS_INVALID_ARGUMENT]
            return {"jsonrpc": "2.0", "id": rid, "result": result}

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--uci", default=os.path.join(FIXTURES, "router.uci"), help="the router's xray settings")
    ap.add_argument("--nodes", type=int, default=0, help="more cached nodes of provider-a")
    opts = ap.parse_args()
    luci_www = os.environ.get("LUCI_WWW")
    if not luci_www:
        sys.exit("backend: LUCI_WWW is not set")
    # A TERM from the test runner closes the sandbox on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(opts.uci) as f:
        # The traffic of fixtures/counters.json needs the fixture router's rules.
        router = Router(f.read(), traffic=os.path.samefile(opts.uci, os.path.join(FIXTURES, "router.uci")), nodes=opts.nodes)
    try:
        handler = make_handler(luci_www, Ubus(router, Acl(ACL_FILE)), router)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", opts.port), handler)
        server.daemon_threads = True
        print("listening %d" % server.server_address[1], flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    finally:
        router.close()


if __name__ == "__main__":
    main()
