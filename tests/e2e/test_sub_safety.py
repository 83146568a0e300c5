"""`sub update` and the cache files under what once broke them: values the
reader cannot hold, first fetches at once, writers that were killed, long
names, passwords in URLs, redirects to other hosts; and the statuses that
tell scripts whether any update failed and whether any node list changed."""

import json
import os
import threading
import unittest

from harness import wait_for
from test_sub import HERE, HTTP_LOG, LINK_A, LINK_B, PY, SubTestCase, export

URL = "http://127.0.0.1:8080/sub"


class CacheValues(SubTestCase):
    def test_a_value_that_cannot_be_held_costs_only_its_field(self):
        self.http()
        self.sb.fake_uci_export(export({"name": "s", "url": URL}))
        self.route("/sub", body=LINK_A + "\n" + LINK_B)
        self.assertEqual(self.update(), (0, 'sub "s": 2 nodes (links)\n'))
        c = self.cache("s")
        for n in c["nodes"]:
            n["first_seen"] = 1000
        c["nodes"][1]["stale"], c["nodes"][1]["stale_count"] = True, 1
        text = json.dumps(c, indent=2)
        # An unknown key beyond a double's range, an integer of 401 digits,
        # "updated" beyond range, a lone surrogate in one node's name, a
        # byte that is not UTF-8 in the other's, and a byte order mark
        # before it all, as an editor may save the file.
        text = text.replace('"name": "s",', '"name": "s", "future": 1e400, "big": %s,' % ("9" * 401))
        text = text.replace('"updated": %d' % c["updated"], '"updated": 1e400')
        text = text.replace('"name": "A"', '"name": "A\\ud800"')
        data = b"\xef\xbb\xbf" + text.encode().replace(b'"name": "B"', b'"name": "B\xff\xe2\x82"')
        self.sb.write("/etc/xray/subs/s.json", data)

        r = self.sb.run([self.bin, "nodes"], timeout=30)
        self.assertEqual(r.rc, 0, r.err)
        self.assertEqual([(n["name"], n["stale"]) for n in json.loads(r.out)],
                         [("A\ufffd", False), ("B\ufffd\ufffd", True)])

        # The next update keeps first sightings and the stale node's count
        # and name, mended (and written without the mark).
        self.route("/sub", body=LINK_A)
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links); stale 1\n'))
        self.assertEqual(self.nodes("s"), [("A", False, 0), ("B\ufffd\ufffd", True, 2)])
        self.assertEqual(self.sb.read_bytes("/etc/xray/subs/s.json")[:1], b"{")
        self.assertEqual([n["first_seen"] for n in self.cache("s")["nodes"]], [1000, 1000])


class Identifier(SubTestCase):
    def test_first_fetches_at_once_send_one_identifier(self):
        self.http()
        self.route("/sub", body=LINK_A)
        self.sb.fake_uci_export(export({"name": "s", "url": URL, "hwid": "auto"}))
        # Eight first fetches started together, five times over.
        start = "for i in 1 2 3 4 5 6 7 8; do \"$0\" sub update s 2>>/tmp/update.log & done; wait"
        for round in range(5):
            self.sb.run(["rm", "-rf", "/etc/xray/state", "/tmp/update.log"])
            self.sb.sh(["sh", "-c", start, self.bin], timeout=60)
            self.assertEqual(self.sb.read("/tmp/update.log"), 'sub "s": 1 nodes (links)\n' * 8)
            records = self.records(HTTP_LOG)
            self.assertEqual(len(records), 8 * (round + 1))
            sent = [dict(r["headers"])["X-Hwid"] for r in records[-8:]]
            self.assertEqual(set(sent), {self.sb.read("/etc/xray/state/s.hwid")}, "round %d" % round)
            self.assertEqual(self.sb.listdir("/etc/xray/state"), ["s.hwid"])


