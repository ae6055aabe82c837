"""The inventory command, run as the real program with the fake panel program first on PATH,
sending to the development receiver; and the service sending the disks it stored."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import TESTDATA, Agent, Receiver, wait_for  # noqa: E402

PLESK_BIN = os.path.join(TESTDATA, "plesk", "bin")
SMARTCTL_BIN = os.path.join(TESTDATA, "bin")
PANEL_RECORD = os.path.join(TESTDATA, "golden", "inventory_plesk.json")
DB_PROBLEM = " — aliases and owners are missing from this inventory"


class Inventory(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-e2e-")
        self.addCleanup(self.tmp.cleanup)
        self.receiver = Receiver(self.tmp.name)
        self.addCleanup(self.receiver.stop)
        self.agent = Agent(self.tmp.name, self.receiver.url, interval="1s")
        self.addCleanup(self.agent.stop)
        self.case = os.path.join(self.tmp.name, "panel")
        os.mkdir(self.case)

    def inventory(self, panel=True):
        """Runs the command with the fake panel (or none) and the fake smartctl on PATH."""
        path = [SMARTCTL_BIN, "/usr/bin", "/bin"]
        if panel:
            path.insert(0, PLESK_BIN)
        env = dict(os.environ, PATH=os.pathsep.join(path), QV_PLESK_CASE=self.case)
        return self.agent.command("inventory", env=env)

    def panel_answer(self, name, out="", exit=0, err=""):
        with open(os.path.join(self.case, name + ".out"), "w") as f:
            f.write(out)
        if exit:
            with open(os.path.join(self.case, name + ".exit"), "w") as f:
                f.write(str(exit))
        if err:
            with open(os.path.join(self.case, name + ".err"), "w") as f:
                f.write(err)

    def stored(self):
        return [r[0] for r in self.receiver.query("SELECT json FROM inventories ORDER BY id")]

    def disks_line(self):
        disks = json.loads(self.agent.db("SELECT value FROM kv WHERE key = 'disks'")[0][0])
        return f"quorvane-agent: {len(disks)} disks read\n"

    def test_sent_record_is_the_compact_panel_record(self):
        self.agent.enrol()
        r = self.inventory()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "quorvane-agent: 4 domains, 5 clients, read by cli+db\n")
        self.assertEqual(r.stderr, self.disks_line())
        with open(PANEL_RECORD) as f:
            want = json.load(f)
        self.assertEqual(self.stored(),
                         [json.dumps(want, separators=(",", ":"), ensure_ascii=False)])

    def test_problems_come_before_the_summary(self):
        self.agent.enrol()
        self.panel_answer("domains.columns", "id\tint\n", 0)
        r = self.inventory()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "quorvane-agent: 3 domains, 3 clients, read by cli\n")
        self.assertEqual(r.stderr, self.disks_line() +
                         "quorvane-agent: panel database: table domains has no column name any "
                         "more" + DB_PROBLEM + "\n")
        sent = json.loads(self.stored()[0])
        self.assertEqual(sent["method"], "cli")
        self.assertEqual([c["status"] for c in sent["clients"]], [0, 0, 0])

    def test_failed_sends_exit_1_after_the_problems(self):
        self.agent.enrol()
        self.panel_answer("mail", exit=1, err="ERROR 2006 (HY000): MySQL server has gone away\n")
        problem = ("quorvane-agent: mail service: exit status 1: ERROR 2006 (HY000): MySQL server "
                   "has gone away — the sites are reported without the panel's word on their mail\n")
        cases = [
            ("server error", {"status": 503, "body": '{"error":"busy"}'},
             "quorvane-agent: sending the inventory: /agent/v1/inventory: busy (HTTP 503)\n"),
            ("refused", {"status": 401, "body": ""},
             "quorvane-agent: sending the inventory: the server refuses the credential — enrol "
             "again\n"),
        ]
        for name, control, last in cases:
            with self.subTest(name):
                self.receiver.control(**control)
                r = self.inventory()
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, self.disks_line() + problem + last)
        self.assertEqual(self.stored(), [])

    def test_not_enrolled_prints_the_record(self):
        r = self.inventory()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(PANEL_RECORD) as f:
            self.assertEqual(r.stdout, f.read())
        self.assertEqual(self.stored(), [])

    def test_failing_panel_is_nothing_found(self):
        self.agent.enrol()
        self.panel_answer("site", exit=1, err="plesk: database is down\n")
        r = self.inventory()
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertEqual(r.stderr, self.disks_line() + "quorvane-agent: no panel and no web "
                         "server configuration on this host\n")
        self.assertEqual(self.stored(), [])

    def test_service_describes_the_stored_disks(self):
        self.agent.enrol()
        self.agent.write_config(self.receiver.url, interval="1s", discovery="off")
        r = self.inventory()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, self.disks_line() +
                         "quorvane-agent: discovery is off in the configuration\n")
        stored = json.loads(self.agent.db("SELECT value FROM kv WHERE key = 'disks'")[0][0])
        if not stored:
            self.skipTest("this machine has no disk in /sys/block to describe")
        self.agent.start()
        info = wait_for(lambda: self.receiver.query(
            "SELECT json FROM infos WHERE push_id IS NOT NULL"), 20)
        self.assertTrue(info, "no description arrived with a push")
        self.assertEqual(json.loads(info[0][0])["disks"], stored)


if __name__ == "__main__":
    unittest.main()
