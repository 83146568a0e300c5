"""The web pages' background job helper (tovrask-luci-job) in a sandboxed
router, with the built binary behind /usr/bin/tovrask: the outcome a page
picks up is the command's own, one job of a kind runs at a time, and a lock
left by a dead job does not block the next."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backend import Router  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
JOB = "/usr/libexec/tovrask-luci-job"
DIR = "/var/run/tovrask-luci"


def measured(out):
    """A report with each live node's latency blanked: every probe measures
    its own."""
    return re.sub(rb'("alive": true,\s*"latency_ms": )\d+', rb"\1N", out)


USAGE = b"usage: tovrask-luci-job start sub-update [NAME] | start node-test\n"


class JobTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(HERE, "fixtures", "router.uci")) as f:
            self.router = Router(f.read())
        self.addCleanup(self.router.close)
        self.sb = self.router.sb

    def outcome(self, kind, limit=30):
        """(rc, out, err) of the finished job, once its .rc file exists."""
        deadline = time.monotonic() + limit
        while not self.sb.exists("%s/%s.rc" % (DIR, kind)):
            self.assertLess(time.monotonic(), deadline, "the %s job did not finish" % kind)
            time.sleep(0.05)
        rc = int(self.sb.read("%s/%s.rc" % (DIR, kind)))
        return rc, self.sb.read_bytes("%s/%s.out" % (DIR, kind)), self.sb.read_bytes("%s/%s.err" % (DIR, kind))

    def assert_clean(self, kind):
        # The job drops its lock just after it writes the .rc file.
        deadline = time.monotonic() + 5
        while self.sb.exists("%s/%s.lock" % (DIR, kind)) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = [n for n in self.sb.listdir(DIR) if n.startswith(kind) and (n.endswith(".tmp") or n.endswith(".lock"))]
        self.assertEqual(left, [])

    def test_outcome_is_the_commands_own(self):
        # A name with a space and quotes reaches tovrask as one argument.
        for job, direct in [
            (["sub-update"], ["sub", "update"]),
            (["sub-update", "provider 'a\" b"], ["sub", "update", "provider 'a\" b"]),
            (["node-test"], ["node", "test"]),
        ]:
            with self.subTest(job=job):
                # An update changes the cache: both runs start from the same one.
                self.router.put_subs()
                want = self.router.run(["/usr/bin/tovrask", *direct])
                self.router.put_subs()
                r = self.router.run([JOB, "start", *job])
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
                rc, out, err = self.outcome(job[0])
                self.assertEqual((rc, measured(out), err), (want.rc, measured(want.out), want.err))
                self.assert_clean(job[0])

    def test_one_job_of_a_kind_at_a_time(self):
        # PID 1 of the sandbox is alive: its lock belongs to a running job.
        self.sb.write(DIR + "/node-test.lock/pid", "1\n")
        self.sb.write(DIR + "/node-test.rc", "0\n")
        r = self.router.run([JOB, "start", "node-test"])
        self.assertEqual((r.rc, r.err), (1, b"a node-test job is already running\n"))
        self.assertEqual(self.sb.read(DIR + "/node-test.rc"), "0\n", "the earlier outcome stays")
        # Another kind is not held up.
        r = self.router.run([JOB, "start", "sub-update"])
        self.assertEqual(r.rc, 0, r.err)
        self.outcome("sub-update")

    def test_lock_of_a_dead_job_is_taken_over(self):
        r = self.router.run(["sh", "-c", "sh -c 'echo $$' ; true"])
        dead = r.out.decode().strip()
        self.sb.write(DIR + "/node-test.lock/pid", dead + "\n")
        r = self.router.run([JOB, "start", "node-test"])
        self.assertEqual((r.rc, r.err), (0, b""))
        want = self.router.run(["/usr/bin/tovrask", "node", "test"])
        rc, out, err = self.outcome("node-test")
        self.assertEqual((rc, measured(out), err), (want.rc, measured(want.out), want.err))
        self.assert_clean("node-test")

    def test_anything_else_is_a_usage_error(self):
        for argv in [[], ["start"], ["start", "apply"], ["start", "sub-update", "a", "b"],
                     ["start", "node-test", "x"], ["stop", "node-test"]]:
            with self.subTest(argv=argv):
                r = self.router.run([JOB, *argv])
                self.assertEqual((r.rc, r.out, r.err), (2, b"", USAGE))
        self.assertFalse(self.sb.exists(DIR + "/node-test.rc"))


if __name__ == "__main__":
    unittest.main()
