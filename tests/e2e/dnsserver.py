#!/usr/bin/env python3
"""A DNS server on UDP for the sandbox's resolv.conf: answers A queries for
the names given with --name NAME=IPV4 after --delay-ms, says "no such name"
for every other name, answers AAAA queries with no address, or, with
--silent, never answers at all. Each query is appended to --log as one JSON
line {"name", "type"}; the first line is "ready". Runs until killed."""
import argparse
import json
import socket
import struct
import threading

A, AAAA = 1, 28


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


def answer(qid, question, addr, rcode):
    flags = 0x8180 | rcode  # a response, recursion desired and available
    out = struct.pack("!HHHHHH", qid, flags, 1, 1 if addr else 0, 0, 0) + question
    if addr:
        # The name by a pointer to the question, class IN, TTL 60.
        out += struct.pack("!HHHIH", 0xC00C, A, 1, 60, 4) + socket.inet_aton(addr)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--name", action="append", default=[])
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    names = dict(n.lower().split("=", 1) for n in args.name)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    log = open(args.log, "a", buffering=1)
    log.write('"ready"\n')
    lock = threading.Lock()
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            qid, question, name, qtype = parse_query(data)
        except (ValueError, IndexError, struct.error, UnicodeDecodeError):
            continue
        with lock:
            log.write(json.dumps({"name": name, "type": qtype}) + "\n")
        if args.silent:
            continue
        if name not in names:
            reply = answer(qid, question, None, 3)  # no such name
        else:
            reply = answer(qid, question, names[name] if qtype == A else None, 0)
        # Each answer waits on its own, so a slow answer delays no other.
        threading.Timer(args.delay_ms / 1000, sock.sendto, (reply, peer)).start()


if __name__ == "__main__":
    main()