class Temporaries(SubTestCase):
    def test_a_killed_writers_temporary_goes_with_the_next_write(self):
        self.http()
        self.route("/sub", body=LINK_A)
        self.sb.fake_uci_export(export({"name": "s", "url": URL}))
        # What a writer killed during its write leaves, and one that a
        # writer still holds (locked) while it writes.
        self.sb.write("/etc/xray/subs/.s.json.0123456789.tmp", "half a cache")
        self.sb.write("/etc/xray/subs/.s.json.abcdefghij.tmp", "being written")
        self.sb.spawn([PY, "-c", "import fcntl, time\n"
                       "f = open('/etc/xray/subs/.s.json.abcdefghij.tmp', 'a')\n"
                       "fcntl.flock(f, fcntl.LOCK_EX)\n"
                       "open('/tmp/locked', 'w').close()\n"
                       "time.sleep(3600)\n"])
        wait_for(lambda: self.sb.exists("/tmp/locked"), "the live writer's lock")
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links)\n'))
        self.assertEqual(self.sb.listdir("/etc/xray/subs"), [".s.json.abcdefghij.tmp", "s.json"])

    def test_any_name_whose_file_fits_is_saved(self):
        self.http()
        self.route("/sub", body=LINK_A)
        fits, too_long = "n" * 250, "m" * 251
        self.sb.fake_uci_export(export({"name": too_long, "url": URL}, {"name": fits, "url": URL},
                                       {"name": "s", "url": URL}))
        self.assertEqual(self.update(), (1, 'sub "%s": the name cannot be used as a file name\n'
                                            'sub "%s": 1 nodes (links)\nsub "s": 1 nodes (links)\n'
                                            'error: 1 of 3 subscriptions failed\n' % (too_long, fits)))
        self.assertEqual(self.sb.listdir("/etc/xray/subs"), [fits + ".json", "s.json"])


class UnchangedStatus(SubTestCase):
    def test_status_3_when_no_node_list_changed(self):
        self.http()
        self.sb.fake_uci_export(export({"name": "s", "url": URL}, {"name": "t", "url": URL}))
        self.route("/sub", body=LINK_A)
        self.assertEqual(self.update("--unchanged-status"), (0, 'sub "s": 1 nodes (links)\nsub "t": 1 nodes (links)\n'))
        # The same nodes again: only times and the usage record differ.
        self.route("/sub", body=LINK_A, headers={"Subscription-Userinfo": "upload=1; total=9"})
        self.assertEqual(self.update("--unchanged-status"), (3, 'sub "s": 1 nodes (links)\nsub "t": 1 nodes (links)\n'))
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links)\nsub "t": 1 nodes (links)\n'))
        # The option stands anywhere after "update"; one changed list counts.
        self.route("/sub", body=LINK_A + "\n" + LINK_B)
        self.assertEqual(self.update("--unchanged-status", "t"), (0, 'sub "t": 2 nodes (links)\n'))
        self.assertEqual(self.update("t", "--unchanged-status"), (3, 'sub "t": 2 nodes (links)\n'))
        # A node turning stale changes the list; its stale count alone does not.
        self.route("/sub", body=LINK_B)
        self.assertEqual(self.update("t", "--unchanged-status"), (0, 'sub "t": 1 nodes (links); stale 1\n'))
        self.assertEqual(self.update("t", "--unchanged-status"), (3, 'sub "t": 1 nodes (links); stale 1\n'))
        self.assertEqual(self.nodes("t"), [("B", False, 0), ("A", True, 2)])

    # A failed fetch or save is never "unchanged", and a change saved beside
    # it is never lost: scripts log the failure and still reconcile on 4.
    def test_failures_are_never_unchanged(self):
        self.http()
        self.sb.fake_uci_export(export({"name": "s", "url": URL + "s"}, {"name": "t", "url": URL + "t"}))
        failed_s = 'sub "s": subscription "s": HTTP 500\n'
        steps = [
            # (body of s or None for a 500, body of t, arguments, status, messages after s's)
            ("A", "A", ["--unchanged-status"], 0, 'sub "t": 1 nodes (links)\n'),
            (None, "A", ["--unchanged-status"], 1, 'sub "t": 1 nodes (links)\nerror: 1 of 2 subscriptions failed\n'),
            (None, "AB", [], 1, 'sub "t": 2 nodes (links)\nerror: 1 of 2 subscriptions failed\n'),
            (None, "B", ["--unchanged-status"], 4,
             'sub "t": 1 nodes (links); stale 1\nerror: 1 of 2 subscriptions failed\n'),
            (None, None, ["--unchanged-status"], 1,
             'sub "t": subscription "t": HTTP 500\nerror: 2 of 2 subscriptions failed\n'),
            (None, None, ["s", "--unchanged-status"], 1, "error: 1 of 1 subscriptions failed\n"),
        ]
        links = {"A": LINK_A, "B": LINK_B}
        for s, t, args, status, rest in steps:
            with self.subTest(s=s, t=t, args=args):
                for name, body in (("s", s), ("t", t)):
                    if body is None:
                        self.route("/sub" + name, status=500)
                    else:
                        self.route("/sub" + name, body="\n".join(links[c] for c in body))
                first = 'sub "s": 1 nodes (links)\n' if s else failed_s
                self.assertEqual(self.update(*args), (status, first + rest))
        self.assertEqual(self.update("nope", "--unchanged-status"),
                         (1, 'error: subscription "nope" not found or disabled\n'))

        # A cache that cannot be saved is a failure too, and the walk goes on.
        self.sb.run(["rm", "/etc/xray/subs/s.json"])
        self.sb.sh(["mkdir", "/etc/xray/subs/s.json"])
        self.route("/subs", body=LINK_A)
        self.route("/subt", body=LINK_A)
        rc, err = self.update("--unchanged-status")
        self.assertEqual(rc, 4)
        self.assertRegex(err, r'^sub "s": rename /etc/xray/subs/\.s\.json\.[0-9a-z]{10}\.tmp '
                              r'/etc/xray/subs/s\.json: is a directory\n'
                              r'sub "t": 1 nodes \(links\); stale 1\nerror: 1 of 2 subscriptions failed\n$')
        self.assertEqual(self.nodes("t"), [("A", False, 0), ("B", True, 1)])
        self.assertEqual(self.sb.listdir("/etc/xray/subs"), ["s.json", "t.json"])


