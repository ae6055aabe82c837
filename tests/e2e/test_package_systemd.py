"""The package's life under a real systemd, booted in a box of private namespaces
(tests/box): install, enrol, run sandboxed, restart, stop, upgrade, remove and purge. For this
machine's release, or for another one (QV_RELEASE, see release.py) under that release's systemd."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "box"))
from box import Box, unavailable  # noqa: E402
from harness import RECEIVER, TOKEN, Receiver, wait_for  # noqa: E402
from release import box_root, package_args  # noqa: E402
from test_package import PACKAGE_DIR, SERVICE, SOURCE, program_version, run, seconds, \
    the_packages  # noqa: E402

CONF = "/etc/quorvane/agent.yaml"
STATE_DIR = "/var/lib/quorvane"
SERVICE_UNITS = [SERVICE, "quorvane-agent-firewall.service", "quorvane-agent-inventory.service"]
TIMERS = ["quorvane-agent-firewall.timer", "quorvane-agent-inventory.timer"]
NOT_NAMED = "no server is named; set `server:` in the configuration and enrol"
# The upgrade's package: the same tree under a newer version, built once per package.
UPGRADE_DIR = os.path.join(PACKAGE_DIR, "upgrade")


class NewerPackage:
    """The package rebuilt with a version above deb's. The build runs beside the test until
    path() needs it, and is kept in UPGRADE_DIR for the next runs while deb stays the same."""

    def __init__(self, deb):
        with open(deb, "rb") as f:
            self.key = hashlib.sha256(f.read()).hexdigest()
        self.stamp = os.path.join(UPGRADE_DIR, "base.sha256")
        self.version = program_version(run("dpkg-deb", "-f", deb, "Version").stdout.strip()) \
            + "+upgrade1"
        arch = run("dpkg-architecture", "-qDEB_HOST_ARCH").stdout.strip()
        self.deb = os.path.join(UPGRADE_DIR,
                                f"quorvane-agent_{self.version.replace('-', '~')}_{arch}.deb")
        self.build = None
        if os.path.exists(self.deb) and os.path.exists(self.stamp):
            with open(self.stamp) as f:
                if f.read() == self.key:
                    return
        shutil.rmtree(UPGRADE_DIR, ignore_errors=True)
        os.makedirs(UPGRADE_DIR)
        self.log = open(os.path.join(UPGRADE_DIR, "build.out"), "w+")
        self.build = subprocess.Popen(
            [os.path.join(SOURCE, "scripts/package"), *package_args(), UPGRADE_DIR],
            stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True,
            env=dict(os.environ, QV_VERSION=self.version))

    def path(self):
        if self.build is not None:
            status = self.build.wait(1800)
            self.build = None
            self.log.seek(0)
            output = self.log.read()
            self.log.close()
            assert status == 0 and os.path.exists(self.deb), f"scripts/package: {output}"
            with open(self.stamp, "w") as f:
                f.write(self.key)
        return self.deb

    def stop(self):
        """Ends a build the test no longer waits for (the next run starts it afresh)."""
        if self.build is not None:
            os.killpg(self.build.pid, signal.SIGTERM)
            self.build.wait()
            self.build = None
            self.log.close()


def box_query(box, db, sql):
    """The rows of a read-only query on an SQLite database in the box, as tuples."""
    status, out, err = box.run(["sqlite3", "-readonly", "-json", db, sql])
    assert status == 0, err
    return [tuple(row.values()) for row in json.loads(out or "[]")]


class BoxReceiver(Receiver):
    """The development receiver, run by the box's systemd on the box's loopback; its database
    is read from the host through the box's root."""

    UNIT = "qv-receiver.service"

    def __init__(self, box, port=8088):
        self.box = box
        self.url = f"http://127.0.0.1:{port}"
        program = box.install(RECEIVER, "/usr/local/bin/quorvane-receiver")
        box.run(["systemd-run", "--unit", self.UNIT, "-p", "StateDirectory=qv-receiver",
                 program, "--listen", f"127.0.0.1:{port}", "--token", TOKEN,
                 "--db", "/var/lib/qv-receiver/receiver.db"], check=True)
        self.db = "/var/lib/qv-receiver/receiver.db"
        ok = wait_for(lambda: self.box.run(["curl", "-sf", self.url + "/_control"])[0] == 0, 30,
                      step=0.3)
        assert ok, box.journal(self.UNIT)

    def query(self, sql, args=()):
        assert not args, "the box's queries take no parameters"
        return box_query(self.box, self.db, sql)

    def control(self, **settings):
        status, out, err = self.box.run(["curl", "-sSf", "-X", "POST", "--data",
                                         json.dumps(settings), self.url + "/_control"])
        assert status == 0, err
        return json.loads(out)

    def samples(self):
        return [json.loads(r[0]) for r in self.query("SELECT json FROM samples ORDER BY id")]


