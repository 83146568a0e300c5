#!/usr/bin/env python3
"""Data for bench/sub: subscription bodies as providers serve them.

  old.b64       40,000 links: the ones of the cache before the measured update
  new.b64       40,000 links: half of old (same servers, new names and order),
                half new; just under the 8 MiB body limit
  new.yaml      the servers of new.b64 as a Clash profile, with rules up to
                just under 8 MiB
  new.json      the same servers as a sing-box body, padded with a rule set
                to just under 8 MiB

Usage: gen.py DIR [N]
"""
import base64
import json
import os
import sys
import zlib


def link(i, gen):
    """A share link of one of four kinds for server i; `gen` changes only the
    display name, which is not part of a node's identity."""
    host = "s%05d.example.net" % i
    name = "%s%%20%s%%20%05d" % (("DE", "NL", "US", "JP")[i % 4], "gen%d" % gen, i)
    kind = (0, 0, 0, 1, 1, 1, 2, 3)[i % 8]
    if kind == 0:
        uid = "%08x-0000-4000-8000-%012x" % (i, i)
        return ("vless://%s@%s:443?type=ws&security=tls&sni=%s&path=%%2Fws%%2F%d&fp=chrome#%s" % (uid, host, host, i, name))
    if kind == 1:
        return ("trojan://pass-%06d-secret@%s:443?security=tls&sni=%s&type=grpc&serviceName=svc%d"
                "&alpn=h2#%s" % (i, host, host, i, name))
    if kind == 2:
        user = base64.urlsafe_b64encode(b"chacha20-ietf-poly1305:pw-%06d-xxxxxxxxxxxxxxxx" % i).decode().rstrip("=")
        return "ss://%s@%s:8388#%s" % (user, host, name)
    vm = {"v": "2", "ps": name, "add": host, "port": "443", "id": "%08x-1111-4000-8000-%012x" % (i, i),
          "net": "ws", "path": "/v%d" % i, "tls": "tls"}
    return "vmess://" + base64.b64encode(json.dumps(vm, separators=(",", ":")).encode()).decode()


def server(i, gen):
    """The node of link(i, gen) as its fields: kind, name, host, secret."""
    name = "%s %s %05d" % (("DE", "NL", "US", "JP")[i % 4], "gen%d" % gen, i)
    kind = (0, 0, 0, 1, 1, 1, 2, 3)[i % 8]
    host = "s%05d.example.net" % i
    secret = ["%08x-0000-4000-8000-%012x" % (i, i), "pass-%06d-secret" % i,
              "pw-%06d-xxxxxxxxxxxxxxxx" % i, "%08x-1111-4000-8000-%012x" % (i, i)][kind]
    return kind, name, host, secret


def clash_entry(i, gen):
    kind, name, host, secret = server(i, gen)
    if kind == 0:
        return ('{name: "%s", type: vless, server: %s, port: 443, uuid: %s, tls: true, servername: %s, '
                'client-fingerprint: chrome, network: ws, ws-opts: {path: /ws/%d}}' % (name, host, secret, host, i))
    if kind == 1:
        return ('{name: "%s", type: trojan, server: %s, port: 443, password: %s, sni: %s, alpn: [h2], '
                'network: grpc, grpc-opts: {grpc-service-name: svc%d}}' % (name, host, secret, host, i))
    if kind == 2:
        return ('{name: "%s", type: ss, server: %s, port: 8388, cipher: chacha20-ietf-poly1305, password: %s}'
                % (name, host, secret))
    return ('{name: "%s", type: vmess, server: %s, port: 443, uuid: %s, alterId: 0, cipher: auto, tls: true, '
            'network: ws, ws-opts: {path: /v%d}}' % (name, host, secret, i))


def sing_box_entry(i, gen):
    kind, name, host, secret = server(i, gen)
    tls = {"enabled": True, "server_name": host}
    if kind == 0:
        return {"type": "vless", "tag": name, "server": host, "server_port": 443, "uuid": secret,
                "tls": dict(tls, utls={"enabled": True, "fingerprint": "chrome"}),
                "transport": {"type": "ws", "path": "/ws/%d" % i}}
    if kind == 1:
        return {"type": "trojan", "tag": name, "server": host, "server_port": 443, "password": secret,
                "tls": dict(tls, alpn=["h2"]), "transport": {"type": "grpc", "service_name": "svc%d" % i}}
    if kind == 2:
        return {"type": "shadowsocks", "tag": name, "server": host, "server_port": 8388,
                "method": "chacha20-ietf-poly1305", "password": secret}
    return {"type": "vmess", "tag": name, "server": host, "server_port": 443, "uuid": secret, "security": "auto",
            "tls": {"enabled": True}, "transport": {"type": "ws", "path": "/v%d" % i}}


def clash_body(ids, limit):
    head = "mixed-port: 7890\nproxies:\n" + "".join("  - %s\n" % clash_entry(i, 2) for i in ids)
    out = [head, "proxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\nrules:\n"]
    size = sum(len(p) for p in out)
    k = 0
    while True:
        rule = "  - DOMAIN-SUFFIX,r%06d.example.com,PROXY\n" % k
        if size + len(rule) + len("  - MATCH,PROXY\n") > limit:
            break
        out.append(rule)
        size += len(rule)
        k += 1
    out.append("  - MATCH,PROXY\n")
    return "".join(out).encode()


def sing_box_body(ids, limit):
    """As many of the servers as fit (written compactly, as panels do), then
    a rule's domain list that the reader skips up to the limit."""
    dump = lambda d: json.dumps(d, separators=(",", ":")).encode()
    entries = [dump(sing_box_entry(i, 2)) for i in ids]
    head, tail = b'{"outbounds":[', b',{"type":"direct","tag":"direct"}],"route":{"rules":[{"domain_suffix":['
    size = len(head) + len(tail) + len(b"]}]}}")
    kept = []
    for e in entries:
        if size + len(e) + 1 > limit:
            break
        kept.append(e)
        size += len(e) + 1
    pad = []
    k = 0
    while size + 22 <= limit:
        pad.append(b'"d%07d.example.com"' % k)
        size += 22
        k += 1
    return head + b",".join(kept) + tail + b",".join(pad) + b"]}]}}"


def body(links):
    return base64.b64encode(("\n".join(links) + "\n").encode())


def main():
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 40000
    os.makedirs(out, exist_ok=True)
    half = n // 2
    old = [link(i, 1) for i in range(n)]
    # The second half of the old servers is gone; the same number of new
    # servers comes in, and the kept half changes its names and order.
    new = [link(i, 2) for i in range(n, n + half)] + [link(i, 2) for i in reversed(range(half))]
    # A fixed shuffle (str hashes vary between runs).
    new.sort(key=lambda l: zlib.crc32(l.encode()) % 7)
    ids = list(range(n, n + half)) + list(reversed(range(half)))
    ids.sort(key=lambda i: zlib.crc32(link(i, 2).encode()) % 7)
    limit = 8388608 - 1024
    for name, links in (("old.b64", old), ("new.b64", new), ("new.yaml", ids), ("new.json", ids)):
        data = (clash_body(links, limit) if name == "new.yaml" else
                sing_box_body(links, limit) if name == "new.json" else body(links))
        if len(data) > 8388608:
            sys.exit("%s: %d bytes, over the 8 MiB body limit" % (name, len(data)))
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        nodes = data.count(b'"tag"') - 1 if name == "new.json" else len(links)
        print("%s: %d nodes, %d bytes" % (name, nodes, len(data)))


if __name__ == "__main__":
    main()
