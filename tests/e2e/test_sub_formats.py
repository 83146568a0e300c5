"""`sub update` and `sub show` end to end with the body formats providers
serve (Clash profiles, sing-box, SIP008, core JSON, web pages), and with
hostile and large bodies, from a real HTTP server on the sandbox's
loopback."""

import base64
import json
import unittest

from test_sub import HTTP_LOG, SubTestCase, export

TROJAN = "trojan://p@t.example:443#T"

CLASH = """mixed-port: 7890
proxies:
  - {name: "JP 01", type: vless, server: jp1.example.net, port: 443, uuid: 6f2c1b1e-2f5a-4c7d-9a53-1c2d3e4f5a6b, network: tcp, tls: true, flow: xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome, reality-opts: {public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw, short-id: 6ba85179}}
  - {name: "US 02", type: trojan, server: 203.0.113.7, port: 8443, password: tr-secret, sni: cdn.example.org, network: ws, ws-opts: {path: /tr, headers: {Host: cdn.example.org}}}
  - {name: "old h2", type: vmess, server: 192.0.2.9, port: 443, uuid: 11111111-2222-4333-8444-555555555555, alterId: 0, cipher: auto, tls: true, network: h2, h2-opts: {host: [h2.example.net], path: /h2}}
  - {name: "obfs ss", type: ss, server: 192.0.2.10, port: 8389, cipher: aes-256-gcm, password: p, plugin: obfs, plugin-opts: {mode: http, host: example.com}}
  - {name: "tuic", type: tuic, server: 192.0.2.11, port: 443, uuid: 22222222-3333-4444-8555-666666666666, password: t}
  - {name: "tuic 2", type: tuic, server: 192.0.2.12, port: 443}
proxy-groups:
  - {name: PROXY, type: select, proxies: ["JP 01"]}
rules:
  - MATCH,PROXY
"""

SING_BOX = json.dumps({"outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["de-1"]},
    {"type": "vless", "tag": "de-1", "server": "de.example.net", "server_port": 443,
     "uuid": "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "tls": {"enabled": True, "server_name": "www.example.com"}},
    {"type": "trojan", "tag": "via", "server": "x.example.net", "server_port": 443, "password": "p",
     "detour": "de-1"},
    {"type": "direct", "tag": "direct"}]})

SIP008 = json.dumps({"version": 1, "servers": [
    {"id": "1", "remarks": "Tokyo", "server": "198.51.100.40", "server_port": 8388, "password": "p1",
     "method": "chacha20-ietf-poly1305"}], "bytes_used": 100, "bytes_remaining": 900})


