"""A user who floods the system bus cannot blind service health nor grow the agent, in a real
systemd booted in a box (tests/box): while an unprivileged account sends large
PropertiesChanged signals to a watched unit's object path and to systemd's name, the agent
(run by its own unit with its sandbox) keeps "services" in every pass and its resident memory
flat, for it talks to the manager over the manager's private socket, which no signal on the
bus reaches. Everything the box runs is copied into it: no host path needs to be visible
there."""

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

SOURCE = os.path.realpath(os.path.join(HERE, "..", ".."))
PACKAGE_DIR = os.environ.get("QV_PACKAGE_DIR", os.path.join(SOURCE, "build-package"))
SANITIZED = os.environ.get("QV_SANITIZED", "") in ("1", "ON", "TRUE", "true")
SERVICE = "quorvane-agent.service"
PORT = 8088
RECEIVER_DB = "/srv/receiver.db"
UNIT = "qv-sleeper.service"
UNIT_PATH = "/org/freedesktop/systemd1/unit/qv_2dsleeper_2eservice"
FLOOD_SECONDS = 25
PAYLOAD = 4 << 20
# The agent's resident memory may grow this much while the bus is flooded (a flood that
# reached its connection grew it by hundreds of MiB).
RSS_ROOM_KIB = 16 << 10
# Samples are 1 s apart and a pass is due every 5 s: consecutive samples with "services"
# are at most this many samples apart while every pass carries them (room for a late tick).
MOST_SAMPLES_BETWEEN_PASSES = 7


def the_package():
    debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "quorvane-agent_*.deb")),
                  key=os.path.getmtime)
    return debs[-1] if debs else None


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class BusFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        if not RECEIVER:
            raise unittest.SkipTest("no receiver program (QV_RECEIVER)")
        cls.package = the_package()
        if cls.package is None and (not AGENT or SANITIZED):
            raise unittest.SkipTest(f"no package in {PACKAGE_DIR} and no plain build of the "
                                    "program (QV_AGENT, not sanitized) to install in the box")

    def setUp(self):
        self.box = Box(name="qv-bus-flood")
        self.box.boot()
        self.addCleanup(self.box.close)
        run = self.box.run
        if run("systemctl is-active dbus.service")[1].strip() != "active":
            self.skipTest("the box has no system bus (dbus) to flood")
        run("ip link set lo up", check=True)
        copy = self.box.copy_in
        copy(f"/etc/systemd/system/{UNIT}", "[Service]\nExecStart=/bin/sleep infinity\n")
        run("systemctl daemon-reload", check=True)
        run(f"systemctl start {UNIT}", check=True)
        copy("/srv/bin/quorvane-receiver", read_bytes(RECEIVER), mode=0o755)
        copy("/srv/bus_flood.py", read_bytes(os.path.join(HERE, "bus_flood.py")))
        run(f"systemd-run --unit qv-receiver /srv/bin/quorvane-receiver --listen "
            f"127.0.0.1:{PORT} --token {TOKEN} --db {RECEIVER_DB}", check=True)
        if self.package:
            copy("/srv/agent.deb", read_bytes(self.package))
            run(["dpkg", "-i", "/srv/agent.deb"], check=True)
        else:
            copy("/usr/bin/quorvane-agent", read_bytes(AGENT), mode=0o755)
            copy(f"/etc/systemd/system/{SERVICE}",
                 read_bytes(os.path.join(SOURCE, "debian/systemd", SERVICE)))
            run("systemctl daemon-reload", check=True)
        copy("/etc/quorvane/agent.yaml",
             f"server: http://127.0.0.1:{PORT}\ninterval: 1s\nservices: [{UNIT}]\n")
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

    def samples(self, after_id=0):
        """(id, whether "services" is in its extra) of the received samples, oldest first."""
        status, out, _ = self.box.run(
            ["sqlite3", "-separator", "\t", RECEIVER_DB,
             f"SELECT id, json FROM samples WHERE id > {after_id} ORDER BY id"])
        rows = []
        if status != 0:
            return rows
        for line in out.splitlines():
            sid, _, text = line.partition("\t")
            rows.append((int(sid), "services" in json.loads(text).get("extra", {})))
        return rows

    def rss_kib(self):
        pid = self.box.run(f"systemctl show -p MainPID --value {SERVICE}")[1].strip()
        status, out, _ = self.box.run(f"grep VmRSS /proc/{pid}/status")
        self.assertEqual(status, 0, f"no VmRSS for the agent's process {pid}")
        return int(out.split()[1])

    def agent_log(self, msg):
        return [l for l in self.box.journal(SERVICE).splitlines() if f'msg="{msg}"' in l]

    def test_flooded_bus_leaves_services_and_memory_alone(self):
        try:
            self.check_flooded_bus_leaves_services_and_memory_alone()
        except BaseException:
            print(self.box.journal(SERVICE)[-8000:], file=sys.stderr)
            print(self.box.journal("qv-flood.service")[-2000:], file=sys.stderr)
            raise

    def check_flooded_bus_leaves_services_and_memory_alone(self):
        # Two passes before the flood: the watch works and the memory has settled.
        self.wait(lambda: sum(1 for _, s in self.samples() if s) >= 2, 60,
                  "two samples with \"services\"")
        before = self.samples()
        last_before = before[-1][0]
        last_pass_before = max(i for i, s in before if s)
        baseline = self.rss_kib()

        self.box.run(["systemd-run", "--unit", "qv-flood", "--uid", "nobody", "/usr/bin/python3",
                      "/srv/bus_flood.py", str(FLOOD_SECONDS), UNIT_PATH,
                      "org.freedesktop.systemd1", str(PAYLOAD)], check=True)
        peak = baseline
        start = time.monotonic()
        while time.monotonic() - start < FLOOD_SECONDS:
            peak = max(peak, self.rss_kib())
            time.sleep(1)
        self.wait(lambda: self.box.run("systemctl is-active qv-flood.service")[1].strip()
                  != "active", 60, "the flood to end")
        flood_log = self.box.journal("qv-flood.service")
        sent = [l for l in flood_log.splitlines() if "sent " in l and " signals of " in l]
        self.assertTrue(sent, f"the flood did not run: {flood_log[-2000:]}")
        self.assertGreater(int(sent[-1].split("sent ")[1].split()[0]), 10, sent[-1])

        # Samples taken during the flood and a little after: every pass carried "services".
        end_id = self.samples()[-1][0]
        self.wait(lambda: any(s for _, s in self.samples(end_id)), 20,
                  "a sample with \"services\" after the flood")
        during = self.samples(last_before)
        print(f"agent resident memory: {baseline} KiB before, {peak} KiB at most during a "
              f"{FLOOD_SECONDS} s flood ({sent[-1].strip()})", file=sys.stderr)
        ids = [i for i, s in during if s]
        self.assertGreaterEqual(len(during), FLOOD_SECONDS - 5, "samples went missing")
        self.assertGreaterEqual(len(ids), FLOOD_SECONDS // MOST_SAMPLES_BETWEEN_PASSES)
        gaps = [b - a for a, b in zip([last_pass_before] + ids, ids)]
        self.assertLessEqual(max(gaps), MOST_SAMPLES_BETWEEN_PASSES,
                             f"passes without \"services\": gaps {gaps}")
        self.assertEqual(self.agent_log("services are not watched"), [])
        self.assertLessEqual(peak - baseline, RSS_ROOM_KIB,
                             f"resident memory grew from {baseline} KiB to {peak} KiB")


if __name__ == "__main__":
    unittest.main()
