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
prints it.

    python3 backend.py [--port N]      prints "listening PORT", serves until killed

Test hooks under /test/: POST /test/run {"argv": [...]} runs a command in
the sandbox; GET /test/sources lists which command answered from the binary
(every report comes from the binary).
"""

import argparse
import fnmatch
import http.server
import json
import os
import re
import signal
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Sandbox, tovrask_bin, wait_for  # noqa: E402

APP = os.path.join(ROOT, "packaging", "openwrt", "luci-app-tovrask")
APP_RESOURCES = os.path.join(APP, "htdocs", "luci-static", "resources")
ACL_FILE = os.path.join(APP, "root", "usr", "share", "rpcd", "acl.d", "luci-app-tovrask.json")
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

LUCI_UCI = "package luci\n\nconfig core 'main'\n\toption lang 'en'\n\toption mediaurlbase '/luci-static/bootstrap'\n"

SESSION = "0123456789abcdef0123456789abcdef"
TOKEN = "fedcba9876543210fedcba9876543210"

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
    """One UCI package with rpcd's view of it: named and anonymous sections
    in order; changes made through ubus are recorded until applied."""

    def __init__(self, name, text):
        self.name = name
        self.lock = threading.Lock()
        self.sections = []
        self.changes = []
        self.anon = 0
        for s in parse_uci(text):
            if s[".name"] is None:
                s[".name"] = self.anon_name(s[".type"])
                s[".anonymous"] = True
            else:
                s[".anonymous"] = False
            self.sections.append(s)

    def anon_name(self, typ):
        self.anon += 1
        return "cfg%06x" % self.anon

    def find(self, name):
        for s in self.sections:
            if s[".name"] == name:
                return s
        return None

    def values(self):
        out = {}
        for i, s in enumerate(self.sections):
            v = dict(s)
            v[".index"] = i
            out[s[".name"]] = v
        return out

    def export(self):
        lines = ["package " + self.name, ""]
        for s in self.sections:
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
    def __init__(self, path):
        with open(path) as f:
            groups = json.load(f)
        self.files = {}
        for group in groups.values():
            for access in ("read", "write"):
                for pattern, perms in group.get(access, {}).get("file", {}).items():
                    self.files.setdefault(pattern, set()).update(perms)

    def allows(self, obj, perm):
        # rpcd matches with fnmatch(3) and no flags: "*" crosses "/" and spaces.
        return any(perm in perms and fnmatch.fnmatchcase(obj, pattern) for pattern, perms in self.files.items())

    def allows_exec(self, command, params):
        # rpcd tries the program alone, then the program and its arguments
        # joined by spaces.
        return self.allows(command, "exec") or self.allows(" ".join([command, *params]), "exec")


# ---- the sandboxed router ----

class Router:
    """A sandbox holding the router's files and programs."""

    def __init__(self, uci_text):
        self.uci = UciPackage("xray", uci_text)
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
        sb.start_xray()
        self.put_traffic()

    def put_subs(self):
        """The subscription caches of fixtures/subs/, as they were before any update."""
        for name in sorted(os.listdir(os.path.join(FIXTURES, "subs"))):
            with open(os.path.join(FIXTURES, "subs", name)) as f:
                self.sb.write("/etc/xray/subs/" + name, f.read())

    def _network(self):
        sb = self.sb
        sb.write("/etc/hosts", "127.0.0.1 localhost\n" + "".join("%s %s\n" % (a, h) for h, a in HOSTS.items()))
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
            self.sb.fake_uci_export(self.uci.export())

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
    def __init__(self, router, acl):
        self.router = router
        self.acl = acl

    def call(self, obj, method, args):
        fn = getattr(self, "%s_%s" % (obj.replace("-", "_"), method), None)
        if fn is None:
            return [UBUS_METHOD_NOT_FOUND]
        return fn(args or {})

    # session
    def session_access(self, a):
        return [UBUS_OK, {"access": True}]

    # luci
    def luci_getFeatures(self, a):
        return [UBUS_OK, {"firewall4": True}]

    def luci_getVersion(self, a):
        return [UBUS_OK, {"branch": "test", "revision": "test"}]

    # uci
    def _pkg(self, a):
        return self.router.packages.get(a.get("config"))

    def uci_get(self, a):
        pkg = self._pkg(a)
        if pkg is None:
            return [UBUS_NOT_FOUND]
        with pkg.lock:
            values = pkg.values()
        if a.get("section"):
            s = values.get(a["section"])
            if s is None:
                return [UBUS_NOT_FOUND]
            if a.get("option"):
                return [UBUS_OK, {"value": s[a["option"]]}] if a["option"] in s else [UBUS_NOT_FOUND]
            return [UBUS_OK, {"values": s}]
        return [UBUS_OK, {"values": values}]

    def uci_set(self, a):
        pkg = self._pkg(a)
        if pkg is None:
            return [UBUS_NOT_FOUND]
        with pkg.lock:
            s = pkg.find(a.get("section"))
            if s is None:
                return [UBUS_NOT_FOUND]
            for k, v in (a.get("values") or {}).items():
                s[k] = v if isinstance(v, list) else str(v)
                pkg.changes.append(["set", s[".name"], k, v])
        self.router.sync_uci()
        return [UBUS_OK]

    def uci_add(self, a):
        pkg = self._pkg(a)
        if pkg is None or not a.get("type"):
            return [UBUS_INVALID_ARGUMENT]
        with pkg.lock:
            name = a.get("name") or pkg.anon_name(a["type"])
            s = {".type": a["type"], ".name": name, ".anonymous": not a.get("name")}
            for k, v in (a.get("values") or {}).items():
                s[k] = v if isinstance(v, list) else str(v)
            pkg.sections.append(s)
            pkg.changes.append(["add", name, a["type"]])
        self.router.sync_uci()
        return [UBUS_OK, {"section": name}]

    def uci_delete(self, a):
        pkg = self._pkg(a)
        if pkg is None:
            return [UBUS_NOT_FOUND]
        with pkg.lock:
            s = pkg.find(a.get("section"))
            if s is None:
                return [UBUS_NOT_FOUND]
            opts = a.get("options") or ([a["option"]] if a.get("option") else None)
            if opts is None:
                pkg.sections.remove(s)
                pkg.changes.append(["remove", s[".name"]])
            else:
                for o in opts:
                    s.pop(o, None)
                    pkg.changes.append(["remove", s[".name"], o])
        self.router.sync_uci()
        return [UBUS_OK]

    def uci_order(self, a):
        pkg = self._pkg(a)
        if pkg is None:
            return [UBUS_NOT_FOUND]
        with pkg.lock:
            order = a.get("sections") or []
            named = [s for n in order for s in pkg.sections if s[".name"] == n]
            rest = [s for s in pkg.sections if s[".name"] not in order]
            pkg.sections = named + rest
            pkg.changes.append(["order"] + order)
        self.router.sync_uci()
        return [UBUS_OK]

    def uci_changes(self, a):
        out = {}
        for name, pkg in self.router.packages.items():
            with pkg.lock:
                if pkg.changes:
                    out[name] = list(pkg.changes)
        if a.get("config"):
            return [UBUS_OK, {"changes": out.get(a["config"], [])}]
        return [UBUS_OK, {"changes": out}]

    # file
    def file_exec(self, a):
        command, params = a.get("command", ""), [str(p) for p in a.get("params") or []]
        if not self.acl.allows_exec(command, params):
            return [UBUS_PERMISSION_DENIED]
        r = self.router.run([command, *params])
        return [UBUS_OK, {"code": r.rc, "stdout": r.out.decode(errors="replace"),
                          "stderr": r.err.decode(errors="replace")}]

    def file_read(self, a):
        path = a.get("path", "")
        if not self.acl.allows(path, "read"):
            return [UBUS_PERMISSION_DENIED]
        sb = self.router.sb
        try:
            if not sb.exists(path):
                return [UBUS_NOT_FOUND]
            return [UBUS_OK, {"data": sb.read(path)}]
        except OSError:
            return [UBUS_NOT_FOUND]