class Formats(SubTestCase):
    def test_each_format_its_line_cache_and_show(self):
        self.http()
        self.route("/clash", body=CLASH)
        self.route("/sing-box", body=base64.b64encode(SING_BOX.encode()).decode())
        self.route("/sip008", body=SIP008)
        self.route("/html", body="<!doctype html>\n<html><body><form>Log in</form></body></html>\n")
        self.route("/providers", body="proxy-providers:\n  a: {type: http, url: 'http://p.example/a'}\n")
        self.sb.fake_uci_export(export(
            {"name": "c", "url": "http://u:secret@127.0.0.1:8080/clash?token=abc&flag=1&UUID=x#frag"},
            {"name": "b", "url": "http://127.0.0.1:8080/sing-box", "fetch_via": "direct"},
            {"name": "s", "url": "http://127.0.0.1:8080/sip008"},
            {"name": "h", "url": "http://127.0.0.1:8080/html"},
            {"name": "p", "url": "http://127.0.0.1:8080/providers"},
            {"name": "off", "url": "http://127.0.0.1:8080/clash", "enabled": "0"}))
        self.assertEqual(self.update(), (0,
            'sub "c": 2 nodes (clash); skipped 4: ss plugin obfs 1, transport h2 removed 1, '
            'unsupported type tuic 2\n'
            'sub "b": 1 nodes (sing-box); skipped 1: chain in body 1\n'
            'sub "s": 1 nodes (sip008)\n'
            'sub "h": 0 nodes (html: a web page, not a subscription; a login or captcha page?)\n'
            'sub "p": 0 nodes (clash: a profile without inline proxies; its proxy-providers are not fetched)\n'))

        c = self.cache("c")
        self.assertEqual([n["name"] for n in c["nodes"]], ["JP 01", "US 02"])
        self.assertEqual(list(c), ["name", "updated", "nodes", "format", "skipped"])
        self.assertEqual((c["format"], c["skipped"]),
                         ("clash", {"ss plugin obfs": 1, "transport h2 removed": 1, "unsupported type tuic": 2}))
        self.assertEqual((self.cache("b")["format"], self.cache("b")["ignored"]), ("sing-box", 2))
        # SIP008's figures stand for the usage header it came without.
        usage = dict(self.cache("s")["userinfo"])
        usage.pop("fetched_at")
        self.assertEqual(usage, {"upload": 0, "download": 100, "total": 1000, "expire": 0, "remaining": 900})

        r = self.sb.run([self.bin, "sub", "show"], timeout=30)
        self.assertEqual(r.rc, 0, r.err)
        shown = json.loads(r.out)
        self.assertEqual([s["name"] for s in shown], ["c", "b", "s", "h", "p", "off"])
        self.assertEqual(list(shown[0]), ["name", "enabled", "url", "fetch_via", "updated", "format", "nodes",
                                          "stale", "skipped", "ignored", "usage", "last_error",
                                          "last_error_at"])
        first = shown[0]
        self.assertEqual(first["url"], "http://xxxxx@127.0.0.1:8080/clash?token=xxxxx&flag=1&UUID=xxxxx#frag")
        self.assertEqual((first["format"], first["nodes"], first["stale"], first["skipped"], first["ignored"],
                          first["usage"], first["last_error"]),
                         ("clash", 2, 0, c["skipped"], 0, None, None))
        self.assertEqual(first["updated"], c["updated"])
        self.assertEqual((shown[5]["enabled"], shown[5]["format"], shown[5]["nodes"], shown[5]["updated"]),
                         (False, None, 0, 0))
        r = self.sb.run([self.bin, "sub", "show", "s"], timeout=30)
        self.assertEqual([s["usage"]["download"] for s in json.loads(r.out)], [100])
        r = self.sb.run([self.bin, "sub", "show", "nope"], timeout=30)
        self.assertEqual((r.rc, r.err), (1, b'error: subscription "nope" not found\n'))

    def test_unreadable_body_keeps_the_cache_and_is_recorded(self):
        self.http()
        self.sb.fake_uci_export(export({"name": "y", "url": "http://127.0.0.1:8080/y"}))
        self.route("/y", body=CLASH)
        self.assertEqual(self.update()[0], 0)
        before = self.sb.read_bytes("/etc/xray/subs/y.json")

        self.route("/y", body="proxies:\n  - {name: a, type: ss\n")
        err = ('sub "y": subscription "y": unreadable body: yaml: did not find expected \',\' or \'}\' '
               'at line 3 (while parsing a flow mapping at line 2)\n')
        self.assertEqual(self.update(), (1, err + 'error: 1 of 1 subscriptions failed\n'))
        self.assertEqual(self.sb.read_bytes("/etc/xray/subs/y.json"), before)
        record = json.loads(self.sb.read("/var/run/xray/sub-errors/y"))
        self.assertEqual(record["message"], err[len('sub "y": '):-1])
        shown = json.loads(self.sb.run([self.bin, "sub", "show", "y"], timeout=30).out)[0]
        self.assertEqual((shown["last_error"], shown["last_error_at"], shown["nodes"]),
                         (record["message"], record["time"], 2))

        # A fetch that fails is recorded the same way; a success clears it.
        self.route("/y", status=503)
        self.assertEqual(self.update(), (1, 'sub "y": subscription "y": HTTP 503\nerror: 1 of 1 subscriptions failed\n'))
        self.assertEqual(json.loads(self.sb.read("/var/run/xray/sub-errors/y"))["message"],
                         'subscription "y": HTTP 503')
        self.route("/y", body=TROJAN)
        self.assertEqual(self.update(), (0, 'sub "y": 1 nodes (links); stale 2\n'))
        self.assertFalse(self.sb.exists("/var/run/xray/sub-errors/y"))
        self.assertIsNone(json.loads(self.sb.run([self.bin, "sub", "show"], timeout=30).out)[0]["last_error"])

        # A cache that is there but cannot be read is said so.
        self.sb.write("/etc/xray/subs/y.json", "{not json")
        shown = json.loads(self.sb.run([self.bin, "sub", "show"], timeout=30).out)[0]
        self.assertEqual((shown["cache_error"], shown["nodes"]), ("unreadable: not a cache file", 0))


