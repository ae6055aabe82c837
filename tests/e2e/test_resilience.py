"""The service on a host in trouble: a server gone long enough to overflow the queue's size
cap, and a state database on a full disk."""

import ast
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.dirname(__file__))
from harness import AGENT, E2ETest, Receiver, sample_json, wait_for  # noqa: E402


def status_counts(agent, run=None):
    """(waiting, dropped) from the status command, or None when it failed."""
    r = (run or agent.command)("status")
    m = re.search(r"^queue: (\d+) samples waiting, (\d+) dropped ever$", r.stdout, re.M)
    return (int(m.group(1)), int(m.group(2))) if r.returncode == 0 and m else None


def used_bytes(con):
    pages = con.execute("PRAGMA page_count").fetchone()[0]
    free = con.execute("PRAGMA freelist_count").fetchone()[0]
    return (pages - free) * con.execute("PRAGMA page_size").fetchone()[0]


class OutageUnderTheSizeCap(E2ETest):
    """A queue just under its cap when the server goes away: the live samples push it over."""

    ROWS = 3000

    def test_oldest_tenth_dropped_and_the_rest_delivered_once_in_order(self):
        prefilled = [f"2026-01-01T{i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}Z"
                     for i in range(self.ROWS)]
        con = sqlite3.connect(self.agent.state)
        con.executemany("INSERT INTO queue (ts, data) VALUES (?, ?)",
                        [(i, sample_json(ts, pad=800).encode()) for i, ts in enumerate(prefilled)])
        con.commit()
        cap = used_bytes(con) + 8 * 1024
        con.close()
        self.agent.write_config(self.receiver.url, interval="1s", spool=f"{{max_size: {cap}}}")
        port = self.receiver.port
        self.receiver.stop()
        self.agent.start()

        # A few live samples take the database past its cap: one trim of a tenth plus one.
        counts = wait_for(lambda: (c := status_counts(self.agent)) and c[1] > 0 and c, 30)
        self.assertTrue(counts, "nothing was dropped")
        dropped = counts[1]
        self.assertIn(dropped, range(self.ROWS // 10 + 1, self.ROWS // 10 + 8))
        self.assertEqual(self.agent.db("SELECT value FROM kv WHERE key = 'dropped'"),
                         [(str(dropped),)])
        self.assertTrue(self.agent.messages("push failed, keeping the queue"))

        self.receiver = Receiver(self.tmp.name, port=port)
        self.addCleanup(self.receiver.stop)
        # When each push arrived, polled finely enough to see the drain's pauses.
        first_seen = {}
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            for p in self.receiver.pushes():
                first_seen.setdefault(p[0], (time.monotonic(), p[2]))
            if sum(n for _, n in first_seen.values()) >= self.ROWS - dropped:
                break
            time.sleep(0.02)
        # The receiver keeps a push before the agent hears its answer: let the last batch's
        # acknowledgement land, so that what is left for the stop's one last push is only the
        # live samples of the last moments.
        self.assertTrue(wait_for(lambda: self.agent.queue_len() <= 2, 20),
                        f"{self.agent.queue_len()} rows still queued")
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0)
        self.assertEqual(status_counts(self.agent), (0, dropped))

        pushes = [first_seen[k] for k in sorted(first_seen)]
        self.assertEqual([n for _, n in pushes[:2]], [1000, 1000], pushes)
        # The drain: the full batches follow each other 200 ms apart, not a push period. Under
        # the sanitizers encoding a batch of 1000 takes longer than the period itself, so the
        # upper bound is checked in the optimised build only.
        gaps = [b[0] - a[0] for a, b in zip(pushes, pushes[1:3])]
        for gap in gaps:
            self.assertGreaterEqual(gap, 0.18, gaps)
            if os.environ.get("QV_SANITIZED") != "1":
                self.assertLess(gap, 1.0, gaps)

        ts = self.receiver.sample_ts()
        self.assertEqual(len(ts), len(set(ts)), "a sample arrived twice")
        self.assertEqual(ts, sorted(ts), "samples out of order")
        self.assertEqual(ts[:self.ROWS - dropped], prefilled[dropped:])
        live = ts[self.ROWS - dropped:]
        self.assertGreater(len(live), 3)
        self.assertTrue(all(t > prefilled[-1] for t in live), live[:3])
        secs = [int(datetime.fromisoformat(x.replace("Z", "+00:00")).timestamp()) for x in live]
        self.assertEqual(secs[-1] - secs[0] + 1, len(secs), "a live sample was lost")


def can_mount_tmpfs():
    """Whether this process may make a mount namespace with a tmpfs in it."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs tmpfs /mnt"], capture_output=True)
    return r.returncode == 0


class FullDisk(E2ETest):
    """The state database on a tmpfs of a few MiB in a mount namespace of the service's own,
    filled up by another file while samples wait for the server."""

    def start_on_small_disk(self):
        self.small = os.path.join(self.tmp.name, "small")
        os.makedirs(self.small)
        self.state = os.path.join(self.small, "agent.db")
        self.agent.logfile = open(self.agent.logpath, "a+")
        self.agent.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=8m qv-small "$1" && cp -p "$2" "$1/agent.db" && '
             'exec "$0" -config "$3" -state "$1/agent.db"',
             AGENT, self.small, self.agent.state, self.agent.config],
            stdout=subprocess.DEVNULL, stderr=self.agent.logfile)

    def inside(self, *command, **kwargs):
        """Runs a command in the service's mount namespace."""
        return subprocess.run(["nsenter", "-t", str(self.agent.proc.pid), "-m", "--", *command],
                              capture_output=True, text=True, timeout=60, **kwargs)

    def db(self, sql):
        r = self.inside(sys.executable, "-c",
                        "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=5); "
                        "print(repr(c.execute(sys.argv[2]).fetchall()))", self.state, sql)
        self.assertEqual(r.returncode, 0, r.stderr)
        return ast.literal_eval(r.stdout)

    def full_errors(self):
        return [l for l in self.agent.messages("spool") if 'err="database or disk is full"' in l]

    def test_adds_fail_pushes_go_on_and_free_room_and_the_queue_resumes(self):
        if not can_mount_tmpfs():
            self.skipTest("needs root, unshare and nsenter to mount a tmpfs in a mount namespace")
        self.start_on_small_disk()
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= 2, 15), "no pushes")
        # The server keeps nothing for a while: samples wait in the queue.
        self.receiver.control(status=503)
        self.assertTrue(wait_for(lambda: self.db("SELECT COUNT(*) FROM queue")[0][0] >= 3, 15))
        self.inside("dd", "if=/dev/zero", f"of={self.small}/ballast", "bs=64k")
        self.assertEqual(self.inside("df", "--output=avail", self.small).stdout.split()[-1], "0")
        self.assertTrue(wait_for(lambda: len(self.full_errors()) >= 2, 15), "no failed add")
        self.assertIn(" level=ERROR msg=spool ", self.full_errors()[0])
        self.assertIsNone(self.agent.proc.poll(), "the service ended")
        self.assertEqual(self.db("PRAGMA integrity_check"), [("ok",)])
        waiting = self.db("SELECT COUNT(*) FROM queue")[0][0]
        status = self.inside(AGENT, "-config", self.agent.config, "-state", self.state, "status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn(f"queue: {waiting} samples waiting, 0 dropped ever", status.stdout)

        # The server takes the queue again: acknowledging it frees room, samples queue again.
        self.receiver.control(status=0)
        self.assertTrue(wait_for(lambda: self.db("SELECT COUNT(*) FROM queue")[0][0] <= 1, 30),
                        "the queue was not acknowledged")
        failed = len(self.full_errors())
        before = len(self.receiver.sample_ts())
        self.assertTrue(wait_for(lambda: len(self.receiver.sample_ts()) >= before + 3, 15),
                        "no new samples after the disk filled")
        self.assertLessEqual(len(self.full_errors()), failed + 1, "adds still fail")
        self.assertEqual(self.agent.messages("spool ack"), [])
        self.assertEqual(self.db("PRAGMA integrity_check"), [("ok",)])
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0)
        ts = self.receiver.sample_ts()
        self.assertEqual(len(ts), len(set(ts)), "a sample arrived twice")
        self.assertEqual(ts, sorted(ts))


if __name__ == "__main__":
    unittest.main()
