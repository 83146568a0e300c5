"""The applied ruleset and policy routing really divert LAN traffic to the
tproxy port, in a three-host network of namespaces:

    client (192.168.1.2) --lan0-- router (the sandbox) --wan0-- server
                                                                198.51.100.2, 10.9.0.2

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
if proto == "tcp":
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(data)
    print(s.recv(4096).decode())
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(data, (host, port))
"""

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
                *self.host("client", "192.168.1.2/24", "192.168.1.1"),
                *self.host("server", "198.51.100.2/24", "198.51.100.1"),
                ["ip", "netns", "exec", "server", "ip", "addr", "add", "10.9.0.2/24", "dev", "eth0"]):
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

    def listen(self, log, ports, ns=None, transparent=False):
        argv = [PY, LISTENER, "--log", log] + [a for p in ports for a in ("--port", str(p))]
        if transparent:
            argv.append("--transparent")
        if ns:
            argv = ["ip", "netns", "exec", ns] + argv
        self.sb.spawn(argv)
        wait_for(lambda: self.sb.exists(log) and "ready" in self.sb.read(log), log)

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