def clash_profile(proxies, rules=0):
    lines = ["proxies:"] + ["  - " + p for p in proxies] + ["rules:"]
    lines += ["  - DOMAIN-SUFFIX,r%d.example,DIRECT" % i for i in range(rules)]
    return "\n".join(lines) + "\n"


class HostileBodies(SubTestCase):
    """Each body ends within the fetch's bounds with nodes or a clear reason,
    and never with a half-written cache."""

    def test_large_and_hostile_bodies(self):
        self.http()
        many = ["{name: n%d, type: trojan, server: s%d.example, port: 443, password: pw%d, sni: sni.example, "
                "network: ws, ws-opts: {path: /path/%d, headers: {Host: cdn.example}}}" % (i, i, i, i)
                for i in range(20000)]
        big = clash_profile(many, 20000)
        pad = 8 * 1024 * 1024 - len(big) - 1
        self.assertGreater(pad, 0)
        bodies = {
            "big": big + "#" * pad + "\n",
            "nested": "proxies:\n  - " + "[" * 100000 + "]" * 100000 + "\n",
            "bomb": "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
                    + "".join("%s: &%s [%s]\n" % (chr(98 + i), chr(98 + i), ", ".join(["*" + chr(97 + i)] * 10))
                              for i in range(9))
                    + clash_profile(["*j", "{name: ok, type: trojan, server: h.example, port: 443, password: p}"]),
            "garbage": clash_profile(["abcde"] * 100000),
            "deepjson": "[" * 100000 + "]" * 100000,
            "binary": "proxies:\n  - {name: \"a\x01\x02\", type: trojan}\n",
            "long": clash_profile(["{name: %s, type: trojan, server: h.example, port: 443, password: %s}"
                                   % ("n" * (1 << 20), "p" * (1 << 20))]),
        }
        subs = []
        for name, body in bodies.items():
            path = "/tmp/body-" + name
            self.sb.write(path, body)
            self.route("/" + name, body_file=path)
            subs.append({"name": name, "url": "http://127.0.0.1:8080/" + name})
        self.sb.fake_uci_export(export(*subs))
        rc, err = self.update()
        self.assertEqual((rc, err.splitlines()), (1, [
            'sub "big": 20000 nodes (clash)',
            'sub "nested": subscription "nested": unreadable body: yaml: nested deeper than 32 levels',
            'sub "bomb": 1 nodes (clash); skipped 1: yaml alias 1',
            'sub "garbage": 0 nodes (clash); skipped 100000: unparsable link 100000',
            'sub "deepjson": subscription "deepjson": unreadable body: JSON: nested deeper than 64 levels',
            'sub "binary": subscription "binary": unreadable body: yaml: control characters are not allowed '
            'at byte 22',
            'sub "long": 1 nodes (clash)',
            'error: 3 of 7 subscriptions failed',
        ]))
        self.assertEqual(len(self.cache("big")["nodes"]), 20000)
        self.assertEqual(len(self.cache("long")["nodes"][0]["name"]), 1 << 20)
        self.assertEqual(sorted(self.sb.listdir("/etc/xray/subs")), ["big.json", "bomb.json", "garbage.json",
                                                                     "long.json"])
        self.assertEqual(sorted(self.sb.listdir("/var/run/xray/sub-errors")), ["binary", "deepjson", "nested"])


if __name__ == "__main__":
    unittest.main()
