#!/usr/bin/env python3
"""A TCP and UDP listener that reports every connection and datagram as one
JSON line (on stdout, or appended to --log FILE): {"proto", "src": [ip, port], "dst": [ip, port], "data"}.

With --transparent it is the receiving end of a tproxy rule: the sockets
carry IP_TRANSPARENT. "dst" of a TCP connection is the accepted socket's own
address and "dst" of a datagram comes from IP_RECVORIGDSTADDR, so both show
the destination the client originally addressed. Without it, a plain server.
Each --port gets a TCP and a UDP socket; a TCP client gets "ack " and its
data back. Writes "ready" once all sockets listen. Runs until killed.
"""
import argparse
import json
import selectors
import socket
import struct
import sys

IP_TRANSPARENT = getattr(socket, "IP_TRANSPARENT", 19)
IP_RECVORIGDSTADDR = getattr(socket, "IP_RECVORIGDSTADDR", 20)
IP_ORIGDSTADDR = IP_RECVORIGDSTADDR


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
    return None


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
    for port in args.port:
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (tcp, udp):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if args.transparent:
                s.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
            s.bind((args.addr, port))
        udp.setsockopt(socket.SOL_IP, IP_RECVORIGDSTADDR, 1)
        tcp.listen(16)
        sel.register(tcp, selectors.EVENT_READ, "tcp")
        sel.register(udp, selectors.EVENT_READ, "udp")
    say("ready")
    while True:
        for key, _ in sel.select():
            if key.data == "tcp":
                conn, peer = key.fileobj.accept()
                conn.settimeout(5)
                try:
                    data = conn.recv(4096)
                    report("tcp", peer, conn.getsockname(), data)
                    conn.sendall(b"ack " + data)
                except OSError:
                    pass
                finally:
                    conn.close()
            else:
                udp = key.fileobj
                data, anc, _, peer = udp.recvmsg(4096, socket.CMSG_SPACE(16))
                dst = orig_dst(anc) or udp.getsockname()
                report("udp", peer, dst, data)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
