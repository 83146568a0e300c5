"""`sub update` end to end against real servers on the sandbox's loopback:
plain HTTP, HTTPS with a throwaway CA in the system trust store, a SOCKS5
proxy of our own at 127.0.0.1:10808, and servers that misbehave."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import SandboxTestCase, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "subserver.py")
PY = sys.executable

ROUTES = "/tmp/routes.json"
HTTP_LOG = "/tmp/http.log"
TLS_LOG = "/tmp/https.log"
BADCA_LOG = "/tmp/badca.log"
SOCKS_LOG = "/tmp/socks.log"
SOCKS_MODE = "/tmp/socks-mode"
# The program under test links libcurl on mbedTLS, as on OpenWrt (the musl
# builds: "mbedtls2" or "mbedtls3", the library's major version), rather
# than Debian's on OpenSSL (empty).
TLS_LIB = os.environ.get("TOVRASK_TLS", "")
# mbedTLS 2.28 (OpenWrt 23.05's) matches no IP address in a certificate;
# 3.6 (OpenWrt 24.10's) does, as OpenSSL does.
IP_NAMES_UNMATCHED = TLS_LIB == "mbedtls2"

LINK_A = "trojan://pa@a.example.com:443#A"
LINK_B = "trojan://pb@b.example.com:443#B"
LINK_C = "vless://00000000-0000-4000-8000-00000000000c@c.example.com:443?security=tls&type=ws&path=%2Fc#C%20node"


def export(*subs):
    """A UCI export with one subscription section per dict of options
    (a list value becomes list lines)."""
    out = ["package xray", ""]
    for s in subs:
        out.append("config subscription")
        for k, v in s.items():
            for item in (v if isinstance(v, list) else [v]):
                out.append("\t%s %s '%s'" % ("list" if isinstance(v, list) else "option", k, item))
        out.append("")
    return "\n".join(out)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(dirpath, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + "-ca.key", "-out", name + "-ca.crt", "-days", "2", "-subj", "/CN=" + name + " test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=dirpath)


def make_server_cert(dirpath, ca, name):
    with open(os.path.join(dirpath, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:sub.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=sub.test", cwd=dirpath)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + "-ca.crt", "-CAkey", ca + "-ca.key",
            "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", "ext.cnf", cwd=dirpath)


class SubTestCase(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.routes = {}
        self.sb.write("/etc/hosts", "127.0.0.1 localhost sub.test\n")

    # ---- servers ----

    def serve(self, argv, log):
        self.sb.spawn([PY, SERVER, *argv, "--log", log])
        wait_for(lambda: self.sb.exists(log) and '"ready"' in self.sb.read(log), log, limit=15)

    def http(self, port=8080, log=HTTP_LOG, tls=None):
        argv = ["http", "--port", str(port), "--routes", ROUTES]
        if tls:
            argv += ["--cert", tls[0], "--key", tls[1]]
        self.serve(argv, log)

    def socks(self, mode="tunnel"):
        self.sb.write(SOCKS_MODE, mode)
        self.serve(["socks", "--port", "10808", "--mode-file", SOCKS_MODE], SOCKS_LOG)

    def route(self, path, **route):
        self.routes[path] = route
        self.sb.write(ROUTES, json.dumps(self.routes))

    def records(self, log):
        return [json.loads(l) for l in self.sb.read(log).splitlines()[1:]]

    def settled_records(self, log, count, seconds=10):
        """The log's records once it holds `count` of them (or the time is up):
        a server may log an exchange a moment after the program has moved on."""
        end = time.monotonic() + seconds
        while len(self.records(log)) < count and time.monotonic() < end:
            time.sleep(0.05)
        return self.records(log)

    def requests(self, log=HTTP_LOG):
        return [r["path"] for r in self.records(log)]

    # ---- the program ----

    def update(self, *args, env=None):
        r = self.sb.run([self.bin, "sub", "update", *args], env=env, timeout=60)
        return r.rc, r.err.decode()

    def cache(self, name):
        return json.loads(self.sb.read("/etc/xray/subs/%s.json" % name))

    def nodes(self, name):
        return [(n["name"], n["stale"], n["stale_count"]) for n in self.cache(name)["nodes"] or []]


class HeadersAndIdentifier(SubTestCase):
    def test_headers_as_received_and_the_stored_identifier(self):
        self.http()
        self.route("/sub", body=LINK_A + "\n")
        self.sb.fake_uci_export(export(
            {"name": "s", "url": "http://127.0.0.1:8080/sub", "hwid": "auto", "device_os": "OpenWrt",
             "ver_os": "23.05", "device_model": "AX3000",
             "header": ["x-custom:  a:b ", "no colon here", "x-empty:"]},
            {"name": "t", "url": "http://127.0.0.1:8080/sub", "ua": "Other/1", "hwid": "AUTO",
             "header": ["user-agent: Replaced/2"]}))
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links)\nsub "t": 1 nodes (links)\n'))

        first, second = [dict(r["headers"]) for r in self.records(HTTP_LOG)]
        hwid = self.sb.read("/etc/xray/state/s.hwid")
        self.assertRegex(hwid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        mode = os.stat(self.sb.host_path("/etc/xray/state/s.hwid")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.assertEqual({k: v for k, v in first.items() if k not in ("Host", "Accept")}, {
            "User-Agent": "Happ/3.13.0", "X-Hwid": hwid, "X-Device-Os": "OpenWrt", "X-Ver-Os": "23.05",
            "X-Device-Model": "AX3000", "X-Custom": "a:b", "X-Empty": ""})
        # The word auto in capitals is sent as it stands; an extra header
        # replaces the configured User-Agent.
        self.assertEqual({k: v for k, v in second.items() if k not in ("Host", "Accept")},
                         {"User-Agent": "Replaced/2", "X-Hwid": "AUTO"})
        self.assertEqual(self.sb.listdir("/etc/xray/state"), ["s.hwid"])

        # The next fetch presents the same identifier; a stored one with a
        # line end is sent without it.
        self.assertEqual(self.update("s"), (0, 'sub "s": 1 nodes (links)\n'))
        self.assertEqual(dict(self.records(HTTP_LOG)[2]["headers"])["X-Hwid"], hwid)
        self.sb.write("/etc/xray/state/s.hwid", "kept-id\n", 0o600)
        self.assertEqual(self.update("s"), (0, 'sub "s": 1 nodes (links)\n'))
        self.assertEqual(dict(self.records(HTTP_LOG)[3]["headers"])["X-Hwid"], "kept-id")

    def test_a_header_that_would_split_the_request_is_refused(self):
        self.http()
        self.route("/sub", body=LINK_A)
        self.sb.fake_uci_export(export({"name": "s", "url": "http://127.0.0.1:8080/sub",
                                        "header": ["bad name: v"]}))
        self.assertEqual(self.update(), (1, 'sub "s": invalid header field name "bad name"\n'
                                            'error: 1 of 1 subscriptions failed\n'))
        self.assertEqual(self.requests(), [])


class CacheLifecycle(SubTestCase):
    def test_five_updates_stale_counts_first_seen_and_usage_record(self):
        self.http()
        self.sb.fake_uci_export(export({"name": "s", "url": "http://127.0.0.1:8080/sub"}))
        usage = "upload=1; download=2; total=10; expire=99"

        self.route("/sub", body="\n".join([LINK_A, LINK_B, LINK_C]), headers={"Subscription-Userinfo": usage})
        self.assertEqual(self.update(), (0, 'sub "s": 3 nodes (links)\n'))
        c = self.cache("s")
        self.assertEqual(self.nodes("s"), [("A", False, 0), ("B", False, 0), ("C node", False, 0)])
        self.assertTrue(all(n["first_seen"] == n["last_seen"] == c["updated"] for n in c["nodes"]))
        info = dict(c["userinfo"])
        self.assertLessEqual(abs(info.pop("fetched_at") - time.time()), 60)
        self.assertEqual(info, {"upload": 1, "download": 2, "total": 10, "expire": 99, "remaining": 7, "raw": usage})
        stored = c["userinfo"]
        # Back-date the first sighting, so that keeping it shows.
        for n in c["nodes"]:
            n["first_seen"] = n["last_seen"] = 1000
        self.sb.write("/etc/xray/subs/s.json", json.dumps(c))

        # A fetch without the header, or with one that names no known key,
        # keeps the previous record.
        self.route("/sub", body="\n".join([LINK_A, LINK_C]))
        self.assertEqual(self.update(), (0, 'sub "s": 2 nodes (links); stale 1\n'))
        self.assertEqual(self.nodes("s"), [("A", False, 0), ("C node", False, 0), ("B", True, 1)])
        self.assertEqual(self.cache("s")["userinfo"], stored)

        self.route("/sub", body=LINK_A, headers={"Subscription-Userinfo": "foo=1"})
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links); stale 2\n'))
        self.assertEqual(self.nodes("s"), [("A", False, 0), ("C node", True, 1), ("B", True, 2)])
        self.assertEqual(self.cache("s")["userinfo"], stored)

        self.route("/sub", body="\n".join([LINK_C, LINK_A]), headers={"Subscription-Userinfo": "upload=5; total=4"})
        self.assertEqual(self.update(), (0, 'sub "s": 2 nodes (links); stale 1\n'))
        c = self.cache("s")
        self.assertEqual(self.nodes("s"), [("C node", False, 0), ("A", False, 0), ("B", True, 3)])
        returned = c["nodes"][0]
        self.assertEqual((returned["first_seen"], returned["last_seen"]), (1000, c["updated"]))
        self.assertEqual(c["nodes"][2]["last_seen"], 1000)
        self.assertEqual({k: c["userinfo"][k] for k in ("upload", "total", "remaining", "raw")},
                         {"upload": 5, "total": 4, "remaining": 0, "raw": "upload=5; total=4"})

        self.route("/sub", body=LINK_A)
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links); stale 1\n'))
        self.assertEqual(self.nodes("s"), [("A", False, 0), ("C node", True, 1)])
        self.assertEqual(self.cache("s")["nodes"][0]["first_seen"], 1000)
        self.assertEqual(self.sb.listdir("/etc/xray/subs"), ["s.json"])

    def test_failed_fetch_leaves_the_cache_byte_for_byte(self):
        self.http()
        self.sb.fake_uci_export(export({"name": "s", "url": "http://127.0.0.1:8080/sub"},
                                       {"name": "off", "url": "http://127.0.0.1:8080/sub", "enabled": "0"}))
        self.route("/sub", body=LINK_A, headers={"Subscription-Userinfo": "total=1"})
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links)\n'))
        before = self.sb.read_bytes("/etc/xray/subs/s.json")

        self.route("/sub", status=500, body="oops")
        failed = (1, 'sub "s": subscription "s": HTTP 500\nerror: 1 of 1 subscriptions failed\n')
        self.assertEqual(self.update(), failed)
        self.assertEqual(self.update("s"), failed)
        self.assertEqual(self.update("off"), (1, 'error: subscription "off" not found or disabled\n'))
        self.assertEqual(self.sb.read_bytes("/etc/xray/subs/s.json"), before)
        self.assertEqual(self.sb.listdir("/etc/xray/subs"), ["s.json"])
        self.assertEqual(self.requests(), ["/sub"] * 3)

    def test_usage_and_no_subscriptions(self):
        for args in ([], ["refresh"]):
            r = self.sb.run([self.bin, "sub", *args])
            self.assertEqual((r.rc, r.out, r.err), (2, b"", b"usage: tovrask sub update|show [NAME]\n"))
        self.sb.fake_uci_export("package xray\n")
        self.assertEqual(self.update(), (0, ""))
        self.assertFalse(self.sb.exists("/etc/xray/subs"))


class HostileServers(SubTestCase):
    def test_hostile_answers(self):
        self.http()
        self.route("/big", big=9 * 1024 * 1024, links=[LINK_A], at=8388608, tail=[LINK_B])
        self.route("/nocontent", status=204)
        self.route("/r/3", status=302, location="/r/2")
        self.route("/r/2", status=301, location="http://sub.test:8080/r/1")
        self.route("/r/1", status=307, location="/ok")
        self.route("/ok", body=LINK_B)
        self.route("/loop", status=302, location="/loop")
        self.route("/file", status=302, location="file:///etc/passwd")
        self.route("/garbage", body="".join(chr(i) for i in range(256)) * 64)
        self.sb.fake_uci_export(export(
            {"name": "big", "url": "http://127.0.0.1:8080/big"},
            {"name": "nocontent", "url": "http://127.0.0.1:8080/nocontent"},
            {"name": "chain", "url": "http://127.0.0.1:8080/r/3"},
            {"name": "loop", "url": "http://127.0.0.1:8080/loop"},
            {"name": "file", "url": "http://127.0.0.1:8080/file", "hwid": "auto"},
            {"name": "garbage", "url": "http://127.0.0.1:8080/garbage"},
            {"name": "../escape", "url": "http://127.0.0.1:8080/ok", "hwid": "auto"},
            {"name": "local", "url": "file:///etc/passwd"}))
        rc, err = self.update()
        self.assertEqual((rc, err.splitlines()), (1, [
            'sub "big": 1 nodes (links)',
            'sub "nocontent": subscription "nocontent": HTTP 204',
            'sub "chain": 1 nodes (links)',
            'sub "loop": stopped after 10 redirects',
            'sub "file": redirect refused: unsupported protocol scheme "file"',
            'sub "garbage": 0 nodes (links)',
            'sub "../escape": the name cannot be used as a file name',
            'sub "local": unsupported protocol scheme "file"',
            'error: 5 of 8 subscriptions failed',
        ]))
        # Only the link before the 8 MiB mark was read.
        self.assertEqual([n["uri"] for n in self.cache("big")["nodes"]], [LINK_A])
        self.assertEqual([n["uri"] for n in self.cache("chain")["nodes"]], [LINK_B])
        self.assertIsNone(self.cache("garbage")["nodes"])
        self.assertEqual(self.sb.listdir("/etc/xray/subs"), ["big.json", "chain.json", "garbage.json"])
        self.assertEqual(self.sb.listdir("/etc/xray/state"), ["file.hwid"])
        self.assertEqual(self.requests(), ["/big", "/nocontent", "/r/3", "/r/2", "/r/1", "/ok"]
                         + ["/loop"] * 11 + ["/file", "/garbage"])
        # The redirect that changed the host carried the headers along.
        self.assertEqual(dict(self.records(HTTP_LOG)[4]["headers"])["Host"], "sub.test:8080")
        self.assertEqual(dict(self.records(HTTP_LOG)[4]["headers"])["User-Agent"], "Happ/3.13.0")

    def test_silent_server_ends_at_the_time_out(self):
        self.http()
        self.route("/hang", hang=True)
        self.sb.fake_uci_export(export({"name": "s", "url": "http://127.0.0.1:8080/hang"}))
        start = time.monotonic()
        rc, err = self.update("s", env={"TOVRASK_TEST_TIMEOUT": "2"})
        took = time.monotonic() - start
        self.assertEqual(rc, 1)
        self.assertEqual(err, 'sub "s": request to 127.0.0.1:8080: timed out after 2 s\n'
                              'error: 1 of 1 subscriptions failed\n')
        # The whole request, started with the program, ends at the 2 s limit.
        self.assertTrue(1.5 < took < 10, took)
        self.assertFalse(self.sb.exists("/etc/xray/subs"))


class NameResolution(SubTestCase):
    def dns(self, *args):
        self.sb.spawn([PY, os.path.join(HERE, "dnsserver.py"), *args, "--log", "/tmp/dns.log"])
        wait_for(lambda: self.sb.exists("/tmp/dns.log") and "ready" in self.sb.read("/tmp/dns.log"),
                 "the name server")

    def test_silent_name_server_ends_at_the_time_out(self):
        # /etc/resolv.conf names a UDP port that never answers: the lookup
        # is bounded by the fetch's own time-out, whatever libcurl does.
        self.sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        self.dns("--silent")
        self.sb.fake_uci_export(export({"name": "s", "url": "http://silent.test:8080/sub"}))
        start = time.monotonic()
        rc, err = self.update("s", env={"TOVRASK_TEST_TIMEOUT": "2"})
        took = time.monotonic() - start
        self.assertEqual((rc, err), (1, 'sub "s": resolve silent.test: timed out\n'
                                        'error: 1 of 1 subscriptions failed\n'))
        self.assertTrue(1.5 < took < 10, took)

    def test_every_hop_is_resolved_within_the_fetch(self):
        self.http()
        self.sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        self.dns("--name", "first.test=127.0.0.1", "--name", "second.test=127.0.0.1")
        self.route("/r", status=302, location="http://second.test:8080/sub")
        self.route("/sub", body=LINK_A)
        self.route("/lost", status=302, location="http://missing.test:8080/sub")
        self.sb.fake_uci_export(export({"name": "s", "url": "http://first.test:8080/r"},
                                       {"name": "m", "url": "http://first.test:8080/lost"}))
        self.assertEqual(self.update(), (1, 'sub "s": 1 nodes (links)\n'
                                            'sub "m": resolve missing.test: domain name not found\n'
                                            'error: 1 of 2 subscriptions failed\n'))
        self.assertEqual([dict(r["headers"])["Host"] for r in self.records(HTTP_LOG)],
                         ["first.test:8080", "second.test:8080", "first.test:8080"])


class TLS(SubTestCase):
    def setUp(self):
        super().setUp()
        self.certs = tempfile.mkdtemp(prefix="tovrask-certs-")
        self.addCleanup(shutil.rmtree, self.certs, True)
        make_ca(self.certs, "good")
        make_ca(self.certs, "unknown")
        make_server_cert(self.certs, "good", "good-server")
        make_server_cert(self.certs, "unknown", "bad-server")
        for name in ("good-server.crt", "good-server.key", "bad-server.crt", "bad-server.key"):
            with open(os.path.join(self.certs, name), "rb") as f:
                self.sb.write("/tmp/certs/" + name, f.read())
        # The system trust store of the sandbox holds our CA only.
        with open(os.path.join(self.certs, "good-ca.crt"), "rb") as f:
            self.sb.write("/etc/ssl/certs/ca-certificates.crt", f.read())

    def test_https_verified_against_the_system_store(self):
        self.http(8443, TLS_LOG, ("/tmp/certs/good-server.crt", "/tmp/certs/good-server.key"))
        self.http(8444, BADCA_LOG, ("/tmp/certs/bad-server.crt", "/tmp/certs/bad-server.key"))
        self.route("/sub", body=LINK_A)
        self.sb.fake_uci_export(export({"name": "good", "url": "https://sub.test:8443/sub"},
                                       {"name": "byip", "url": "https://127.0.0.1:8443/sub"},
                                       {"name": "unknown", "url": "https://sub.test:8444/sub"}))
        rc, err = self.update()
        lines = err.splitlines()
        self.assertEqual((rc, lines[0]), (1, 'sub "good": 1 nodes (links)'))
        # Our words (step, host, reason), then the TLS library's, if any.
        if IP_NAMES_UNMATCHED:
            # An https URL by address is refused.
            self.assertRegex(lines[1], r'^sub "byip": TLS handshake with 127.0.0.1:8443: '
                                       r'certificate not trusted for "127.0.0.1"( \(.+\))?$')
        else:
            self.assertEqual(lines[1], 'sub "byip": 1 nodes (links)')
        self.assertRegex(lines[2], r'^sub "unknown": TLS handshake with sub.test:8444: '
                                   r'certificate not trusted for "sub.test"( \(.+\))?$')
        self.assertEqual(lines[3:], ["error: %d of 3 subscriptions failed" % (2 if IP_NAMES_UNMATCHED else 1)])
        self.assertEqual(self.requests(TLS_LOG), ["/sub"] if IP_NAMES_UNMATCHED else ["/sub", "/sub"])
        self.assertEqual(self.requests(BADCA_LOG), [])
        self.assertEqual(self.sb.listdir("/etc/xray/subs"), ["good.json"] if IP_NAMES_UNMATCHED else ["byip.json", "good.json"])

    def test_https_through_the_socks5_tunnel(self):
        self.http(8443, TLS_LOG, ("/tmp/certs/good-server.crt", "/tmp/certs/good-server.key"))
        self.http(8444, BADCA_LOG, ("/tmp/certs/bad-server.crt", "/tmp/certs/bad-server.key"))
        self.socks()
        self.route("/sub", body=LINK_A)
        # The proxy resolves: the name given to it needs no entry here.
        self.sb.write("/etc/hosts", "127.0.0.1 localhost\n")
        self.sb.fake_uci_export(export({"name": "s", "url": "https://sub.test:8443/sub", "fetch_via": "Proxy"},
                                       {"name": "u", "url": "https://sub.test:8444/sub", "fetch_via": "proxy"}))
        rc, err = self.update()
        lines = err.splitlines()
        self.assertEqual((rc, lines[0]), (1, 'sub "s": 1 nodes (links)'))
        self.assertRegex(lines[1], r'^sub "u": TLS handshake with sub.test:8444: '
                                   r'certificate not trusted for "sub.test"( \(.+\))?$')
        self.assertEqual(lines[2:], ["error: 1 of 2 subscriptions failed"])
        self.assertEqual([(r["host"], r["port"]) for r in self.settled_records(SOCKS_LOG, 2)],
                         [("sub.test", 8443), ("sub.test", 8444)])
        self.assertEqual(dict(self.records(TLS_LOG)[0]["headers"])["Host"], "sub.test:8443")


class Socks5(SubTestCase):
    def test_plain_http_through_the_tunnel_with_redirect(self):
        self.http()
        self.socks()
        self.route("/r", status=302, location="http://other.test:8080/sub")
        self.route("/sub", body=LINK_A + "\n" + LINK_B)
        self.sb.fake_uci_export(export({"name": "s", "url": "http://sub.test:8080/r", "fetch_via": "proxy"}))
        self.assertEqual(self.update(), (0, 'sub "s": 2 nodes (links)\n'))
        socks = self.records(SOCKS_LOG)
        self.assertEqual([(r["greeting"], r["request"][:8], r["host"], r["port"]) for r in socks],
                         [("050100", "05010003", "sub.test", 8080), ("050100", "05010003", "other.test", 8080)])
        self.assertEqual([dict(r["headers"])["Host"] for r in self.records(HTTP_LOG)],
                         ["sub.test:8080", "other.test:8080"])

    def test_proxy_error_replies(self):
        self.http()
        self.socks()
        self.route("/sub", body=LINK_A)
        self.sb.fake_uci_export(export(
            {"name": "s", "url": "http://sub.test:8080/sub", "fetch_via": "proxy"},
            {"name": "long", "url": "http://%s:8080/sub" % ("h" * 256), "fetch_via": "proxy"}))
        cases = [
            ("authfail", "socks5: no acceptable auth method (0xff)"),
            ("reject", "socks5: connect rejected (0x05)"),
            ("atyp", "socks5: bad reply atyp 0x02"),
            ("close", "socks5: proxy closed the connection"),
        ]
        for mode, message in cases:
            with self.subTest(mode=mode):
                self.sb.write(SOCKS_MODE, mode)
                self.assertEqual(self.update("s"), (1, 'sub "s": %s\nerror: 1 of 1 subscriptions failed\n'
                                                    % message))
        self.sb.write(SOCKS_MODE, "tunnel")
        self.assertEqual(self.update("long"), (1, 'sub "long": socks5: host too long\n'
                                                  'error: 1 of 1 subscriptions failed\n'))
        # The long host got the greeting and nothing after it.
        self.assertEqual({k: v for k, v in self.records(SOCKS_LOG)[-1].items() if k != "error"},
                         {"mode": "tunnel", "greeting": "050100"})
        self.assertEqual(self.requests(), [])
        self.assertFalse(self.sb.exists("/etc/xray/subs"))

    def test_no_proxy_listening(self):
        self.http()
        self.route("/sub", body=LINK_A)
        self.sb.fake_uci_export(export({"name": "s", "url": "http://127.0.0.1:8080/sub", "fetch_via": "PROXY"},
                                       {"name": "d", "url": "http://127.0.0.1:8080/sub", "fetch_via": "socks"}))
        self.assertEqual(self.update(), (1, 'sub "s": dial 127.0.0.1:10808: connect: connection refused\n'
                                            'sub "d": 1 nodes (links)\nerror: 1 of 2 subscriptions failed\n'))


if __name__ == "__main__":
    unittest.main()
