"""The applied ruleset and policy routing really divert LAN traffic to the
tproxy port, in a three-host network of namespaces:

    client (192.168.1.2,  --lan0-- router (the sandbox) --wan0-- server (198.51.100.2, 10.9.0.2,
            fd00:1::2)             192.168.1.1, fd00:1::1             2001:db8:2::2)

`tovrask apply` runs in the router with the LAN network resolving to lan0. A
transparent listener on the tproxy port stands in for xray, a plain listener
on the server host for the outside world. Nothing leaves the namespaces.
"""

import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import Sandbox, tovrask_bin, wait_for  # noqa: E402

TOVRASK = tovrask_bin()
LISTENER = os.path.join(HERE, "listener.py")
PY = sys.executable

CONFIG = (
    "package xray\n\n"
    "config globals 'main'\n"
    "\toption enabled '1'\n\n"
    "config inbound 'lan'\n"
    "\toption name 'lan'\n"
    "\toption network 'lan'\n"
    "\toption tproxy_port '12345'\n")

# Sends one TCP payload (printing the answer) or one UDP datagram.
CLIENT = r"""
import socket, sys
proto, host, port, data = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
if proto == "tcp":
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(data)
    print(s.recv(4096).decode())
else:
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.sendto(data, (host, port))
"""

# Tries to reach the host and prints how the attempt failed, as one JSON
# line: {"error": "ECONNREFUSED", "ms": ...}, or {"error": null} when it did
# not fail. TCP connects; UDP sends on a connected socket and waits for the
# ICMP error that the kernel turns into an error of the next receive.
FAILING_CLIENT = r"""
import errno, json, socket, sys, time
proto, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(fam, socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
s.settimeout(20)
t = time.monotonic()
try:
    s.connect((host, port))
    if proto == "udp":
        s.send(b"probe")
        s.recv(100)
    err = None
except socket.timeout:
    err = "timeout"
except OSError as e:
    err = errno.errorcode.get(e.errno, str(e.errno))
print(json.dumps({"error": err, "ms": round((time.monotonic() - t) * 1000, 2)}))
"""

# A TCP connection that lives across a change: it sends "before", waits until
# /tmp/go exists, sends "after", and prints both answers.
LONG_CLIENT = r"""
import os, socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
s = socket.create_connection((host, port), timeout=30)
s.sendall(b"before")
first = s.recv(4096).decode()
open("/tmp/connected-" + host, "w").close()
deadline = time.monotonic() + 30
while not os.path.exists("/tmp/go") and time.monotonic() < deadline:
    time.sleep(0.05)
s.sendall(b"after")
second = s.recv(4096).decode()
open("/tmp/long-" + host, "w").write(first + "|" + second)
"""

# One ICMPv6 echo request; prints "reply", or "unreachable CODE" for a
# destination-unreachable error (code 1: administratively prohibited).
PING6 = r"""
import os, socket, struct, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.settimeout(20)
# An identifier of its own: an echo "connection" of an earlier ping would
# pass as established.
s.sendto(struct.pack("!BBHHH", 128, 0, 0, os.getpid() & 0xffff, 1) + b"ping", (sys.argv[1], 0))
while True:
    data, peer = s.recvfrom(2048)
    if data[0] == 129:
        print("reply")
        break
    if data[0] == 1:
        print("unreachable %d" % data[1])
        break
"""

TABLET = "02:00:00:00:00:0a"

# Stands in for the mark the proxy's own traffic carries: the kernel clears a
# socket's mark when a packet changes network namespace, so packets from the
# client namespace are given mark 255 on arrival, before the ruleset sees them
# (priority raw comes before mangle).
MARK_TABLE = """table inet testmark {
	chain pre {
		type filter hook prerouting priority raw; policy accept;
		iifname "lan0" meta l4proto { tcp, udp } th dport 8080 meta mark set 0xff
	}
}
"""


# The router forwards its WAN port 8080 to the LAN host's port 80.
FORWARD_TABLE = """table ip portforward {
	chain dstnat {
		type nat hook prerouting priority dstnat; policy accept;
		iifname "wan0" tcp dport 8080 dnat to 192.168.1.2:80
	}
}
"""