class SystemdInstall(unittest.TestCase):
    """One box for the whole life of the package; each step builds on the one before."""

    @classmethod
    def setUpClass(cls):
        cls.root = box_root()
        reason = unavailable(cls.root)
        if reason:
            raise unittest.SkipTest(reason)
        if not RECEIVER or not os.path.exists(RECEIVER):
            raise unittest.SkipTest(f"no development receiver (QV_RECEIVER={RECEIVER}) built "
                                    "for the box's release")
        cls.deb, _ = the_packages()
        cls.newer = NewerPackage(cls.deb)
        cls.addClassCleanup(cls.newer.stop)

    # Helpers: everything runs in the box.

    def sh(self, cmd, input=None, timeout=120):
        """Runs cmd in the box; fails the test unless it exits 0; returns its output."""
        status, out, err = self.box.run(cmd, input=input, timeout=timeout)
        self.assertEqual(status, 0, f"{cmd}: {err}{out}")
        return out

    def show(self, unit, prop):
        return self.box.run(["systemctl", "show", "-P", prop, unit])[1].strip()

    def state(self, sql):
        """A query on the agent's state database, read-only."""
        return box_query(self.box, STATE_DIR + "/agent.db", sql)

    def queued_ts(self):
        return [json.loads(r[0])["ts"] for r in self.state("SELECT data FROM queue")]

    def wait(self, predicate, what, timeout=60):
        # Each look into the box starts a process or two: a few looks a second are enough.
        self.assertTrue(wait_for(predicate, timeout, step=0.3), f"waited {timeout} s for {what}")

    def sample_with(self, test):
        return next((s for s in self.receiver.samples() if test(s.get("extra", {}))), None)

    def test_install_enrol_run_upgrade_remove_purge(self):
        with Box(root=self.root) as self.box:
            try:
                self.firewall_counter()
                self.install()
                self.security()
                self.enrol()
                self.sandboxed_readers()
                self.killed_and_restarted()
                self.stopped_while_the_server_stalls()
                self.upgraded()
                self.removed_and_purged()
            except BaseException:
                print("== the box's journal\n" + self.box.journal())
                raise

    def firewall_counter(self):
        """A counter of the box's own firewall that counts the box's loopback traffic; the
        firewall timer first runs 15 s after the box booted."""
        self.sh("nft add table inet qvtest && nft add counter inet qvtest lo && "
                "nft add chain inet qvtest out '{ type filter hook output priority 0; }' && "
                "nft add rule inet qvtest out oif lo counter name lo")

    def install(self):
        self.sh(["dpkg", "-i", self.box_copy(self.deb)])
        for u in [SERVICE] + TIMERS:
            self.assertEqual(self.box.run(["systemctl", "is-enabled", u])[1].strip(), "enabled", u)
        for u in TIMERS:
            self.assertEqual(self.show(u, "ActiveState"), "active", u)
            self.assertIn(u, self.sh(["systemctl", "list-timers", "--all", "--no-pager"]))
        self.assertEqual(os.stat(self.box.path(STATE_DIR)).st_mode & 0o777, 0o700)
        # The configuration may hold a password: root's alone.
        self.assertEqual(self.sh(["stat", "-c", "%a %U:%G", CONF]).strip(), "640 root:root")
        # Not configured: status 2, failed and not restarted, until enrol starts it.
        self.wait(lambda: self.show(SERVICE, "ActiveState") == "failed", "the service to fail")
        self.assertEqual(self.show(SERVICE, "ExecMainStatus"), "2")
        self.assertEqual(self.show(SERVICE, "NRestarts"), "0")
        self.assertIn(NOT_NAMED, self.box.journal(SERVICE))
        self.assertEqual(self.box.run(["quorvane-agent", "-t"]),
                         (2, "", f"{CONF}: no server is named; set `server:` and enrol\n"))

    def security(self):
        """The units' exposure as the running manager sees it; the service's must not exceed
        the level the README states."""
        scores = {}
        for unit in SERVICE_UNITS:
            out = self.box.run(["systemd-analyze", "security", "--no-pager", unit])[1]
            print(f"systemd-analyze security {unit} (in the box):\n{out}")
            m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
            self.assertIsNotNone(m, out)
            scores[unit] = float(m.group(1))
        with open(os.path.join(SOURCE, "README.md")) as f:
            stated = re.search(r"exposure level of (\d+\.\d+)", f.read())
        self.assertIsNotNone(stated, "the README states no exposure level")
        self.assertLessEqual(scores[SERVICE], float(stated.group(1)))

    def box_copy(self, deb):
        """deb copied into the box's /tmp, where dpkg reads it."""
        path = "/tmp/" + os.path.basename(deb)
        with open(deb, "rb") as f:
            self.box.copy_in(path, f.read())
        return path

    def enrol(self):
        self.receiver = BoxReceiver(self.box)
        with open(self.box.path(CONF)) as f:
            text = f.read()
        self.box.copy_in(CONF, re.sub(r"(?m)^# server: .*$", f"server: {self.receiver.url}", text))
        self.assertEqual(self.box.run(["quorvane-agent", "-t"])[0], 0)
        out = self.sh(["quorvane-agent", "enrol", TOKEN], timeout=90)
        self.assertIn("agent restarted, pushing every second", out)
        self.wait(lambda: len(self.receiver.sample_ts()) >= 3, "samples")
        self.assertEqual(self.show(SERVICE, "ActiveState"), "active")

    def sandboxed_readers(self):
        """What the sandbox must let the service and the timers' services read and write."""
        # A kernel record written in the box; the service follows /dev/kmsg.
        tag = uuid.uuid4().hex[:12]
        message = f"quorvane-agent box {tag}: Buffer I/O error on dev qvbox0 (a test record)"
        self.sh(["sh", "-c", 'printf "<3>%s\\n" "$1" >/dev/kmsg', "kmsg", message])
        self.wait(lambda: self.sample_with(
            lambda e: any(k["text"] == message and k["kind"] == "io" for k in e.get("kernel", []))),
            "the kernel record in a sample", 20)
        # The users: every process of the box belongs to root.
        self.wait(lambda: self.sample_with(
            lambda e: any(u["name"] == "root" and u["n"] >= 1 for u in e.get("users", []))),
            "a sample with the users", 20)
        # The firewall timer's service reads the box's counter; the next samples carry it.
        self.wait(lambda: self.sample_with(lambda e: "qvtest/lo" in e.get("nft", {})),
                  "the firewall counter in a sample", 60)
        self.assertEqual(self.show("quorvane-agent-firewall.service", "Result"), "success")
        # The inventory service, started by hand, stores the disks and sends its report.
        self.sh(["systemctl", "start", "quorvane-agent-inventory.service"], timeout=300)
        self.assertEqual(self.show("quorvane-agent-inventory.service", "Result"), "success")
        self.assertEqual(len(self.state("SELECT value FROM kv WHERE key = 'disks'")), 1)
        self.assertEqual(len(self.receiver.query("SELECT id FROM inventories")), 1)

    def queue_some(self):
        """Lets the server refuse pushes until samples wait in the queue; returns their ts."""
        self.receiver.control(status=503)
        self.wait(lambda: len(self.queued_ts()) >= 2, "samples in the queue", 30)
        return self.queued_ts()

    def delivered(self, queued):
        """Nothing queued before went; the server accepts again; every queued sample arrives."""
        kept = self.queued_ts()
        self.assertLessEqual(set(queued), set(kept))
        queued = kept
        self.receiver.control(status=0)
        self.wait(lambda: set(queued) <= set(self.receiver.sample_ts()),
                  "the queued samples to arrive")

    def killed_and_restarted(self):
        queued = self.queue_some()
        pid = self.show(SERVICE, "MainPID")
        self.sh(["systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", SERVICE])
        self.wait(lambda: self.show(SERVICE, "NRestarts") == "1"
                  and self.show(SERVICE, "ActiveState") == "active", "the restart", 30)
        self.assertNotEqual(self.show(SERVICE, "MainPID"), pid)
        self.delivered(queued)

    def stopped_while_the_server_stalls(self):
        """The last push has 10 s; the stop ends well within TimeoutStopSec, and cleanly."""
        self.receiver.control(delay_ms=20000)
        limit = seconds(self.show(SERVICE, "TimeoutStopUSec"))
        start = time.monotonic()
        self.sh(["systemctl", "stop", SERVICE], timeout=limit + 30)
        took = time.monotonic() - start
        print(f"systemctl stop with a stalled server: {took:.1f} s (TimeoutStopSec {limit:.0f} s)")
        self.assertLess(took, limit)
        self.assertEqual((self.show(SERVICE, "Result"), self.show(SERVICE, "ExecMainStatus")),
                         ("success", "0"))
        self.assertRegex(self.box.journal(SERVICE), r"msg=stopping queued=\d+")
        self.receiver.control(delay_ms=0)
        self.sh(["systemctl", "start", SERVICE])

    def upgraded(self):
        with open(self.box.path(CONF)) as f:
            conf = f.read()
        queued = self.queue_some()
        pid = self.show(SERVICE, "MainPID")
        # No terminal: a conffile prompt would fail the install instead of waiting.
        out = self.sh(["dpkg", "-i", self.box_copy(self.newer.path())], input=b"")
        self.assertNotIn("Configuration file", out)
        with open(self.box.path(CONF)) as f:
            self.assertEqual(f.read(), conf)
        self.assertEqual(self.show(SERVICE, "ActiveState"), "active")
        self.assertNotEqual(self.show(SERVICE, "MainPID"), pid)
        self.assertEqual(self.sh(["quorvane-agent", "-version"]).splitlines()[0],
                         f"quorvane-agent {self.newer.version}")
        started = f'msg="agent started" version={self.newer.version} '
        self.wait(lambda: started in self.box.journal(SERVICE), "the new binary to start", 30)
        self.assertIn("enrolled as", self.sh(["quorvane-agent", "status"]))
        self.delivered(queued)

    def removed_and_purged(self):
        self.sh(["dpkg", "--remove", "quorvane-agent"])
        self.assertNotEqual(self.show(SERVICE, "ActiveState"), "active")
        self.assertEqual(self.box.run(["pgrep", "-x", "quorvane-agent"])[0], 1)
        for path in [STATE_DIR + "/agent.db", CONF]:
            self.assertTrue(os.path.exists(self.box.path(path)), path)
        self.sh(["dpkg", "--purge", "quorvane-agent"])
        for path in [STATE_DIR, "/etc/quorvane"]:
            self.assertFalse(os.path.exists(self.box.path(path)), path)
        left = self.sh("find /etc/systemd /lib/systemd /usr/lib/systemd -name 'quorvane-agent*'")
        self.assertEqual(left, "")
        self.assertIn("0 loaded units listed",
                      self.sh(["systemctl", "list-units", "--all", "--no-pager", "quorvane*"]))
        self.assertEqual(self.box.run(["pgrep", "-f", "quorvane-agent"])[0], 1)


if __name__ == "__main__":
    unittest.main()