class HostileNameServer(SubTestCase):
    # The fetch looks up each hop's host alone: a truncated answer goes on
    # over TCP, and a name whose TCP answer never comes fails by itself,
    # after its one retry, without holding the walk up.
    def test_each_host_is_looked_up_on_its_own(self):
        self.http()
        self.route("/sub", body=LINK_A)
        self.sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 retry:1\n")
        self.sb.spawn([PY, os.path.join(HERE, "dnsserver.py"), "--tcp", "--name", "good.test=127.0.0.1",
                       "--hostile", "tc.test=tc", "--hostile", "close.test=close", "--log", "/tmp/dns.log"])
        wait_for(lambda: self.sb.exists("/tmp/dns.log") and "ready" in self.sb.read("/tmp/dns.log"),
                 "the name server")
        self.sb.fake_uci_export(export(*({"name": h, "url": "http://%s.test:8080/sub" % h}
                                         for h in ("tc", "close", "good"))))
        self.assertEqual(self.update(), (1, 'sub "tc": 1 nodes (links)\n'
                                            'sub "close": resolve close.test: could not contact DNS servers\n'
                                            'sub "good": 1 nodes (links)\nerror: 1 of 3 subscriptions failed\n'))
        asked = [(q["name"], q["via"]) for q in map(json.loads, self.sb.read("/tmp/dns.log").splitlines()[1:])
                 if q["type"] == 1]
        self.assertEqual(sorted(asked), [("close.test", "tcp")] * 2 + [("close.test", "udp")] * 2
                         + [("good.test", "udp"), ("tc.test", "tcp"), ("tc.test", "udp")])


class Secrets(SubTestCase):
    def test_messages_hide_passwords_in_urls(self):
        self.sb.fake_uci_export(export(
            {"name": "port", "url": "http://user:s3cret@127.0.0.1:99999/x"},
            {"name": "proxy", "url": "http://user:s3cret@sub.test:99999/x", "fetch_via": "proxy"},
            {"name": "refused", "url": "http://user:s3cret@127.0.0.1:1/x"}))
        rc, err = self.update()
        self.assertEqual(rc, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), 4, err)
        self.assertRegex(lines[0], r'^sub "port": parse "http://user:xxxxx@127\.0\.0\.1:99999/x": ')
        self.assertRegex(lines[1], r'^sub "proxy": parse "http://user:xxxxx@sub\.test:99999/x": ')
        self.assertRegex(lines[2], r'^sub "refused": ')
        self.assertEqual(lines[3], "error: 3 of 3 subscriptions failed")
        self.assertNotIn("s3cret", err)

    def test_credentials_stay_with_their_origin(self):
        self.http()
        self.http(8081, "/tmp/other.log")
        self.route("/same", status=302, location="/r")
        self.route("/r", status=301, location="http://sub.test:8081/sub")
        self.route("/sub", body=LINK_A)
        self.sb.fake_uci_export(export({"name": "s", "url": "http://127.0.0.1:8080/same", "hwid": "auto",
                                        "header": ["Authorization: Bearer t0ken", "cookie: sid=1",
                                                   "Proxy-Authorization: Basic eA==", "x-custom: kept"]}))
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links)\n'))
        device = {"User-Agent": "Happ/3.13.0", "X-Hwid": self.sb.read("/etc/xray/state/s.hwid"),
                  "X-Custom": "kept"}
        secret = {"Authorization": "Bearer t0ken", "Cookie": "sid=1", "Proxy-Authorization": "Basic eA=="}
        strip = ("Host", "Accept")
        # Both hops on the subscription's own origin carry everything; the
        # hop to another host carries the device headers only.
        for rec in self.records(HTTP_LOG):
            self.assertEqual({k: v for k, v in rec["headers"] if k not in strip}, {**device, **secret})
        [other] = self.records("/tmp/other.log")
        self.assertEqual({k: v for k, v in other["headers"] if k not in strip}, device)
        self.assertEqual(self.requests(), ["/same", "/r"])


if __name__ == "__main__":
    unittest.main()
