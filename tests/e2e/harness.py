"""A private system for one end-to-end test.

Sandbox() starts a holder process in new mount, network and PID namespaces.
Inside, /etc is an overlay (writes go to a tmpfs, the host's /etc is the lower
layer), /run (and so /var/run) and /tmp are fresh tmpfs mounts, and loopback is
up, so the program under test uses its real paths (/etc/xray/run.json,
/var/run/xray/pending-apply, /tmp/tovrask-test.json) and the real nft and ip
act on the namespace's own tables. Commands enter the namespaces with nsenter
and find the stand-ins of tests/fakes first on PATH.

The fakes are driven by files in a per-test directory on the host's /tmp,
bind-mounted at the same path inside, and named to them by TOVRASK_FAKE_DIR;
they append every call to calls.log there.

Closing the sandbox kills the holder, which is PID 1 of the namespace: the
kernel then kills every process left inside (detached ones included), and the
mounts and the network namespace go with the last of them.

    with Sandbox() as sb:
        sb.fake_uci_export(text)
        r = sb.run([TOVRASK, "gen"])
        assert r.rc == 0, r.err
"""

import collections
import ctypes
import os
import select
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKES = os.path.join(ROOT, "tests", "fakes")
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

DEFAULT_TIMEOUT = 30
START_TIMEOUT = 10

Result = collections.namedtuple("Result", "rc out err")


def _binary_hint():
    return os.path.abspath(os.environ.get("TOVRASK_BIN") or os.path.join(ROOT, "build", "tovrask"))


def tovrask_bin():
    """The binary under test: TOVRASK_BIN, or the default build directory."""
    path = os.environ.get("TOVRASK_BIN") or os.path.join(ROOT, "build", "tovrask")
    if not os.access(path, os.X_OK):
        raise SandboxError("no tovrask binary at %s (set TOVRASK_BIN)" % path)
    return os.path.abspath(path)


def wait_for(cond, what, limit=30):
    """Polls cond until it holds; fails the test after `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class SandboxTestCase(unittest.TestCase):
    """A test with a fresh sandbox per test (self.sb) and the binary (self.bin)."""

    @classmethod
    def setUpClass(cls):
        cls.bin = tovrask_bin()

    def setUp(self):
        self.sb = Sandbox()
        self.sb.start()
        self.addCleanup(self.sb.close)


class SandboxError(Exception):
    pass


# The holder: run by unshare as PID 1 of the new namespaces, with the fake
# directory as its argument. It sets the sandbox up with system calls rather
# than mount(8) and ip(8), which keeps the start fast, says "ready", and then
# reaps orphans: a detached process that exits would otherwise stay a zombie,
# and pgrep counts zombies.
_HOLDER = r"""
import ctypes, fcntl, os, shutil, signal, socket, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_MOVE = 4096, 8192

def mount(src, target, fstype, flags=0, data=None):
    if libc.mount(src.encode(), target.encode(), fstype and fstype.encode(), flags,
                  data and data.encode()) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (fstype or src, target, os.strerror(e)))

