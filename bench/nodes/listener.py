#!/usr/bin/env python3
"""Accepts and closes TCP connections on 0.0.0.0:PORT (so for every address
of 127.0.0.0/8) until killed; touches READY once listening."""
import socket
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(4096)
open(sys.argv[2], "w").close()
while True:
    c, _ = s.accept()
    c.close()
