"""Service health from systemd, in a real systemd booted in a box (tests/box): the agent, run
by its own unit with its sandbox, watches test units made here (one that sleeps, one that
fails every second under Restart=always, one failed oneshot, one name that does not exist) and
sends their states to the development receiver, running inside the box too. The agent is the
package's when scripts/package left one in build-package/, else the build's program installed
with the package's unit file. For another release (QV_RELEASE, see release.py) the box boots that
release's root with its package."""

import glob
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "box"))
from harness import AGENT, RECEIVER, TOKEN, wait_for  # noqa: E402
from box import Box, unavailable  # noqa: E402
from release import RELEASE, box_root  # noqa: E402

SOURCE = os.path.realpath(os.path.join(HERE, "..", ".."))
PACKAGE_DIR = os.environ.get("QV_PACKAGE_DIR", os.path.join(SOURCE, "build-package"))
SANITIZED = os.environ.get("QV_SANITIZED", "") in ("1", "ON", "TRUE", "true")
SERVICE = "quorvane-agent.service"
PORT = 8088
RECEIVER_DB = "/srv/receiver.db"

UNITS = {
    "qv-sleeper.service": "[Service]\nExecStart=/bin/sleep infinity\n",
    # Fails a second after each start, and is started again a second later, for ever.
    "qv-crasher.service": "[Unit]\nStartLimitIntervalSec=0\n[Service]\n"
                          "ExecStart=/bin/sh -c 'sleep 1; exit 3'\nRestart=always\nRestartSec=1\n",
    "qv-oneshot.service": "[Service]\nType=oneshot\nExecStart=/bin/false\n",
}
CONFIGURED = ["qv-sleeper", "qv-crasher.service", "qv-oneshot", "qv-missing"]


def the_package():
    debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "quorvane-agent_*.deb")),
                  key=os.path.getmtime)
    return debs[-1] if debs else None


class ServicesUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = box_root()
        reason = unavailable(cls.root)
        if reason:
            raise unittest.SkipTest(reason)
        if not RECEIVER or not os.path.exists(RECEIVER):
            raise unittest.SkipTest(f"no development receiver (QV_RECEIVER={RECEIVER}) built "
                                    "for the box's release")
        cls.package = the_package()
        if cls.package is None and (not AGENT or SANITIZED or RELEASE):
            raise unittest.SkipTest(f"no package in {PACKAGE_DIR} and no plain build of the "
                                    "program (QV_AGENT, not sanitized) to install in the box")

    def setUp(self):
        self.box = Box(name="qv-services", root=self.root)
        self.box.boot()
        self.addCleanup(self.box.close)
        run = self.box.run
        run("ip link set lo up", check=True)
        for name, text in UNITS.items():
            self.box.copy_in(f"/etc/systemd/system/{name}", text)
        run("systemctl daemon-reload", check=True)
        run("systemctl start qv-sleeper.service qv-crasher.service", check=True)
        self.assertNotEqual(run("systemctl start qv-oneshot.service")[0], 0)
        receiver = self.box.install(RECEIVER, "/usr/local/bin/quorvane-receiver")
        run(f"mkdir -p /srv && systemd-run --unit qv-receiver {receiver} --listen "
            f"127.0.0.1:{PORT} --token {TOKEN} --db {RECEIVER_DB}", check=True)
        if self.package:
            deb = self.box.install(self.package, "/tmp/" + os.path.basename(self.package), 0o644)
            run(["dpkg", "-i", deb], check=True)
        else:
            self.box.install(AGENT, "/usr/bin/quorvane-agent")
            self.box.install(os.path.join(SOURCE, "debian/systemd", SERVICE),
                             f"/etc/systemd/system/{SERVICE}", 0o644)
            run("systemctl daemon-reload", check=True)
        self.box.copy_in("/etc/quorvane/agent.yaml",
                         f"server: http://127.0.0.1:{PORT}\ninterval: 1s\n"
                         f"services: [{', '.join(CONFIGURED)}]\n")
        self.wait(lambda: run(["quorvane-agent", "-config", "/etc/quorvane/agent.yaml", "-state",
                               "/var/lib/quorvane/agent.db", "enrol", TOKEN])[0] == 0, 20,
                  "the enrolment")
        self.wait(lambda: run(f"systemctl is-active {SERVICE}")[1].strip() == "active", 20,
                  "the agent's service to be active")

    def wait(self, predicate, timeout, what):
        value = wait_for(predicate, timeout, step=0.2)
        if not value:
            self.fail(f"waited {timeout} s for {what}")
        return value

    def extras(self, after_id=0):
        """(id, extra) of the received samples that carry "services", oldest first."""
        status, out, err = self.box.run(
            ["sqlite3", "-separator", "\t", RECEIVER_DB,
             f"SELECT id, json FROM samples WHERE id > {after_id} ORDER BY id"])
        rows = []
        if status != 0:
            return rows
        for line in out.splitlines():
            sid, _, text = line.partition("\t")
            extra = json.loads(text).get("extra", {})
            if "services" in extra:
                rows.append((int(sid), extra))
        return rows

    def next_extra(self, after_id, what, timeout=40, check=lambda e: True):
        def found():
            return next(((i, e) for i, e in self.extras(after_id) if check(e)), None)
        return self.wait(found, timeout, what)

    def agent_log(self, msg):
        return [l for l in self.box.journal(SERVICE).splitlines() if f'msg="{msg}"' in l]

    def test_states_restarts_failed_units_and_a_reexecuted_manager(self):
        try:
            self.check_states_restarts_failed_units_and_a_reexecuted_manager()
        except BaseException:
            print(self.box.journal(SERVICE)[-8000:], file=sys.stderr)
            raise

    def check_states_restarts_failed_units_and_a_reexecuted_manager(self):
        first_id, extra = self.next_extra(0, "a sample with \"services\"")
        units = {s["name"]: s for s in extra["services"]}
        self.assertEqual([s["name"] for s in extra["services"]],
                         ["qv-sleeper.service", "qv-crasher.service", "qv-oneshot.service",
                          "qv-missing.service"])
        sleeper = units["qv-sleeper.service"]
        self.assertEqual((sleeper["state"], sleeper["sub"]), ("active", "running"))
        main_pid = self.box.run("systemctl show -p MainPID --value qv-sleeper")[1].strip()
        self.assertEqual(sleeper["pid"], int(main_pid))
        self.assertGreater(sleeper["since"], time.time() - 600)
        self.assertNotIn("restarts", sleeper)
        self.assertEqual(units["qv-oneshot.service"]["state"], "failed")
        self.assertEqual(units["qv-missing.service"], {"name": "qv-missing.service",
                                                      "state": "not-found"})
        failed = extra["units_failed"]
        self.assertIn("qv-oneshot.service", failed)
        self.assertNotIn("qv-sleeper.service", failed)
        self.assertEqual(failed, sorted(failed))
        # The memory and task counts come only where the box's cgroup tree has the
        # controllers.
        cgroup = "/sys/fs/cgroup/system.slice/qv-sleeper.service"
        if self.box.run(f"test -e {cgroup}/pids.current")[0] == 0:
            self.assertGreaterEqual(sleeper.get("tasks", 0), 1)
        if self.box.run(f"test -e {cgroup}/memory.current")[0] == 0:
            self.assertGreater(sleeper.get("mem", 0), 0)

        # The crashing unit's restarts rise from pass to pass.
        restarts = units["qv-crasher.service"].get("restarts", 0)
        later_id, later = self.next_extra(
            first_id, "the crashing unit's restarts to rise",
            check=lambda e: e["services"][1].get("restarts", 0) > restarts)
        self.assertIn(later["services"][1]["state"], ("activating", "active", "failed"))
        self.assertEqual(len(self.agent_log("services are watched")), 1)
        self.assertEqual(self.agent_log("services are not watched"), [])

        # The system bus is not the agent's road to the manager: restarting it changes nothing.
        self.box.run("systemctl restart dbus.service", check=True)
        bus_id, _ = self.next_extra(later_id, "samples with \"services\" after the bus restarted",
                                    timeout=30)
        self.assertEqual(self.agent_log("services are not watched"), [])

        # A re-executed manager closes its private connections: the loss is logged once, the
        # samples go on without the keys, and the watch comes back on a new connection.
        self.box.run("systemctl daemon-reexec", check=True)
        self.wait(lambda: self.agent_log("services are watched again"), 90,
                  "the watch to come back after the manager re-executed")
        lost = self.agent_log("services are not watched")
        self.assertEqual(len(lost), 1, lost)
        self.assertIn("level=WARN", lost[0])
        back_id, _ = self.next_extra(bus_id, "samples with \"services\" after the re-execution",
                                     timeout=30)

        # A unit restarted between two passes is listed in the same state both times: its
        # new main process and start time come all the same (from the manager's change
        # signals).
        self.box.run("systemctl restart qv-sleeper.service", check=True)
        new_pid = int(self.box.run("systemctl show -p MainPID --value qv-sleeper")[1].strip())
        self.assertNotEqual(new_pid, sleeper["pid"])
        back_id, restarted = self.next_extra(
            back_id, "the restarted unit's new main process",
            check=lambda e: e["services"][0].get("pid") == new_pid)
        self.assertEqual(restarted["services"][0]["state"], "active")
        self.assertGreaterEqual(restarted["services"][0]["since"], sleeper["since"])

        # A stopped unit is seen as stopped.
        self.box.run("systemctl stop qv-sleeper.service", check=True)
        _, stopped = self.next_extra(
            back_id, "the stopped unit",
            check=lambda e: e["services"][0]["state"] == "inactive")
        self.assertNotIn("pid", stopped["services"][0])
        self.assertEqual(self.box.run(f"systemctl is-active {SERVICE}")[1].strip(), "active")


if __name__ == "__main__":
    unittest.main()
