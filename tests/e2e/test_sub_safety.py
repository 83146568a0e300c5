"""`sub update` and the cache files under what once broke them: values the
reader cannot hold, first fetches at once, writers that were killed, long
names, passwords in URLs, redirects to other hosts; and the status that
tells scripts whether any node list changed."""

import json
import threading
import unittest

from harness import wait_for
from test_sub import HTTP_LOG, LINK_A, LINK_B, PY, SubTestCase, export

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
        # "updated" beyond range and a lone surrogate in one node's name.
        text = text.replace('"name": "s",', '"name": "s", "future": 1e400, "big": %s,' % ("9" * 401))
        text = text.replace('"updated": %d' % c["updated"], '"updated": 1e400')
        text = text.replace('"name": "A"', '"name": "A\\ud800"')
        self.sb.write("/etc/xray/subs/s.json", text)

        r = self.sb.run([self.bin, "nodes"], timeout=30)
        self.assertEqual(r.rc, 0, r.err)
        self.assertEqual([(n["name"], n["stale"]) for n in json.loads(r.out)],
                         [("A\ufffd", False), ("B", True)])

        # The next update keeps first sightings and the stale node's count.
        self.route("/sub", body=LINK_A)
        self.assertEqual(self.update(), (0, 'sub "s": 1 nodes (links); stale 1\n'))
        self.assertEqual(self.nodes("s"), [("A", False, 0), ("B", True, 2)])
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
        self.assertEqual(self.update(), (0, 'sub "%s": the name cannot be used as a file name\n'
                                            'sub "%s": 1 nodes (links)\nsub "s": 1 nodes (links)\n' % (too_long, fits)))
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
        # Failures keep their statuses.
        self.route("/sub", status=500)
        self.assertEqual(self.update("--unchanged-status"), (3, 'sub "s": subscription "s": HTTP 500\n'
                                                                'sub "t": subscription "t": HTTP 500\n'))
        self.assertEqual(self.update("s", "--unchanged-status"),
                         (1, 'sub "s": subscription "s": HTTP 500\n'
                             'error: subscription "s" not found or disabled\n'))


class Secrets(SubTestCase):
    def test_messages_hide_passwords_in_urls(self):
        self.sb.fake_uci_export(export(
            {"name": "port", "url": "http://user:s3cret@127.0.0.1:99999/x"},
            {"name": "proxy", "url": "http://user:s3cret@sub.test:99999/x", "fetch_via": "proxy"},
            {"name": "refused", "url": "http://user:s3cret@127.0.0.1:1/x"}))
        rc, err = self.update()
        self.assertEqual(rc, 0)
        lines = err.splitlines()
        self.assertEqual(len(lines), 3, err)
        self.assertRegex(lines[0], r'^sub "port": parse "http://user:xxxxx@127\.0\.0\.1:99999/x": ')
        self.assertRegex(lines[1], r'^sub "proxy": parse "http://user:xxxxx@sub\.test:99999/x": ')
        self.assertRegex(lines[2], r'^sub "refused": ')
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