try:
    mount("sandbox-run", "/run", "tmpfs", 0, "mode=0755")
    for sub in ("etc-upper", "etc-work"):
        os.makedirs("/run/.sandbox/" + sub)
    try:
        mount("sandbox-etc", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/run/.sandbox/etc-upper,workdir=/run/.sandbox/etc-work")
    except OSError:
        # No overlay support: a tmpfs copy serves the same purpose, only slower.
        shutil.copytree("/etc", "/run/.sandbox/etc-copy", symlinks=True)
        mount("/run/.sandbox/etc-copy", "/etc", None, MS_BIND)
    # A private /tmp. The fake directory, and the checkout and the binary
    # when they live under /tmp (a CI clone may), are carried over to the
    # same paths.
    keep = []
    for p in sys.argv[1:]:
        if p.startswith("/tmp/") and not any(p == k or p.startswith(k + "/") for k in keep):
            keep = [k for k in keep if not k.startswith(p + "/")] + [p]
    for i, p in enumerate(keep):
        os.makedirs("/run/.sandbox/keep%d" % i)
        mount(p, "/run/.sandbox/keep%d" % i, None, MS_BIND)
    mount("sandbox-tmp", "/tmp", "tmpfs", 0, "mode=1777")
    for i, p in enumerate(keep):
        os.makedirs(p)
        mount("/run/.sandbox/keep%d" % i, p, None, MS_MOVE)
    # Loopback up: SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flags = struct.unpack("16sh22x", fcntl.ioctl(s, 0x8913, struct.pack("16sh22x", b"lo", 0)))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sh22x", b"lo", flags | 1))
    s.close()
    os.chdir("/")
except OSError as e:
    sys.stderr.write("sandbox setup: %s\n" % e)
    sys.exit(1)

signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCHLD])
sys.stdout.write("ready\n")
sys.stdout.flush()
os.close(1)
os.close(2)
while True:
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    signal.sigtimedwait([signal.SIGCHLD], 1.0)
"""


_LIBC = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    PR_SET_PDEATHSIG = 1
    _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _write_host(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class Sandbox:
    def __init__(self, timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        self.fake_dir = None
        self.pid = None  # host PID of the holder
        self._unshare = None
        self._spawned = []

    # ---- life cycle ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        self.fake_dir = tempfile.mkdtemp(prefix="tovrask-sb-", dir="/tmp")
        os.chmod(self.fake_dir, 0o755)
        open(os.path.join(self.fake_dir, "calls.log"), "wb").close()
        try:
            self._start_holder()
        except BaseException:
            self.close()
            raise

    def _start_holder(self):
        # --kill-child and the parent-death signal tie the namespace to this
        # process: a test runner that is killed leaves nothing running.
        argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                "--propagation", "private", sys.executable, "-S", "-I", "-c", _HOLDER,
                self.fake_dir, ROOT, os.path.dirname(_binary_hint())]
        self._unshare = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, start_new_session=True,
                                         preexec_fn=_die_with_parent)
        out = self._unshare.stdout
        deadline = time.monotonic() + START_TIMEOUT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                raise SandboxError("sandbox did not start within %ds" % START_TIMEOUT)
            chunk = os.read(out.fileno(), 64)
            if not chunk:
                self._unshare.wait(5)
                raise SandboxError("sandbox setup failed (status %s): %s" % (
                    self._unshare.returncode, self._unshare.stderr.read().decode(errors="replace")))
            line += chunk
        if line != b"ready\n":
            raise SandboxError("sandbox setup said %r" % line)
        self.pid = self._holder_pid(self._unshare.pid)

    @staticmethod
    def _holder_pid(parent):
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                kids = f.read().split()
        except OSError:
            kids = []
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open("/proc/%s/stat" % entry) as f:
                            if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                                kids.append(entry)
                    except (OSError, IndexError, ValueError):
                        pass
        if len(kids) != 1:
            raise SandboxError("cannot find the sandbox holder under unshare %d: %r" % (parent, kids))
        return int(kids[0])

    def close(self):
        for p in self._spawned:
            if p.poll() is None:
                self._killpg(p)
        self._spawned = []
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.pid = None
        if self._unshare is not None:
            try:
                self._unshare.wait(10)
            except subprocess.TimeoutExpired:
                self._killpg(self._unshare)
            for f in (self._unshare.stdout, self._unshare.stderr):
                f.close()
            self._unshare = None
        if self.fake_dir is not None:
            shutil.rmtree(self.fake_dir, ignore_errors=True)
            self.fake_dir = None

    @staticmethod
    def _killpg(p):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            pass

    # ---- running commands inside ----

    def env(self, env=None, hide=()):
        """The environment of a command: a clean one with the fakes first on
        PATH. `env` adds or (with None values) removes variables; `hide` names
        fakes that must not be found."""
        fakes = FAKES
        if hide:
            fakes = os.path.join(self.fake_dir, "path-without-" + "-".join(sorted(hide)))
            if not os.path.isdir(fakes):
                os.makedirs(fakes)
                for name in os.listdir(FAKES):
                    if name not in hide:
                        os.symlink(os.path.join(FAKES, name), os.path.join(fakes, name))
        e = {"PATH": fakes + ":" + SYSTEM_PATH, "TOVRASK_FAKE_DIR": self.fake_dir,
             "HOME": "/root", "LC_ALL": "C.UTF-8"}
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return e

    def _argv(self, argv):
        if self.pid is None:
            raise SandboxError("sandbox is not running")
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "-p", "-r", "-w", "--", *argv]

    def run(self, argv, env=None, hide=(), stdin=b"", timeout=None):
        """Runs argv inside and waits; returns Result(rc, out, err) with bytes."""
        if isinstance(stdin, str):
            stdin = stdin.encode()
        p = subprocess.Popen(self._argv(argv), env=self.env(env, hide), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        limit = timeout or self.timeout
        try:
            out, err, why = self._collect(p, stdin, limit)
        finally:
            for f in (p.stdin, p.stdout, p.stderr):
                if not f.closed:
                    f.close()
        if why:
            raise SandboxError("%s %s\nstdout: %r\nstderr: %r" % (
                shlex.join(argv), why, out[-2000:], err[-2000:]))
        return Result(p.returncode, out, err)

    def _collect(self, p, stdin, limit):
        """Feeds stdin and reads both streams until the command has exited and
        the streams are closed. Returns (out, err, failure text or None)."""
        deadline = time.monotonic() + limit
        bufs = {p.stdout: bytearray(), p.stderr: bytearray()}
        sel = selectors.DefaultSelector()
        for f in bufs:
            os.set_blocking(f.fileno(), False)
            sel.register(f, selectors.EVENT_READ)
        if stdin:
            os.set_blocking(p.stdin.fileno(), False)
            sel.register(p.stdin, selectors.EVENT_WRITE)
        else:
            p.stdin.close()
        pending = memoryview(stdin)
        why = None
        exited_at = None
        while sel.get_map():
            now = time.monotonic()
            if exited_at is None and p.poll() is not None:
                exited_at = now
            if now >= deadline:
                self._killpg(p)
                why = "timed out after %ss" % limit
                break
            if exited_at is not None and now - exited_at > 1.0:
                # A process started by the command holds its output open: a
                # detached child that did not let go of the caller's streams.
                why = ("exited with status %d, but a process it started still holds "
                       "its standard output or error open" % p.returncode)
                break
            for key, _ in sel.select(min(0.1, deadline - now)):
                f = key.fileobj
                if f is p.stdin:
                    try:
                        n = os.write(f.fileno(), pending[:65536])
                    except BrokenPipeError:
                        n = len(pending)
                    pending = pending[n:]
                    if not pending:
                        sel.unregister(f)
                        f.close()
                    continue
                chunk = os.read(f.fileno(), 65536)
                if chunk:
                    bufs[f] += chunk
                else:
                    sel.unregister(f)
        sel.close()
        if why is None:
            p.wait()
        return bytes(bufs[p.stdout]), bytes(bufs[p.stderr]), why

    def sh(self, argv, timeout=None):
        """Runs a system tool inside (nft, ip, ...); fails the test when it
        fails and returns its standard output as text."""
        r = self.run(argv, timeout=timeout)
        if r.rc != 0:
            raise SandboxError("%s: exit status %d\n%s%s" % (
                shlex.join(argv), r.rc, r.out.decode(errors="replace"), r.err.decode(errors="replace")))
        return r.out.decode()

    def spawn(self, argv, env=None):
        """Starts argv inside without waiting; it is killed when the sandbox
        closes, if it has not ended before."""
        p = subprocess.Popen(self._argv(argv), env=self.env(env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self._spawned.append(p)
        return p

    # ---- files inside ----

    def host_path(self, path):
        """The host path through which `path` inside the sandbox is reached.
        Symbolic links are resolved here against the sandbox's root: the
        kernel would resolve an absolute link (/var/run -> /run) against the
        host's."""
        if not path.startswith("/"):
            raise SandboxError("sandbox paths are absolute: %r" % path)
        base = "/proc/%d/root" % self.pid
        parts = [p for p in path.split("/") if p]
        done = []
        hops = 0
        while parts:
            name = parts.pop(0)
            if name == ".":
                continue
            if name == "..":
                if done:
                    done.pop()
                continue
            cand = base + "/" + "/".join(done + [name])
            if os.path.islink(cand):
                hops += 1
                if hops > 40:
                    raise SandboxError("too many symbolic links in %r" % path)
                target = os.readlink(cand)
                if target.startswith("/"):
                    done = []
                parts = [p for p in target.split("/") if p] + parts
                continue
            done.append(name)
        return base + "/" + "/".join(done)

    def write(self, path, data, mode=0o644):
        """Writes a file inside, creating its directories."""
        _write_host(self.host_path(path), data, mode)

    def read(self, path):
        """The text of a file inside."""
        with open(self.host_path(path), "rb") as f:
            return f.read().decode()

    def read_bytes(self, path):
        with open(self.host_path(path), "rb") as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.host_path(path))

    def listdir(self, path):
        return sorted(os.listdir(self.host_path(path)))

    # ---- driving the fakes ----

    def _fake(self, *name):
        return os.path.join(self.fake_dir, *name)

    def _set(self, name, data):
        path = self._fake(name)
        if data is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            _write_host(path, data)

    def fake_uci_export(self, text, package="xray"):
        """What `uci -q export PACKAGE` prints; None makes it fail (exit 1)."""
        self._set("uci/export-" + package, text)

    def fake_uci_get(self, values):
        """Values for `uci [-q] get KEY` (a dict); keys not in it fail."""
        bad = [k for k, v in values.items() if "=" in k or "\n" in k + v]
        if bad:
            raise SandboxError("uci get values must be single-line key=value: %r" % bad)
        self._set("uci/get", "".join("%s=%s\n" % kv for kv in values.items()))

    def fake_ubus(self, path, reply, method="status"):
        """What `ubus call PATH METHOD` prints; None makes it fail (exit 4).
        A dict or list is written as JSON."""
        if isinstance(reply, (dict, list)):
            import json
            reply = json.dumps(reply)
        self._set("ubus/%s.%s" % (path, method), reply)

    def fake_procd(self, services):
        """procd's services as `ubus call service list` prints them: a dict
        of service name to {"instances": {...}}; the fake prints only the
        service a message names, as procd does. None: procd does not answer."""
        self.fake_ubus("service", services, method="list")

    def fake_iface(self, name, reply):
        """ubus status of the logical network `name`."""
        self.fake_ubus("network.interface." + name, reply)

    def fake_xray_test(self, rc, output=""):
        """The status and output of `xray -test` once the document passes the
        fake's own checks; rc None restores the default (accept)."""
        self._set("xray/test.rc", None if rc is None else "%d\n" % rc)
        self._set("xray/test.out", None if rc is None else output)

    def fake_xray_api(self, command, output, rc=0, arg=None):
        """What `xray api COMMAND ...` prints and its status; with `arg` only
        for calls whose last argument is `arg` (a balancer tag of `bi`).
        output None makes the call fail as an unreachable API does."""
        name = "xray/api-" + command + ("" if arg is None else "-" + arg)
        self._set(name + ".out", output)
        self._set(name + ".rc", None if output is None else "%d\n" % rc)

    def fake_service(self, rc, output=""):
        """Status and output of `service ...` (and of the init script)."""
        self._set("service/rc", "%d\n" % rc)
        self._set("service/out", output)

    def fake_service_hang(self, seconds):
        """Makes `service ...` sleep that long before answering; None stops it."""
        self._set("service/sleep", None if seconds is None else "%d\n" % seconds)

    def install_init_script(self):
        """Puts /etc/init.d/xray inside: it answers like the service fake and
        logs itself as /etc/init.d/xray."""
        self.write("/etc/init.d/xray",
                   "#!/bin/sh\nTOVRASK_FAKE_AS=/etc/init.d/xray exec %s \"$@\"\n"
                   % shlex.quote(os.path.join(FAKES, "service")), 0o755)

    def start_xray(self):
        """Starts the fake xray as a long-running process, so that
        `pgrep -x xray` finds it."""
        return self.spawn(["xray", "run", "-c", "/etc/xray/run.json"])

    def xray_tested(self):
        """The last document that the fake `xray -test` was given, or None."""
        try:
            with open(self._fake("xray", "last-tested.json"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def calls(self):
        """The fakes' log, one line per call in order: the program name and
        its arguments, each quoted as a POSIX shell word where needed."""
        with open(self._fake("calls.log"), "rb") as f:
            return f.read().decode().splitlines()

    def clear_calls(self):
        open(self._fake("calls.log"), "wb").close()
