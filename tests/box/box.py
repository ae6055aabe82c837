"""A real systemd booted as PID 1 of private namespaces, for tests that need the service
manager: the package's life cycle, the service's sandbox, anything that talks to systemd.

    from box import Box, unavailable

    reason = unavailable()            # None where a box can boot here, else what is missing
    with Box() as box:                # boots; close() always runs, even on a failed test
        box.install(receiver_path, "/usr/local/bin/quorvane-receiver")  # a host file, copied in
        status, out, err = box.run(["systemctl", "is-system-running"])
        box.copy_in("/etc/quorvane/agent.yaml", b"server: http://127.0.0.1:8088\\n")
        print(box.journal("quorvane-agent.service"))
        conf = box.path("/etc/quorvane/agent.yaml")   # the same file, seen from the host

What the box is: `unshare` makes new PID, mount, network, UTS, IPC and cgroup namespaces;
tests/box/boot.sh mounts an overlay of / (its upper layer on a tmpfs of the box's own mount
namespace), a fresh /proc with a read-only /proc/sys, a read-only /sys with the cgroup2 tree of
the box's own cgroup, a /dev with only null, zero, full, random, urandom, tty and kmsg of the host
(bound read-only, so their owner and mode cannot change) and a plain file as console, and tmpfs
on /run and /tmp; then it pivots into that root and execs systemd with container=<name>. The
lower layer is the host's / by default, or another Debian root (Box(root=...), a release root of
scripts/release-root), whose own systemd boots. Whatever the box writes stays in it, and its
network is its own loopback only. A test never runs a file of the host by its host path (the
build tree may be under /tmp, which the box has its own of, or missing from another root):
install() copies it in. Dpkg's policy-rc.d, if the image has one, is removed inside the box so that packages start
their services.

Not the host's: /dev/kmsg is the one kernel log of the machine (a record written in the box is in
the host's log as well; the box's journald is kept away from it); the cgroup2 tree may offer no
controllers, so MemoryMax= and the like are not enforced.

Teardown (close(), the context manager's exit, SIGTERM or SIGINT of the test run): SIGKILL to
the box's PID 1 ends every process of its PID namespace, the mounts go with its mount namespace,
and the box's cgroup directory is removed. Should the test process itself be killed, the kernel
kills the box too (parent-death signals on `unshare` and on the box's PID 1), and the next box
removes the cgroup directory that was left. Nothing is written on the host's disk.
"""

import atexit
import ctypes
import os
import re
import shlex
import signal
import subprocess
import tempfile
import time
import uuid

SYSTEMD = "/lib/systemd/systemd"
BOOT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "boot.sh")
NAMESPACES = ["--pid", "--fork", "--mount", "--net", "--uts", "--ipc", "--propagation", "private"]
# Commands run in the box see this environment, not the test's.
BOX_ENV = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
           "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", "TERM=dumb"]
CGROUP_PREFIX = "qv-box-"
PR_SET_PDEATHSIG = 1


class BoxError(RuntimeError):
    """The box did not boot, or a command could not be run in it."""


def cgroup2_root():
    """The mount point of the host's cgroup2 tree, or None."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[sep + 1] == "cgroup2":
                return fields[4]
    return None


def unavailable(root="/"):
    """Why no box can boot here on root (a sentence for a skip message), or None when one can."""
    if os.geteuid() != 0:
        return "the systemd box needs root (it mounts and makes namespaces)"
    for tool in ("unshare", "nsenter"):
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep)):
            return f"the systemd box needs {tool} (util-linux)"
    if not os.path.isdir(root):
        return f"the systemd box has no root {root}"
    if not os.access(os.path.join(root, SYSTEMD.lstrip("/")), os.X_OK):
        return f"the systemd box needs systemd: {SYSTEMD} is missing in {root}"
    with open("/proc/filesystems") as f:
        filesystems = f.read().split()
    if "overlay" not in filesystems and not os.path.isdir("/sys/module/overlay"):
        return "the systemd box needs overlayfs, which this kernel does not offer"
    if "cgroup2" not in filesystems or cgroup2_root() is None:
        return "the systemd box needs a mounted cgroup2 tree"
    r = subprocess.run(["unshare", *NAMESPACES, "--cgroup", "true"], capture_output=True,
                       text=True, timeout=30)
    if r.returncode != 0:
        return f"the systemd box needs new namespaces, which unshare is refused: {r.stderr.strip()}"
    return None


def _die_with_parent():
    """In the child before exec: SIGKILL when the process that started it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _populated(cgroup):
    try:
        with open(os.path.join(cgroup, "cgroup.events")) as f:
            return "populated 1" in f.read()
    except FileNotFoundError:
        return False


