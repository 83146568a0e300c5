"""The web pages' background job helper (tovrask-luci-job) in a sandboxed
router, with the built binary behind /usr/bin/tovrask: the outcome a page
picks up is the command's own, one job of a kind runs at a time (also while
a job is still starting), and a lock left by a dead job does not block the
next.

The helper runs as on a stock OpenWrt: /bin/sh and every command on PATH is
busybox with OpenWrt's default options (tests/packaging/router.py), which has
no setsid; besides, the stand-ins of uci, ubus, xray and the service manager,
and nft and ip. Where a test says so, PATH has a setsid too."""

import os
import re
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "packaging"))
from backend import ROOT, WRAPPER, Router  # noqa: E402
import router  # noqa: E402

FAKES = os.path.join(ROOT, "tests", "fakes")
JOB = "/usr/libexec/tovrask-luci-job"
DIR = "/var/run/tovrask-luci"

# /usr/bin/tovrask: the browser tests' wrapper around the built binary (run
# by its interpreter: PATH has no python), after waiting as long as
# /tmp/slow-tovrask says.
SHIM = """#!/bin/sh
[ -f /tmp/slow-tovrask ] && sleep "$(cat /tmp/slow-tovrask)"
exec /usr/bin/python3 %s "$@"
"""

# mv that takes its time over the job's PID file, as on a busy router.
SLOW_MV = """#!/bin/sh
case "$*" in *pid.tmp*) sleep 2 ;; esac
exec %s mv "$@"
"""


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
        sb = self.sb = self.router.sb
        programs = {name: os.path.join(FAKES, name) for name in ("uci", "ubus", "xray", "service")}
        programs.update(nft=shutil.which("nft"), ip=shutil.which("ip"))
        self.path = router.setup(sb, programs, userland=False)
        sb.sh(["rm", "-f", "/usr/bin/tovrask"])
        sb.write("/usr/bin/tovrask", SHIM % WRAPPER, 0o755)
        # Extra directories that go before PATH: a setsid, a slow mv.
        self.with_setsid = self.extra("setsid", {"setsid": shutil.which("setsid")})
        self.busy = self.extra("busy", {})
        with open(os.path.join(self.busy, "mv"), "w") as f:
            f.write(SLOW_MV % os.path.join(router.busybox_dir(), "busybox"))
        os.chmod(os.path.join(self.busy, "mv"), 0o755)

    def extra(self, name, links):
        d = os.path.join(self.sb.fake_dir, name)
        os.makedirs(d)
        for link, target in links.items():
            os.symlink(target, os.path.join(d, link))
        return d

    def run_job(self, argv, before=()):
        env = dict(self.router.env())
        env["PATH"] = ":".join(list(before) + [self.path])
        return self.sb.run(argv, env=env)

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
        for setsid in (False, True):
            for job, direct in [
                (["sub-update"], ["sub", "update"]),
                (["sub-update", "provider 'a\" b"], ["sub", "update", "provider 'a\" b"]),
                (["node-test"], ["node", "test"]),
            ]:
                with self.subTest(job=job, setsid=setsid):
                    # An update changes the cache: both runs start from the same one.
                    self.router.put_subs()
                    want = self.run_job(["/usr/bin/tovrask", *direct])
                    self.router.put_subs()
                    r = self.run_job([JOB, "start", *job], before=[self.with_setsid] if setsid else [])
                    self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
                    rc, out, err = self.outcome(job[0])
                    self.assertEqual((rc, measured(out), err), (want.rc, measured(want.out), want.err))
                    self.assert_clean(job[0])

    def test_one_job_of_a_kind_at_a_time(self):
        self.sb.write("/tmp/slow-tovrask", "3\n")
        r = self.run_job([JOB, "start", "node-test"])
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertTrue(self.sb.exists(DIR + "/node-test.lock/pid"), "the page sees the job running")
        r = self.run_job([JOB, "start", "node-test"])
        self.assertEqual((r.rc, r.err), (1, b"a node-test job is already running\n"))
        # Another kind is not held up.
        r = self.run_job([JOB, "start", "sub-update"])
        self.assertEqual(r.rc, 0, r.err)
        self.outcome("sub-update")
        rc, out, _ = self.outcome("node-test")
        self.assertEqual(rc, 0)
        self.assertIn(b'"alive"', out)
        self.assert_clean("node-test")

    def test_a_job_that_is_still_starting_keeps_its_lock(self):
        # The job is slow to take over from its starter, which has exited:
        # a second start must not find the lock stale, and the first job's
        # clean-up must not remove a lock of another.
        for setsid in (False, True):
            with self.subTest(setsid=setsid):
                before = [self.busy] + ([self.with_setsid] if setsid else [])
                r = self.run_job([JOB, "start", "sub-update"], before=before)
                self.assertEqual((r.rc, r.err), (0, b""))
                r = self.run_job([JOB, "start", "sub-update"], before=before)
                self.assertEqual((r.rc, r.err), (1, b"a sub-update job is already running\n"))
                rc, _, err = self.outcome("sub-update")
                self.assertEqual(rc, 0, err)
                self.assert_clean("sub-update")
                self.sb.sh(["rm", "-f", DIR + "/sub-update.rc"])

    def test_lock_of_a_dead_job_is_taken_over(self):
        r = self.run_job(["sh", "-c", "sh -c 'echo $$' ; true"])
        dead = r.out.decode().strip()
        self.sb.write(DIR + "/node-test.lock/pid", dead + "\n")
        r = self.run_job([JOB, "start", "node-test"])
        self.assertEqual((r.rc, r.err), (0, b""))
        want = self.run_job(["/usr/bin/tovrask", "node", "test"])
        rc, out, err = self.outcome("node-test")
        self.assertEqual((rc, measured(out), err), (want.rc, measured(want.out), want.err))
        self.assert_clean("node-test")

    def test_anything_else_is_a_usage_error(self):
        for argv in [[], ["start"], ["start", "apply"], ["start", "sub-update", "a", "b"],
                     ["start", "node-test", "x"], ["stop", "node-test"]]:
            with self.subTest(argv=argv):
                r = self.run_job([JOB, *argv])
                self.assertEqual((r.rc, r.out, r.err), (2, b"", USAGE))
        # `run` is the detached part: it runs only with the lock of its starter.
        r = self.run_job([JOB, "run", "node-test"])
        self.assertEqual(r.rc, 1)
        self.assertFalse(self.sb.exists(DIR + "/node-test.rc"))


if __name__ == "__main__":
    unittest.main()
