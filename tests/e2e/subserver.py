#!/usr/bin/env python3
"""Servers that a subscription fetch meets, for the end-to-end tests of
`sub update`: a plain or TLS HTTP server driven by a routes file, and a SOCKS5
server that tunnels, or answers with one of the errors a client must handle.

    subserver.py http --port 8080 --routes /tmp/routes.json --log /tmp/http.log [--cert C --key K]
    subserver.py socks --port 10808 --mode-file /tmp/socks-mode --log /tmp/socks.log

Every request or SOCKS exchange is appended to the log as one JSON line; the
first line, {"ready": true}, is written once the server listens.

The routes file is read on every request: {PATH: ROUTE}, where ROUTE holds
"status" (default 200), "headers" ({name: value}), "location", and the body as
"body" (text), "body_file" (a path), "big" (a number of bytes: "links" lines,
then "#" padding) or "hang" (true: read the request and never answer).

The SOCKS mode file holds "tunnel" (default), "authfail" (05 FF), "reject"
(reply code 05), "atyp" (address type 02) or "close" (hang up after the
greeting). In tunnel mode every host is reached at 127.0.0.1.
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()


def log(path, record):
    with LOG_LOCK, open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def big_body(route):
    """`links` lines, then "#" comment lines up to exactly `big` bytes."""
    size = route["big"]
    head = "".join(l + "\n" for l in route.get("links", [])).encode()
    out = bytearray(head)
    if "at" in route:
        # Padding up to offset `at`, then `tail` lines from there.
        pad = route["at"] - len(out)
        out += b"#" + b"x" * (pad - 2) + b"\n"
        out += "".join(l + "\n" for l in route.get("tail", [])).encode()
    line = b"#" + b"x" * 1022 + b"\n"
    while len(out) + len(line) <= size:
        out += line
    out += b"#" * (size - len(out))
    return bytes(out)


def make_handler(routes_path, log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            log(log_path, {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
            try:
                with open(routes_path) as f:
                    routes = json.load(f)
            except OSError:
                routes = {}
            route = routes.get(self.path.split("?")[0])
            if route is None:
                self.send_error(404)
                return
            if route.get("hang"):
                time.sleep(3600)
                return
            if "big" in route:
                body = big_body(route)
            elif "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode("latin-1")
            self.send_response(route.get("status", 200))
            for k, v in route.get("headers", {}).items():
                self.send_header(k, v)
            if "location" in route:
                self.send_header("Location", route["location"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass  # the client stopped reading

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_http(args):
    srv = Server(("127.0.0.1", args.port), make_handler(args.routes, args.log))
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    log(args.log, {"ready": True})
    srv.serve_forever()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def socks_session(conn, args):
    try:
        with open(args.mode_file) as f:
            mode = f.read().strip() or "tunnel"
    except OSError:
        mode = "tunnel"
    record = {"mode": mode}
    try:
        record["greeting"] = read_exact(conn, 3).hex()
        if mode == "authfail":
            conn.sendall(b"\x05\xff")
            return
        if mode == "close":
            return
        conn.sendall(b"\x05\x00")
        head = read_exact(conn, 4)
        record["request"] = head.hex()
        if head[3] == 3:
            n = read_exact(conn, 1)[0]
            record["host"] = read_exact(conn, n).decode()
        port = int.from_bytes(read_exact(conn, 2), "big")
        record["port"] = port
        if mode == "reject":
            conn.sendall(b"\x05\x05\x00\x01" + bytes(6))
            return
        if mode == "atyp":
            conn.sendall(b"\x05\x00\x00\x02" + bytes(6))
            return
        upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
        upstream.settimeout(None)
        conn.sendall(b"\x05\x00\x00\x03\x09localhost" + port.to_bytes(2, "big"))
        t = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
        t.start()
        pipe(conn, upstream)
        t.join(30)
    except (EOFError, OSError) as e:
        record["error"] = str(e) or type(e).__name__
    finally:
        log(args.log, record)
        conn.close()


def serve_socks(args):
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", args.port))
    lst.listen(16)
    log(args.log, {"ready": True})
    while True:
        conn, _ = lst.accept()
        threading.Thread(target=socks_session, args=(conn, args), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["http", "socks"])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--routes")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--mode-file")
    args = ap.parse_args()
    (serve_http if args.kind == "http" else serve_socks)(args)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