def _remove_cgroup(cgroup, timeout=30):
    """Removes an emptied cgroup directory and those below it, deepest first."""
    deadline = time.monotonic() + timeout
    while _populated(cgroup) and time.monotonic() < deadline:
        time.sleep(0.05)
    for top, dirs, _ in os.walk(cgroup, topdown=False):
        for d in [os.path.join(top, d) for d in dirs] + ([cgroup] if top == cgroup else []):
            while True:
                try:
                    os.rmdir(d)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    # EBUSY while the last exiting process is being released.
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)


def _remove_stale_cgroups(root):
    """Removes the cgroups of boxes whose test process is gone (killed before it could)."""
    for name in os.listdir(root):
        m = re.fullmatch(re.escape(CGROUP_PREFIX) + r"(\d+)-[0-9a-f]+", name)
        path = os.path.join(root, name)
        if m and not _alive(int(m.group(1))) and not _populated(path):
            _remove_cgroup(path, timeout=5)


class Box:
    """One booted systemd; see the module's description. Not thread-safe."""

    def __init__(self, name="qv-box", boot_timeout=90, root="/"):
        self.name = name
        self.root = os.path.realpath(root)
        self.boot_timeout = boot_timeout
        self.pid = None          # the box's PID 1, as the host sees it
        self._unshare = None
        self._log = None
        self._cgroup = None
        self._old_sigterm = None

    def __enter__(self):
        return self.boot()

    def __exit__(self, *exc):
        self.close()
        return False

    def boot(self):
        """Boots the box and waits until systemd reports "running" (or "degraded")."""
        reason = unavailable(self.root)
        if reason:
            raise BoxError(reason)
        self._catch_sigterm()
        atexit.register(self.close)
        try:
            self._start()
            self._wait_running()
            # Let dpkg start the services of the packages installed in the box.
            self.run(["rm", "-f", "/usr/sbin/policy-rc.d"], check=True)
        except BaseException:
            self.close()
            raise
        return self

    def _start(self):
        root = cgroup2_root()
        _remove_stale_cgroups(root)
        self._cgroup = os.path.join(root, f"{CGROUP_PREFIX}{os.getpid()}-{uuid.uuid4().hex[:8]}")
        os.mkdir(self._cgroup)
        self._log = tempfile.TemporaryFile()
        # --kill-child: the box's PID 1 gets SIGKILL when unshare ends, and unshare gets it
        # when this process ends, so a killed test run takes its box with it.
        self._unshare = subprocess.Popen(
            ["unshare", *NAMESPACES, "--kill-child", BOOT_SCRIPT, "enter", self._cgroup,
             self.name, self.root],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent)
        upid = self._unshare.pid

        def systemd_pid():
            try:
                with open(f"/proc/{upid}/task/{upid}/children") as f:
                    children = f.read().split()
                if children:
                    with open(f"/proc/{children[0]}/comm") as f:
                        if f.read().strip() == "systemd":
                            return int(children[0])
            except OSError:
                pass
            return None

        self.pid = self._until(systemd_pid, "systemd to start")

    def _wait_running(self):
        state = {}

        def running():
            if not os.path.exists(self.path("/run/systemd/private")):
                return False
            state["now"] = self.run(["systemctl", "is-system-running"])[1].strip()
            return state["now"] in ("running", "degraded")

        self._until(running, "the box's systemd to finish booting")
        if state["now"] == "degraded":
            print("box: booted degraded:\n" + self.run(["systemctl", "--failed", "--no-pager"])[1])

    def _until(self, predicate, what):
        deadline = time.monotonic() + self.boot_timeout
        while True:
            value = predicate()
            if value:
                return value
            if self._unshare.poll() is not None:
                raise BoxError(f"the box ended while waiting for {what} (status "
                               f"{self._unshare.returncode}): {self._output()}")
            if time.monotonic() > deadline:
                raise BoxError(f"waited {self.boot_timeout} s for {what}: {self._output()}")
            time.sleep(0.05)

    def _output(self):
        self._log.seek(0)
        return self._log.read().decode(errors="replace").strip()

    def run(self, cmd, input=None, timeout=120, check=False):
        """Runs cmd (a list, or a string for sh -c) in the box as root, in a clean environment,
        and returns (status, stdout, stderr) as texts. input (text or bytes) is its standard
        input. check=True raises BoxError on a non-zero status."""
        if self.pid is None:
            raise BoxError("the box is not booted")
        argv = ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        if isinstance(input, str):
            input = input.encode()
        r = subprocess.run(["nsenter", "-t", str(self.pid), "-a", "env", "-i", *BOX_ENV, *argv],
                           input=input, capture_output=True, timeout=timeout,
                           stdin=None if input is not None else subprocess.DEVNULL)
        out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
        if check and r.returncode != 0:
            raise BoxError(f"{shlex.join(argv)}: status {r.returncode}: {err}{out}")
        return r.returncode, out, err

    def copy_in(self, path, data, mode=0o644):
        """Writes data (text or bytes) to path in the box, making its directory."""
        self.run(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cat >"$1" && chmod "$2" "$1"',
                  "copy_in", path, format(mode, "o")], input=data, check=True)

    def install(self, host_path, path, mode=0o755):
        """Copies the host's file host_path to path in the box (a program, by default) and
        returns path."""
        with open(host_path, "rb") as f:
            self.copy_in(path, f.read(), mode)
        return path

    def journal(self, unit=None):
        """The box's journal (of one unit when named) as text, for a failing test's log."""
        args = ["journalctl", "--no-pager", "-o", "short-precise"] + (["-u", unit] if unit else [])
        status, out, err = self.run(args)
        return out + err

    def path(self, path):
        """path in the box as the host reaches it (through /proc/<pid>/root), for reading
        files that live in the box. Not for SQLite, which resolves that link to the host's
        own /: query a database in the box with run(["sqlite3", ...])."""
        return f"/proc/{self.pid}/root/{path.lstrip('/')}"

    def close(self):
        """Ends the box: kills its PID 1 (and so every process in it), lets its mounts go and
        removes its cgroup. Safe to call more than once."""
        try:
            if self._unshare is not None:
                if self._unshare.poll() is None:
                    if self.pid is not None and _alive(self.pid):
                        os.kill(self.pid, signal.SIGKILL)
                    try:
                        self._unshare.wait(30)
                    except subprocess.TimeoutExpired:
                        self._unshare.kill()
                        self._unshare.wait()
                self._unshare = None
            if self._cgroup is not None:
                _remove_cgroup(self._cgroup)
                self._cgroup = None
        finally:
            if self._log is not None:
                self._log.close()
                self._log = None
            self.pid = None
            self._restore_sigterm()
            atexit.unregister(self.close)

    def _catch_sigterm(self):
        """SIGTERM of the test run unwinds like SIGINT, so that close() runs."""
        def interrupted(signum, frame):
            raise KeyboardInterrupt(f"signal {signum}")
        try:
            if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
                self._old_sigterm = signal.signal(signal.SIGTERM, interrupted)
        except ValueError:
            pass  # not the main thread: the parent-death signals still end the box

    def _restore_sigterm(self):
        if self._old_sigterm is not None:
            signal.signal(signal.SIGTERM, self._old_sigterm)
            self._old_sigterm = None
