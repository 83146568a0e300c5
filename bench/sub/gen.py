#!/usr/bin/env python3
"""Data for bench/sub: two subscription bodies of share links, base64 as
providers serve them.

  old.b64   40,000 links: the ones of the cache before the measured update
  new.b64   40,000 links: half of old (same servers, new names and order),
            half new; just under the 8 MiB body limit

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
    for name, links in (("old.b64", old), ("new.b64", new)):
        data = body(links)
        if len(data) > 8388608:
            sys.exit("%s: %d bytes, over the 8 MiB body limit" % (name, len(data)))
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print("%s: %d links, %d bytes" % (name, len(links), len(data)))


if __name__ == "__main__":
    main()