class InterceptionTest(unittest.TestCase):
    def setUp(self):
        self.sb = sb = Sandbox()
        sb.start()
        self.addCleanup(sb.close)
        for cmd in (
                ["ip", "netns", "add", "client"],
                ["ip", "netns", "add", "server"],
                ["ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", "client"],
                ["ip", "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", "server"],
                ["ip", "addr", "add", "192.168.1.1/24", "dev", "lan0"],
                ["ip", "addr", "add", "198.51.100.1/24", "dev", "wan0"],
                ["ip", "addr", "add", "10.9.0.1/24", "dev", "wan0"],
                ["ip", "link", "set", "lan0", "up"],
                ["ip", "link", "set", "wan0", "up"],
                ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"],
                ["sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"],
                ["ip", "addr", "add", "fd00:1::1/64", "dev", "lan0", "nodad"],
                ["ip", "addr", "add", "2001:db8:2::1/64", "dev", "wan0", "nodad"],
                *self.host("client", "192.168.1.2/24", "192.168.1.1"),
                *self.host("server", "198.51.100.2/24", "198.51.100.1"),
                ["ip", "netns", "exec", "server", "ip", "addr", "add", "10.9.0.2/24", "dev", "eth0"],
                *self.host6("client", "fd00:1::2/64", "fd00:1::1"),
                *self.host6("server", "2001:db8:2::2/64", "2001:db8:2::1")):
            sb.sh(cmd)
        sb.fake_uci_export(CONFIG)
        sb.fake_iface("lan", {"up": True, "l3_device": "lan0", "device": "lan0"})

    @staticmethod
    def host(ns, addr, gw):
        ex = ["ip", "netns", "exec", ns]
        return [ex + ["ip", "link", "set", "lo", "up"],
                ex + ["ip", "addr", "add", addr, "dev", "eth0"],
                ex + ["ip", "link", "set", "eth0", "up"],
                ex + ["ip", "route", "add", "default", "via", gw]]

    @staticmethod
    def host6(ns, addr, gw):
        ex = ["ip", "netns", "exec", ns]
        return [ex + ["ip", "addr", "add", addr, "dev", "eth0", "nodad"],
                ex + ["ip", "-6", "route", "add", "default", "via", gw]]

    def listen(self, log, ports, ns=None, transparent=False, addr=None):
        """Starts listener.py and waits until it listens; returns its process."""
        argv = [PY, LISTENER, "--log", log] + [a for p in ports for a in ("--port", str(p))]
        if transparent:
            argv.append("--transparent")
        if addr:
            argv += ["--addr", addr]
        if ns:
            argv = ["ip", "netns", "exec", ns] + argv
        p = self.sb.spawn(argv)
        wait_for(lambda: self.sb.exists(log) and "ready" in self.sb.read(log), log)
        return p

    def records(self, log):
        return [json.loads(l) for l in self.sb.read(log).splitlines()[1:]]

    def send(self, proto, host, port, data, ns="client"):
        return self.sb.sh(["ip", "netns", "exec", ns, PY, "-c", CLIENT, proto, host, str(port), data])

    def counters(self):
        out = json.loads(self.sb.sh(["nft", "-j", "list", "counters", "table", "inet", "kelmor"]))
        return {e["counter"]["name"]: (e["counter"]["packets"], e["counter"]["bytes"])
                for e in out["nftables"] if "counter" in e}

    def clients(self):
        out = json.loads(self.sb.sh(["nft", "-j", "list", "set", "inet", "kelmor", "clients"]))
        elems = {}
        for e in out["nftables"]:
            for el in e.get("set", {}).get("elem", []):
                c = el["elem"]["counter"]
                elems[el["elem"]["val"]] = (c["packets"], c["bytes"])
        return elems

    # ---- the core down and back ----

    def apply(self, extra=""):
        self.sb.fake_uci_export(CONFIG + extra)
        r = self.sb.run([TOVRASK, "apply"])
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))

    def servers(self):
        self.listen("/tmp/server.log", [80, 5353], ns="server")
        self.listen("/tmp/server6.log", [80, 5353], ns="server", addr="::")

    def core_up(self):
        """The stand-in core: transparent listeners on the tproxy port, IPv4
        and IPv6; a new start truncates their logs."""
        for log in ("/tmp/router.log", "/tmp/router6.log"):
            if self.sb.exists(log):
                self.sb.write(log, "")
        return [self.listen("/tmp/router.log", [12345], transparent=True),
                self.listen("/tmp/router6.log", [12345], transparent=True, addr="::")]

    def attempt(self, proto, host, port):
        """How a client's attempt fails: {"error": errno name or None, "ms"}."""
        out = self.sb.sh(["ip", "netns", "exec", "client", PY, "-c", FAILING_CLIENT, proto, host, str(port)])
        return json.loads(out)

    def diverted(self, log, n):
        wait_for(lambda: len(self.records(log)) >= n, "%d records in %s" % (n, log))
        return sorted((r["proto"], r["dst"][0], r["dst"][1], r["data"]) for r in self.records(log))

    def test_closed_core_down_refuses_at_once_and_leaks_nothing(self):
        self.apply()  # the kill switch is closed by default, and so is core_down
        self.servers()
        refused = [("tcp", "198.51.100.2", 80, "ECONNREFUSED"),     # a reset
                   ("udp", "198.51.100.2", 5353, "EHOSTUNREACH"),   # ICMP administratively prohibited
                   ("tcp", "2001:db8:2::2", 80, "ECONNREFUSED"),
                   ("udp", "2001:db8:2::2", 5353, "EACCES")]        # ICMPv6 administratively prohibited
        for proto, host, port, want in refused:
            got = self.attempt(proto, host, port)
            sys.stderr.write("core down, core_down closed: %s to %s refused (%s) in %.2f ms\n"
                             % (proto, host, got["error"], got["ms"]))
            self.assertEqual(got["error"], want, (proto, host))
        self.assertEqual(self.records("/tmp/server.log"), [])
        self.assertEqual(self.records("/tmp/server6.log"), [])
        # Nothing was diverted, so nothing was counted.
        self.assertEqual(self.counters(), {"c_in_lan": (0, 0)})
        self.assertEqual(self.clients(), {})

        # The core back: diverted again, with no program run.
        self.core_up()
        self.assertEqual(self.send("tcp", "198.51.100.2", 80, "web"), "ack web\n")
        self.assertEqual(self.send("tcp", "2001:db8:2::2", 80, "web6"), "ack web6\n")
        self.send("udp", "198.51.100.2", 5353, "dgram")
        self.send("udp", "2001:db8:2::2", 5353, "dgram6")
        self.assertEqual(self.diverted("/tmp/router.log", 2),
                         [("tcp", "198.51.100.2", 80, "web"), ("udp", "198.51.100.2", 5353, "dgram")])
        self.assertEqual(self.diverted("/tmp/router6.log", 2),
                         [("tcp", "2001:db8:2::2", 80, "web6"), ("udp", "2001:db8:2::2", 5353, "dgram6")])
        self.assertEqual(self.records("/tmp/server.log") + self.records("/tmp/server6.log"), [])
        self.assertGreater(self.counters()["c_in_lan"][0], 0)
        self.assertIn("192.168.1.2", self.clients())

    def test_open_core_down_goes_direct_and_stays_direct(self):
        self.apply("\nconfig globals 'down'\n\toption core_down 'open'\n")
        self.servers()
        for host in ("198.51.100.2", "2001:db8:2::2"):
            self.assertEqual(self.send("tcp", host, 80, "direct"), "ack direct\n")
            self.send("udp", host, 5353, "direct-dgram")
        want = lambda host: [("tcp", host, 80, "direct"), ("udp", host, 5353, "direct-dgram")]
        self.assertEqual(self.diverted("/tmp/server.log", 2), want("198.51.100.2"))
        self.assertEqual(self.diverted("/tmp/server6.log", 2), want("2001:db8:2::2"))
        self.assertEqual(self.counters(), {"c_in_lan": (0, 0)})
        self.assertEqual(self.clients(), {})

        # Connections opened while the core is down outlive its return.
        for host in ("198.51.100.2", "2001:db8:2::2"):
            self.sb.spawn(["ip", "netns", "exec", "client", PY, "-c", LONG_CLIENT, host, "80"])
            wait_for(lambda: self.sb.exists("/tmp/connected-" + host), "the long connection to " + host)
        self.core_up()
        self.assertEqual(self.send("tcp", "198.51.100.2", 80, "new"), "ack new\n")
        self.assertEqual(self.send("tcp", "2001:db8:2::2", 80, "new6"), "ack new6\n")
        self.sb.write("/tmp/go", "")
        for host in ("198.51.100.2", "2001:db8:2::2"):
            wait_for(lambda: self.sb.exists("/tmp/long-" + host), "the long connection's end")
            self.assertEqual(self.sb.read("/tmp/long-" + host), "ack before|ack after", host)
        # Its second piece went to the server; the new connections to the core.
        self.assertEqual([r for r in self.diverted("/tmp/server.log", 4) if r[0] == "tcp"],
                         [("tcp", "198.51.100.2", 80, d) for d in ("after", "before", "direct")])
        self.assertEqual([r for r in self.diverted("/tmp/server6.log", 4) if r[0] == "tcp"],
                         [("tcp", "2001:db8:2::2", 80, d) for d in ("after", "before", "direct")])
        self.assertEqual(self.diverted("/tmp/router.log", 1), [("tcp", "198.51.100.2", 80, "new")])
        self.assertEqual(self.diverted("/tmp/router6.log", 1), [("tcp", "2001:db8:2::2", 80, "new6")])

    def ping6(self, host):
        """One ICMPv6 echo from the client: "reply" or "unreachable CODE"."""
        return self.sb.sh(["ip", "netns", "exec", "client", PY, "-c", PING6, host]).strip()

    def test_ipv6_policies(self):
        self.servers()
        self.core_up()
        for policy in ("proxy", "direct", "reject"):
            with self.subTest(policy=policy):
                for log in ("/tmp/server6.log", "/tmp/router.log", "/tmp/router6.log"):
                    self.sb.write(log, "ready\n")
                self.apply("\nconfig globals 'v6'\n\toption ipv6_policy '%s'\n" % policy)
                # IPv4 is diverted whatever IPv6 does.
                self.assertEqual(self.send("tcp", "198.51.100.2", 80, "v4"), "ack v4\n")
                self.assertEqual(self.diverted("/tmp/router.log", 1), [("tcp", "198.51.100.2", 80, "v4")])
                # Neighbour discovery and the router itself always answer.
                self.assertEqual(self.ping6("fd00:1::1"), "reply")
                if policy == "reject":
                    self.assertEqual(self.attempt("tcp", "2001:db8:2::2", 80)["error"], "ECONNREFUSED")
                    self.assertEqual(self.attempt("udp", "2001:db8:2::2", 5353)["error"], "EACCES")
                    self.assertEqual(self.ping6("2001:db8:2::2"), "unreachable 1")  # administratively prohibited
                    self.assertEqual(self.records("/tmp/server6.log") + self.records("/tmp/router6.log"), [])
                    continue
                self.assertEqual(self.ping6("2001:db8:2::2"), "reply")
                self.assertEqual(self.send("tcp", "2001:db8:2::2", 80, "v6"), "ack v6\n")
                reached = "/tmp/router6.log" if policy == "proxy" else "/tmp/server6.log"
                self.assertEqual(self.diverted(reached, 1), [("tcp", "2001:db8:2::2", 80, "v6")])

    # ---- device classes ----

    def test_a_device_in_two_classes_reaches_the_listener_of_both(self):
        # The tablet (the client, MAC 02:00:00:00:00:0a) is blocked by its
        # MAC address and lies in the zone "home" (lan0) that another rule
        # names; a second client on the guest inbound (lan1) is in neither.
        sb = self.sb
        for cmd in (["ip", "netns", "add", "client2"],
                    ["ip", "link", "add", "lan1", "type", "veth", "peer", "name", "eth0", "netns", "client2"],
                    ["ip", "addr", "add", "192.168.2.1/24", "dev", "lan1"],
                    ["ip", "link", "set", "lan1", "up"],
                    ["ip", "netns", "exec", "client", "ip", "link", "set", "eth0", "address", TABLET],
                    *self.host("client2", "192.168.2.2/24", "192.168.2.1")):
            sb.sh(cmd)
        sb.fake_iface("guest", {"up": True, "l3_device": "lan1"})
        sb.fake_uci_export("package firewall\n\nconfig zone\n\toption name 'home'\n\tlist network 'lan'\n",
                           package="firewall")
        self.apply("\nconfig inbound 'guest'\n\toption name 'guest'\n\toption network 'guest'\n"
                   "\toption tproxy_port '12346'\n\n"
                   "config rule\n\toption name 'tablet'\n\toption order '10'\n\tlist src '%s'\n"
                   "\toption target 'block'\n\n"
                   "config rule\n\toption name 'home'\n\toption order '20'\n\tlist src 'zone:home'\n"
                   "\toption target 'direct'\n" % TABLET.upper())
        run = json.loads(sb.read("/etc/xray/run.json"))
        ports = {i["tag"]: i["port"] for i in run["inbounds"]}
        self.assertEqual(ports, {"tproxy-lan": 12345, "tproxy-guest": 12346, "devices-1": 61000,
                                 "devices-2": 61001, "devices-3": 61002, "api": 10853})
        logs = {}
        for tag, port in ports.items():
            if tag != "api":
                logs[tag] = "/tmp/%s.log" % tag
                self.listen(logs[tag], [port], transparent=True)
        self.listen("/tmp/devices-3-v6.log", [61002], transparent=True, addr="::")

        def seen():
            return {tag: [(r["proto"], r["src"][0], r["data"]) for r in self.records(log)]
                    for tag, log in logs.items() if self.records(log)}

        # The tablet, in both classes: the listener of both (devices-3).
        self.assertEqual(self.send("tcp", "198.51.100.2", 80, "tablet"), "ack tablet\n")
        self.send("udp", "198.51.100.2", 5353, "tablet-dgram")
        self.assertEqual(self.send("tcp", "2001:db8:2::2", 80, "tablet6"), "ack tablet6\n")
        # The other client, in no class: its inbound's listener.
        self.assertEqual(self.send("tcp", "198.51.100.2", 80, "guest", ns="client2"), "ack guest\n")
        wait_for(lambda: len(self.records(logs["devices-3"])) == 2, "the tablet's datagram")
        self.assertEqual(seen(), {
            "devices-3": [("tcp", "192.168.1.2", "tablet"), ("udp", "192.168.1.2", "tablet-dgram")],
            "tproxy-guest": [("tcp", "192.168.2.2", "guest")]})
        self.assertEqual([r["data"] for r in self.records("/tmp/devices-3-v6.log")], ["tablet6"])
        # The tablet's class counts its traffic; the zone's rule comes later.
        counters = self.counters()
        self.assertGreater(counters["c_rule_tablet"][0], 0)
        self.assertEqual(counters["c_rule_home"], (0, 0))

        # The tablet's MAC address on the guest network: its class alone
        # (devices-1), outside the zone.
        for log in logs.values():
            sb.write(log, "ready\n")
        sb.sh(["ip", "netns", "exec", "client2", "ip", "link", "set", "eth0", "address", TABLET])
        self.assertEqual(self.send("tcp", "198.51.100.2", 80, "moved", ns="client2"), "ack moved\n")
        self.assertEqual(seen(), {"devices-1": [("tcp", "192.168.2.2", "moved")]})

    def test_lan_traffic_reaches_the_tproxy_listener_with_its_destination(self):
        sb = self.sb
        r = sb.run([TOVRASK, "apply"])
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
        sb.write("/tmp/testmark.nft", MARK_TABLE)
        sb.sh(["nft", "-f", "/tmp/testmark.nft"])
        self.listen("/tmp/router.log", [12345], transparent=True)
        self.listen("/tmp/server.log", [80, 8080, 5353], ns="server")

        # Private destinations and marked packets pass the ruleset untouched
        # and are forwarded to the server itself.
        self.assertEqual(self.send("tcp", "10.9.0.2", 80, "private"), "ack private\n")
        self.send("udp", "10.9.0.2", 5353, "private-dgram")
        self.assertEqual(self.send("tcp", "198.51.100.2", 8080, "marked"), "ack marked\n")
        self.send("udp", "198.51.100.2", 8080, "marked-dgram")
        wait_for(lambda: len(self.records("/tmp/server.log")) == 4, "the server's four records")
        got = sorted((r["proto"], tuple(r["dst"]), r["data"]) for r in self.records("/tmp/server.log"))
        self.assertEqual(got, [("tcp", ("10.9.0.2", 80), "private"),
                               ("tcp", ("198.51.100.2", 8080), "marked"),
                               ("udp", ("10.9.0.2", 5353), "private-dgram"),
                               ("udp", ("198.51.100.2", 8080), "marked-dgram")])
        self.assertEqual(self.records("/tmp/router.log"), [])
        self.assertEqual(self.counters(), {"c_in_lan": (0, 0)})
        self.assertEqual(self.clients(), {})

        # One datagram to an outside address: diverted with its original
        # destination, counted once (20 + 8 + 5 bytes) under the inbound's
        # counter and the client's set element.
        self.send("udp", "198.51.100.2", 5353, "hello")
        wait_for(lambda: self.records("/tmp/router.log"), "the diverted datagram")
        rec = self.records("/tmp/router.log")
        self.assertEqual(len(rec), 1, rec)
        self.assertEqual((rec[0]["proto"], rec[0]["src"][0], rec[0]["dst"], rec[0]["data"]),
                         ("udp", "192.168.1.2", ["198.51.100.2", 5353], "hello"))
        self.assertEqual(self.counters(), {"c_in_lan": (1, 33)})
        self.assertEqual(self.clients(), {"192.168.1.2": (1, 33)})

        # A TCP connection: the listener answers in the server's name.
        self.assertEqual(self.send("tcp", "198.51.100.2", 80, "web"), "ack web\n")
        rec = self.records("/tmp/router.log")
        self.assertEqual(len(rec), 2, rec)
        self.assertEqual((rec[1]["proto"], rec[1]["src"][0], rec[1]["dst"], rec[1]["data"]),
                         ("tcp", "192.168.1.2", ["198.51.100.2", 80], "web"))
        packets, _ = self.counters()["c_in_lan"]
        self.assertGreaterEqual(packets, 4)  # the datagram, SYN, ACK, data at least
        self.assertEqual(self.clients()["192.168.1.2"][0], packets)
        # The server never saw the diverted traffic.
        self.assertEqual(len(self.records("/tmp/server.log")), 4)

    def test_port_forward_to_a_lan_server_still_answers(self):
        # The LAN server's replies come in on the LAN device addressed to a
        # public host: they belong to a connection the WAN side opened and
        # must not be diverted.
        sb = self.sb
        sb.write("/tmp/forward.nft", FORWARD_TABLE)
        sb.sh(["nft", "-f", "/tmp/forward.nft"])
        self.listen("/tmp/lan.log", [80], ns="client")
        self.assertEqual(self.send("tcp", "198.51.100.1", 8080, "before", ns="server"), "ack before\n")
        r = sb.run([TOVRASK, "apply"])
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
        self.listen("/tmp/router.log", [12345], transparent=True)
        self.assertEqual(self.send("tcp", "198.51.100.1", 8080, "after", ns="server"), "ack after\n")
        got = [(r["src"][0], tuple(r["dst"]), r["data"]) for r in self.records("/tmp/lan.log")]
        self.assertEqual(got, [("198.51.100.2", ("192.168.1.2", 80), "before"),
                               ("198.51.100.2", ("192.168.1.2", 80), "after")])
        self.assertEqual(self.records("/tmp/router.log"), [])
        self.assertEqual(self.counters(), {"c_in_lan": (0, 0)})


if __name__ == "__main__":
    unittest.main()