# ---- HTTP ----

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>tovrask - LuCI</title>
<link rel="stylesheet" href="/luci-static/bootstrap/cascade.css">
<script src="/luci-static/resources/cbi.js"></script>
<script src="/luci-static/resources/luci.js"></script>
<script>L = new LuCI(%(env)s);</script>
</head>
<body class="lang_en" data-page="admin-services-tovrask-%(view)s">
<div id="maincontent" class="container">
<div id="view"><div class="spinning">Loading view…</div>
<script>L.require('ui').then(function(ui) { ui.instantiateView('tovrask/%(view)s'); });</script>
</div>
</div>
</body>
</html>
"""

TYPES = {".js": "application/javascript", ".css": "text/css", ".svg": "image/svg+xml",
         ".png": "image/png", ".html": "text/html", ".json": "application/json"}


def page(view):
    path = ["admin", "services", "tovrask", view]
    env = {
        "media": "/luci-static/bootstrap", "resource": "/luci-static/resources",
        "scriptname": "/cgi-bin/luci", "pathinfo": "/" + "/".join(path), "documentroot": "/www",
        "requestpath": path, "dispatchpath": path, "pollinterval": 5, "ubuspath": "/ubus/",
        "sessionid": SESSION, "token": TOKEN,
        "nodespec": {"satisfied": True, "readonly": False, "title": view,
                     "action": {"type": "view", "path": "tovrask/" + view}},
        "apply_rollback": 90, "apply_holdoff": 4, "apply_timeout": 5, "apply_display": 1.5,
        "rollback_token": None,
    }
    return PAGE % {"env": json.dumps(env).replace("/", "\\/"), "view": view}


def make_handler(luci_www, ubus, router):
    roots = [
        ("/luci-static/resources/", [APP_RESOURCES, os.path.join(luci_www, "modules/luci-base/htdocs/luci-static/resources")]),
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
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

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
                    return self.reply(200, page(view), "text/html; charset=utf-8")
            if path == "/test/sources":
                return self.reply(200, json.dumps(router.sources()))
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
            if path in ("/cgi-bin/luci/admin/uci/apply_unchecked", "/cgi-bin/luci/admin/uci/apply_rollback",
                        "/cgi-bin/luci/admin/uci/confirm"):
                for pkg in router.packages.values():
                    with pkg.lock:
                        pkg.changes = []
                return self.reply(200, "{}")
            if path == "/test/run":
                r = router.run(json.loads(data)["argv"])
                return self.reply(200, json.dumps({"rc": r.rc, "out": r.out.decode(errors="replace"),
                                                   "err": r.err.decode(errors="replace")}))
            self.reply(404, "not found", "text/plain")

        def rpc(self, msg):
            if isinstance(msg, list):
                return [self.rpc(m) for m in msg]
            rid = msg.get("id")
            if msg.get("method") == "list":
                return {"jsonrpc": "2.0", "id": rid, "result": {}}
            if msg.get("method") != "call":
                return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}}
            sid, obj, method, args = (msg.get("params") or [None] * 4)[:4]
            if sid != SESSION:
                return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32002, "message": "Access denied"}}
            try:
                result = ubus.call(obj, method, args)
            except Exception as e:  # a fault of the stand-in: show it in the test output
                sys.stderr.write("backend: %s.%s failed: %r\n" % (obj, method, e))
                result = [UBUS_INVALID_ARGUMENT]
            return {"jsonrpc": "2.0", "id": rid, "result": result}

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    opts = ap.parse_args()
    luci_www = os.environ.get("LUCI_WWW")
    if not luci_www:
        sys.exit("backend: LUCI_WWW is not set")
    # A TERM from the test runner closes the sandbox on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(os.path.join(FIXTURES, "router.uci")) as f:
        router = Router(f.read())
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
