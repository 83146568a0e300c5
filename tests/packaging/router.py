"""A sandbox (tests/e2e/harness.py) turned into a stock OpenWrt router's
userland, for the tests of the package's scripts.

- /bin/sh is the busybox of scripts/build-busybox.sh: Debian's busybox
  source configured with the default options of an OpenWrt release, 23.05.5's
  (no setsid, cksum, timeout, nohup, stat or tr character classes) or
  24.10's (the same with setsid), and /etc/openwrt_release names that
  release.
- PATH names one directory: a link per applet of that busybox and, for what a
  router has outside busybox, the programs the test names. Nothing of the
  build machine is found through it.
- With `userland=True`: /usr/bin, /usr/sbin, /usr/lib and /usr/share (so /bin,
  /sbin and /lib) get writable overlays, so that files can sit at the
  router's paths without touching the build machine, /var/lock exists, and
  /dev/log is answered by the log daemon's stand-in (fakes/syslogd), so that
  busybox's own logger is the one the scripts use.
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import SandboxError, wait_for  # noqa: E402

STANDINS = os.path.join(HERE, "fakes")
# The releases whose default busybox the tests run under, with the point
# release that /etc/openwrt_release names.
RELEASES = {"23.05": "23.05.5", "24.10": "24.10.4"}
_busybox = {}
_host_only = None


def _host_only_dir():
    """A directory with nsenter, through which the sandbox's commands are
    started: it is on the build machine's /tmp, which the sandbox does not
    see, so nothing inside finds it on PATH."""
    global _host_only
    if _host_only is None:
        _host_only = tempfile.mkdtemp(prefix="tovrask-host-", dir="/tmp")
        atexit.register(shutil.rmtree, _host_only, True)
        os.symlink(shutil.which("nsenter"), os.path.join(_host_only, "nsenter"))
    return _host_only


def busybox_dir(release="23.05"):
    """The directory of the busybox build with `release`'s default options
    (built on first use, then taken from the cache)."""
    if release not in _busybox:
        r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "build-busybox.sh"), release],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
        if r.returncode != 0:
            raise SandboxError("scripts/build-busybox.sh failed:\n" + r.stderr.decode(errors="replace"))
        _busybox[release] = r.stdout.decode().strip().splitlines()[-1]
    return _busybox[release]


def setup(sb, programs, userland=True, release="23.05"):
    """Makes the started sandbox `sb` a router of OpenWrt `release`;
    `programs` maps a command name to the path (inside) it runs. Returns the
    PATH to run commands with: the directory of commands, then one that only
    the build machine sees."""
    bb = busybox_dir(release)
    if userland:
        for d in ("/usr/bin", "/usr/sbin", "/usr/lib", "/usr/share", "/dev"):
            up = "/run/.router" + d.replace("/", "-")
            sb.sh(["mkdir", "-p", up + "/upper", up + "/work"])
            sb.sh(["mount", "-t", "overlay", "overlay", "-o",
                   "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (d, up, up), d])
        os.makedirs(sb.host_path("/var/lock"), exist_ok=True)
        sb.write("/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='%s'\n" % RELEASES[release])
    sb.sh(["mount", "--bind", os.path.join(bb, "busybox"), os.path.realpath("/bin/sh")])
    r = sb.run(["/bin/sh", "-c", "echo $((6 * 7))"])
    if r.out != b"42\n":
        raise SandboxError("/bin/sh is not the router's busybox: %r" % (r,))
    path = os.path.join(sb.fake_dir, "router-bin")
    os.makedirs(path)
    for name in os.listdir(os.path.join(bb, "bin")):
        os.symlink(os.path.join(bb, "busybox"), os.path.join(path, name))
    for name, target in programs.items():
        if os.path.lexists(os.path.join(path, name)):
            os.remove(os.path.join(path, name))
        os.symlink(target, os.path.join(path, name))
    if userland:
        sb.spawn(["/usr/bin/python3", os.path.join(STANDINS, "syslogd")])
        wait_for(lambda: os.path.exists(os.path.join(sb.fake_dir, "syslog.ready")), "the log daemon", 10)
    return path + ":" + _host_only_dir()


def applets(release="23.05"):
    """The names of the applets of `release`'s busybox."""
    return sorted(os.listdir(os.path.join(busybox_dir(release), "bin")))
