#!/usr/bin/env python3
"""A DNS server for the sandbox's resolv.conf, on UDP (and on TCP with
--tcp): answers A queries for the names given with --name NAME=IPV4 after
--delay-ms, says "no such name" for every other name, answers AAAA queries
with no address, or, with --silent, never answers at all.

--hostile NAME=KIND makes the answers for NAME (A and AAAA alike) hostile;
where a KIND answers over TCP it gives 127.0.0.1:
  tc         truncated over UDP (no records, the TC bit set)
  big        40 A records in one 680-byte UDP answer, more than 512 bytes
  many       500 A records: 8 KB over UDP, the same over TCP
  close      truncated over UDP; over TCP the connection is closed unanswered
  garbage    bytes that are no DNS message, then one with the query's ID
             and nothing that parses after it
  wrongid    the right answer under another ID
  cnameloop  the name is a CNAME of itself
  slow       the right answer after 5 s
Without --tcp nothing listens on TCP: a truncated answer's retry over TCP
is refused.

Each query is appended to --log as one JSON line {"name", "type", "via"};
the first line is "ready". Runs until killed."""
import argparse
import json
import os
import socket
import struct
import threading

A, AAAA, CNAME = 1, 28, 5
FLAGS = 0x8180  # a response, recursion desired and available
TC = 0x0200


def parse_query(data):
    """(id, question bytes, name, type) of a standard query."""
    qid, _flags, qdcount = struct.unpack("!HHH", data[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    pos, labels = 12, []
    while data[pos]:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("ascii"))
        pos += 1 + n
    pos += 1
    qtype, _qclass = struct.unpack("!HH", data[pos:pos + 4])
    return qid, data[12:pos + 4], ".".join(labels).lower(), qtype


def message(qid, question, records=(), rcode=0, flags=FLAGS):
    """A response to `question` with resource records (type, data), each
    owned by the question's name (a pointer to it), class IN, TTL 60."""
    out = struct.pack("!HHHHHH", qid, flags | rcode, 1, len(records), 0, 0) + question
    for rtype, rdata in records:
        out += struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(rdata)) + rdata
    return out


def a_records(qtype, addrs):
    return [(A, socket.inet_aton(a)) for a in addrs] if qtype == A else []


def spread(n):
    """127.0.0.1, then n - 1 more loopback addresses."""
    return ["127.0.0.1"] + ["127.0.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(n - 1)]


class Server:
    def __init__(self, args):
        self.names = dict(n.lower().split("=", 1) for n in args.name)
        self.hostile = dict(n.lower().split("=", 1) for n in args.hostile)
        self.delay = args.delay_ms / 1000
        self.silent = args.silent
        self.log = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()

    def note(self, name, qtype, via):
        with self.lock:
            self.log.write(json.dumps({"name": name, "type": qtype, "via": via}) + "\n")

    def udp_replies(self, qid, question, name, qtype):
        """[(seconds to wait, bytes)] for one query over UDP."""
        kind = self.hostile.get(name)
        if kind in ("tc", "close"):
            return [(0, message(qid, question, flags=FLAGS | TC))]
        if kind == "big":
            return [(0, message(qid, question, a_records(qtype, spread(40))))]
        if kind == "many":
            return [(0, message(qid, question, a_records(qtype, spread(500))))]
        if kind == "garbage":
            return [(0, os.urandom(40)), (0, struct.pack("!HH", qid, FLAGS) + os.urandom(30))]
        if kind == "wrongid":
            return [(0, message(qid ^ 0x5555, question, a_records(qtype, ["127.0.0.1"])))]
        if kind == "cnameloop":
            return [(0, message(qid, question, [(CNAME, b"\xc0\x0c")]))]
        if kind == "slow":
            return [(5, message(qid, question, a_records(qtype, ["127.0.0.1"])))]
        return [(self.delay, self.plain(qid, question, name, qtype))]

    def plain(self, qid, question, name, qtype):
        if name not in self.names:
            return message(qid, question, rcode=3)  # no such name
        return message(qid, question, a_records(qtype, [self.names[name]]))

    def tcp_reply(self, qid, question, name, qtype):
        """The answer over TCP, or None to close the connection."""
        kind = self.hostile.get(name)
        if kind == "close":
            return None
        if kind in ("tc", "big", "many"):
            count = {"tc": 1, "big": 40, "many": 500}[kind]
            return message(qid, question, a_records(qtype, spread(count)))
        return self.plain(qid, question, name, qtype)

    def serve_udp(self, sock):
        while True:
            data, peer = sock.recvfrom(4096)
            try:
                qid, question, name, qtype = parse_query(data)
            except (ValueError, IndexError, struct.error, UnicodeDecodeError):
                continue
            self.note(name, qtype, "udp")
            if self.silent:
                continue
            # Each answer waits on its own, so a slow answer delays no other.
            for wait, reply in self.udp_replies(qid, question, name, qtype):
                threading.Timer(wait, sock.sendto, (reply, peer)).start()

    def serve_tcp(self, listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.tcp_conn, args=(conn,), daemon=True).start()

    def tcp_conn(self, conn):
        with conn:
            f = conn.makefile("rb")
            while True:
                head = f.read(2)
                if len(head) < 2:
                    return
                data = f.read(struct.unpack("!H", head)[0])
                try:
                    qid, question, name, qtype = parse_query(data)
                except (ValueError, IndexError, struct.error, UnicodeDecodeError):
                    return
                self.note(name, qtype, "tcp")
                if self.silent:
                    continue
                reply = self.tcp_reply(qid, question, name, qtype)
                if reply is None:
                    return
                conn.sendall(struct.pack("!H", len(reply)) + reply)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--name", action="append", default=[])
    ap.add_argument("--hostile", action="append", default=[])
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    server = Server(args)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    udp.bind(("127.0.0.1", args.port))
    if args.tcp:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        listener.listen(64)
        threading.Thread(target=server.serve_tcp, args=(listener,), daemon=True).start()
    server.log.write('"ready"\n')
    server.serve_udp(udp)


if __name__ == "__main__":
    main()
