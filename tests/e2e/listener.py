#!/usr/bin/env python3
"""A TCP and UDP listener that reports every connection and datagram as one
JSON line (on stdout, or appended to --log FILE): {"proto", "src": [ip, port], "dst": [ip, port], "data"}.

With --transparent it is the receiving end of a tproxy rule: the sockets
carry IP_TRANSPARENT. "dst" of a TCP connection is the accepted socket's own
address and "dst" of a datagram comes from IP_RECVORIGDSTADDR, so both show
the destination the client originally addressed. Without it, a plain server.
Each --port gets a TCP and a UDP socket (IPv6 only when --addr is an IPv6
address); a TCP client gets "ack " and its data back for every piece it
sends, until it closes. Writes "ready" once all sockets listen. Runs until
killed.
"""
import argparse
import json
import selectors
import socket
import struct
import sys
import threading

IP_TRANSPARENT = getattr(socket, "IP_TRANSPARENT", 19)
IP_RECVORIGDSTADDR = getattr(socket, "IP_RECVORIGDSTADDR", 20)
IP_ORIGDSTADDR = IP_RECVORIGDSTADDR
IPV6_TRANSPARENT = getattr(socket, "IPV6_TRANSPARENT", 75)
IPV6_RECVORIGDSTADDR = getattr(socket, "IPV6_RECVORIGDSTADDR", 74)


OUT = sys.stdout


def say(line):
    OUT.write(line + "\n")
    OUT.flush()


def report(proto, src, dst, data):
    say(json.dumps({"proto": proto, "src": [src[0], src[1]], "dst": [dst[0], dst[1]],
                    "data": data.decode("utf-8", "replace")}))


def orig_dst(ancdata):
    for level, kind, blob in ancdata:
        if level == socket.SOL_IP and kind == IP_ORIGDSTADDR:
            port, = struct.unpack("!H", blob[2:4])
            return socket.inet_ntoa(blob[4:8]), port
        if level == socket.IPPROTO_IPV6 and kind == IPV6_RECVORIGDSTADDR:
            port, = struct.unpack("!H", blob[2:4])
            return socket.inet_ntop(socket.AF_INET6, blob[8:24]), port
    return None


LOCK = threading.Lock()


def serve(conn, peer):
    conn.settimeout(30)
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                break
            with LOCK:
                report("tcp", peer, conn.getsockname(), data)
            conn.sendall(b"ack " + data)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="0.0.0.0")
    ap.add_argument("--port", type=int, action="append", required=True)
    ap.add_argument("--transparent", action="store_true")
    ap.add_argument("--log")
    args = ap.parse_args()
    global OUT
    if args.log:
        OUT = open(args.log, "a")

    sel = selectors.DefaultSelector()
    v6 = ":" in args.addr
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    for port in args.port:
        tcp = socket.socket(fam, socket.SOCK_STREAM)
        udp = socket.socket(fam, socket.SOCK_DGRAM)
        for s in (tcp, udp):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if v6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            if args.transparent:
                if v6:
                    s.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
                else:
                    s.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
            s.bind((args.addr, port))
        if v6:
            udp.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVORIGDSTADDR, 1)
        else:
            udp.setsockopt(socket.SOL_IP, IP_RECVORIGDSTADDR, 1)
        tcp.listen(16)
        sel.register(tcp, selectors.EVENT_READ, "tcp")
        sel.register(udp, selectors.EVENT_READ, "udp")
    say("ready")
    while True:
        for key, _ in sel.select():
            if key.data == "tcp":
                conn, peer = key.fileobj.accept()
                threading.Thread(target=serve, args=(conn, peer), daemon=True).start()
            else:
                udp = key.fileobj
                data, anc, _, peer = udp.recvmsg(4096, socket.CMSG_SPACE(64))
                dst = orig_dst(anc) or udp.getsockname()
                with LOCK:
                    report("udp", peer, dst, data)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
