"""The enrol and status commands, run as the real program against the development receiver."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AGENT, TOKEN, Agent, Receiver  # noqa: E402

FAKEBIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakebin")


def unshare_works():
    if shutil.which("unshare") is None:
        return False
    r = subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /run"],
                       capture_output=True)
    return r.returncode == 0


UNSHARE = unshare_works()


class Commands(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-e2e-")
        self.addCleanup(self.tmp.cleanup)
        self.receiver = Receiver(self.tmp.name)
        self.addCleanup(self.receiver.stop)
        self.agent = Agent(self.tmp.name, self.receiver.url)

    def run_agent(self, *args, systemd=False, env=None, input=None):
        """Runs the program; with unshare, in a mount namespace whose /run holds
        systemd/system exactly when systemd is true."""
        env = dict(env or {})
        command = [AGENT, "-config", self.agent.config, "-state", self.agent.state, *args]
        if "PATH" in env:
            command = ["/usr/bin/env", "PATH=" + env.pop("PATH"), *command]
        if UNSHARE:
            make = "mkdir -p /run/systemd/system && " if systemd else ""
            command = ["unshare", "--mount", "sh", "-c",
                       f'mount -t tmpfs tmpfs /run && {make}exec "$@"', "sh", *command]
        elif systemd or os.path.exists("/run/systemd/system"):
            self.skipTest("needs a mount namespace (unshare) to control /run/systemd/system")
        full_env = dict(os.environ, **env)
        return subprocess.run(command, capture_output=True, text=True, env=full_env, timeout=90,
                              input=input)

    def kv(self, key):
        rows = self.agent.db("SELECT value FROM kv WHERE key = ?", (key,))
        return rows[0][0] if rows else None

    def test_enrol_usage_and_configuration_errors(self):
        cases = [
            ("no token", self.agent.config, ["enrol"], 2, "usage: quorvane-agent enrol <join-token>\n"),
            ("no configuration file", os.path.join(self.tmp.name, "missing.yaml"), ["enrol", TOKEN],
             2, "quorvane-agent: name the server first (`server:` in the configuration)\n"),
        ]
        for name, config, args, code, stderr in cases:
            with self.subTest(name):
                r = subprocess.run([AGENT, "-config", config, "-state", self.agent.state, *args],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (code, stderr, ""))
                self.assertFalse(os.path.exists(self.agent.state), "a state database was created")

    def test_enrol_refused_stores_nothing(self):
        r = self.run_agent("enrol", "wrong-token")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         "quorvane-agent: enrol: the server refuses the credential — enrol again\n")
        self.assertIsNone(self.kv("credential"))
        self.assertIsNone(self.kv("host"))

    def test_enrol_without_a_server_answering(self):
        self.agent.write_config("http://127.0.0.1:9")
        r = self.run_agent("enrol", TOKEN)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith('quorvane-agent: enrol: Post "http://127.0.0.1:9/agent/v1/enrol": '),
                        r.stderr)
        self.assertIsNone(self.kv("credential"))

    def test_enrol_without_systemd_prints_one_line(self):
        r = self.run_agent("enrol", TOKEN)
        self.assertEqual(r.returncode, 0, r.stderr)
        host = self.receiver.query("SELECT name FROM hosts")[0][0]
        self.assertEqual(r.stdout, f"enrolled as {host} at {self.receiver.url}\n")
        self.assertEqual(r.stderr, "")
        self.assertEqual(self.kv("host"), host)
        self.assertEqual(len(self.kv("credential")), 64)
        # The description came with the enrolment.
        self.assertEqual(len(self.receiver.query("SELECT id FROM infos WHERE push_id IS NULL")), 1)

    def test_enrol_reads_the_token_from_standard_input(self):
        cases = [
            ("a line", TOKEN + "\n", 0, ""),
            ("blanks around it", f"  {TOKEN} \r\n\n", 0, ""),
            ("nothing", "", 2, "usage: quorvane-agent enrol <join-token>\n"),
            ("a wrong token", "wrong-token\n", 1,
             "quorvane-agent: enrol: the server refuses the credential — enrol again\n"),
        ]
        for name, stdin, code, stderr in cases:
            with self.subTest(name):
                r = self.run_agent("enrol", "-", input=stdin)
                self.assertEqual((r.returncode, r.stderr), (code, stderr))
                if code == 0:
                    host = self.receiver.query("SELECT name FROM hosts ORDER BY id DESC")[0][0]
                    self.assertEqual(r.stdout, f"enrolled as {host} at {self.receiver.url}\n")
                    self.assertEqual(self.kv("host"), host)

    def test_enrol_hides_the_token_from_other_users(self):
        # A server that takes the request and never answers keeps the program running.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(60)
        self.agent.write_config(f"http://127.0.0.1:{listener.getsockname()[1]}")
        secret = "join-7f3a9c-secret"
        proc = subprocess.Popen([AGENT, "-config", self.agent.config, "-state", self.agent.state,
                                 "enrol", secret],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        conn, _ = listener.accept()  # the request came: the program is long past its start
        self.addCleanup(conn.close)
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            cmdline = f.read()
        self.assertNotIn(secret.encode(), cmdline)
        self.assertTrue(cmdline.startswith(AGENT.encode() + b"\0-config\0"), cmdline)
        self.assertIn(b"\0enrol\0", cmdline)
        conn.settimeout(30)
        sent = b""
        while secret.encode() not in sent:
            chunk = conn.recv(65536)
            if not chunk:
                break
            sent += chunk
        self.assertIn(secret.encode(), sent, "the token itself was sent")

    def test_enrol_again_replaces_the_credential(self):
        self.assertEqual(self.run_agent("enrol", TOKEN).returncode, 0)
        first = self.kv("credential")
        self.assertEqual(self.run_agent("enrol", TOKEN).returncode, 0)
        self.assertNotEqual(self.kv("credential"), first)
        self.assertEqual(self.kv("host"), self.receiver.query("SELECT name FROM hosts ORDER BY id DESC")[0][0])

    def test_enrol_restarts_the_service_through_systemctl(self):
        if not UNSHARE:
            self.skipTest("needs a mount namespace (unshare)")
        calls = os.path.join(self.tmp.name, "systemctl.calls")
        base_env = {"PATH": FAKEBIN + os.pathsep + os.environ["PATH"], "FAKE_SYSTEMCTL_LOG": calls}
        cases = [
            ("restarted", {}, 0, "agent restarted, pushing every second\n", ""),
            ("unit missing", {"FAKE_SYSTEMCTL_EXIT": "5", "FAKE_SYSTEMCTL_OUTPUT":
                              "Failed to restart quorvane-agent.service: Unit quorvane-agent.service not found."},
             0, "", "quorvane-agent: the service did not restart (exit status 5): systemctl restart "
                    "quorvane-agent\nFailed to restart quorvane-agent.service: Unit "
                    "quorvane-agent.service not found.\n"),
        ]
        for name, env, code, extra_out, stderr in cases:
            with self.subTest(name):
                r = self.run_agent("enrol", TOKEN, systemd=True, env=dict(base_env, **env))
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertRegex(r.stdout, r"^enrolled as \S+ at " + self.receiver.url + "\n")
                self.assertTrue(r.stdout.endswith("\n" + extra_out) if extra_out else
                                r.stdout.count("\n") == 1, r.stdout)
                self.assertEqual(r.stderr, stderr)
        with open(calls) as f:
            self.assertEqual(f.read().splitlines(), ["restart quorvane-agent.service"] * 2)

    def test_enrol_with_systemd_but_no_systemctl(self):
        if not UNSHARE:
            self.skipTest("needs a mount namespace (unshare)")
        empty = os.path.join(self.tmp.name, "emptybin")
        os.mkdir(empty)
        r = self.run_agent("enrol", TOKEN, systemd=True, env={"PATH": empty})
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith("quorvane-agent: the service did not restart ("), r.stderr)
        self.assertIn("): systemctl restart quorvane-agent\n", r.stderr)

    def test_status_lines(self):
        utc = {"TZ": "UTC"}
        r = self.run_agent("status", env=utc)
        self.assertEqual((r.returncode, r.stdout), (1, "not enrolled — `quorvane-agent enrol "
                                                        f"<join-token>` with server {self.receiver.url}\n"))
        self.assertTrue(os.path.exists(self.agent.state), "status did not create the database")
        self.assertEqual(self.run_agent("enrol", TOKEN).returncode, 0)
        host = self.kv("host")
        head = f"enrolled as {host} at {self.receiver.url}\nqueue: 0 samples waiting, 0 dropped ever\n"
        cases = [
            ("never delivered", {}, utc, head + "last delivery: never\n"),
            ("delivered, UTC", {"last_push": "1773480413"}, utc,
             head + "last delivery: 2026-03-14T09:26:53Z\n"),
            ("delivered, Berlin", {"last_push": "1773480413"}, {"TZ": "Europe/Berlin"},
             head + "last delivery: 2026-03-14T10:26:53+01:00\n"),
            ("last_push not a number", {"last_push": "soon"}, utc, head),
            ("dropped and queued", {"last_push": None, "dropped": "7"}, utc,
             head.replace("0 dropped", "7 dropped") + "last delivery: never\n"),
            ("no host name", {"host": None, "dropped": None}, utc,
             head.replace(f"enrolled as {host}", "enrolled as (none)") + "last delivery: never\n"),
        ]
        for name, keys, env, out in cases:
            with self.subTest(name):
                for k, v in keys.items():
                    if v is None:
                        self.agent.db("DELETE FROM kv WHERE key = ?", (k,))
                    else:
                        self.agent.db("INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)", (k, v))
                r = self.run_agent("status", env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, ""))

    def test_status_without_a_server_configured(self):
        self.agent.write_config("")
        r = self.run_agent("status")
        self.assertEqual((r.returncode, r.stdout),
                         (1, "not enrolled — `quorvane-agent enrol <join-token>` with server (none)\n"))

    def test_status_with_a_state_database_that_does_not_open(self):
        os.makedirs(os.path.dirname(self.agent.state))
        with open(self.agent.state, "w") as f:
            f.write("not a database " * 100)
        r = self.run_agent("status")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("spool: "), r.stderr)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
