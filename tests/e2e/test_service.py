"""The service end to end: the real agent against the development receiver."""

import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import E2ETest, Receiver, Agent, sample_json, wait_for  # noqa: E402


# The loop's timing (push spacing, backoff waits, drain pauses) is proven in virtual time by
# the service's unit tests; these tests prove what only the real process shows: real HTTP,
# the configuration reaching the loop, a real outage and a real stop.
class FirstPushes(E2ETest):
    settings = {"interval": "1s"}

    def test_info_comes_with_the_first_push_only_and_every_sample_arrives_once(self):
        self.agent.start()
        pushes = wait_for(lambda: len(self.receiver.pushes()) >= 5 and self.receiver.pushes(), 20)
        self.assertTrue(pushes, "fewer than 5 pushes in 20 s")
        self.assertEqual([p[3] for p in pushes[:5]], [1, 0, 0, 0, 0])
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0)
        started = self.agent.messages("agent started")
        self.assertEqual(len(started), 1)
        self.assertIn(" every=1s push=1s", started[0])
        self.assertIn(" level=INFO ", started[0])
        self.assertEqual(len(self.agent.messages("stopping")), 1)
        # Every sample queued was delivered once, oldest first.
        ts = self.receiver.sample_ts()
        self.assertEqual(ts, sorted(ts))
        self.assertEqual(len(ts), len(set(ts)))
        self.assertEqual(self.agent.queue_len(), 0)
        self.assertTrue(self.agent.db("SELECT value FROM kv WHERE key='last_push'"))


class PushPeriodAboveTheInterval(E2ETest):
    settings = {"interval": "1s", "push": "3s"}

    def test_the_configured_push_period_reaches_the_loop(self):
        self.agent.start()
        pushes = wait_for(lambda: len(self.receiver.pushes()) >= 4 and self.receiver.pushes(), 30)
        self.assertTrue(pushes, "fewer than 4 pushes in 30 s")
        self.assertIn(" every=1s push=3s", self.agent.messages("agent started")[0])
        # A push a second would carry about one sample each.
        self.assertGreater(sum(p[2] for p in pushes[1:4]), 3, pushes)


class PasswordInTheServerURL(E2ETest):
    def test_the_start_line_masks_it(self):
        port = self.receiver.port
        self.agent.write_config(f"http://agent:pw-secret-9@127.0.0.1:{port}", interval="1s")
        self.agent.start()
        started = wait_for(lambda: self.agent.messages("agent started"), 20)
        self.assertTrue(started, "no start line in 20 s")
        self.assertIn(f" server=http://agent:xxxxx@127.0.0.1:{port} ", started[0])
        self.assertFalse([l for l in self.agent.log_lines() if "pw-secret-9" in l])


class ServerOutage(E2ETest):
    settings = {"interval": "1s"}

    def test_failures_while_down_then_everything_delivered_once_in_order(self):
        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= 2, 15))
        port = self.receiver.port
        self.receiver.stop()
        failures = wait_for(lambda: len(self.agent.messages("push failed, keeping the queue")) >= 3
                            and self.agent.messages("push failed, keeping the queue"), 40)
        self.assertTrue(failures, "fewer than 3 failed pushes in 40 s")
        self.assertIn(" level=WARN ", failures[0])
        self.assertRegex(failures[0], r" queued=\d+ err=")
        self.assertTrue(wait_for(lambda: self.agent.queue_len() > 5, 20))

        self.receiver = Receiver(self.tmp.name, port=port)
        self.addCleanup(self.receiver.stop)
        # The next attempt comes at most a push period and the longest backoff (30 s) later
        # and sends the whole queue.
        self.assertTrue(wait_for(lambda: self.agent.queue_len() <= 2, 45))
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0)
        ts = self.receiver.sample_ts()
        self.assertEqual(ts, sorted(ts), "samples out of order")
        self.assertEqual(len(ts), len(set(ts)), "a sample was delivered twice")
        # No second from the first sample to the last is missing.
        from datetime import datetime
        secs = [int(datetime.fromisoformat(x.replace("Z", "+00:00")).timestamp()) for x in ts]
        self.assertEqual(secs[-1] - secs[0] + 1, len(secs), "a sample was lost")


class RefusedCredential(E2ETest):
    def test_401_is_logged_each_attempt_and_nothing_is_removed(self):
        self.receiver.control(status=401)
        self.agent.start()
        refused = wait_for(lambda: len(self.agent.messages("push refused")) >= 3
                           and self.agent.messages("push refused"), 20)
        self.assertTrue(refused, "fewer than 3 refusals in 20 s")
        self.assertIn(" level=ERROR ", refused[0])
        self.assertIn('err="the server refuses the credential — enrol again"', refused[0])
        self.assertEqual(self.receiver.pushes(), [])
        self.assertGreaterEqual(self.agent.queue_len(), 3)
        self.assertIsNone(self.agent.proc.poll(), "the service ended")


class QueueContents(E2ETest):
    """Rows put into the queue before the service starts (live samples follow them)."""

    settings = {"interval": "1s"}

    def fill(self, payloads):
        con = sqlite3.connect(self.agent.state)
        con.executemany("INSERT INTO queue (ts, data) VALUES (?, ?)",
                        [(i, p.encode()) for i, p in enumerate(payloads)])
        con.commit()
        con.close()

    def prepare(self):
        # The state database exists after the enrolment; the service is not running yet.
        self.assertEqual(self.agent.queue_len(), 0)

    def test_a_long_queue_is_drained_in_batches_of_1000(self):
        self.prepare()
        self.fill([sample_json(f"2026-01-01T00:{i // 60:02d}:{i % 60:02d}.{i:04d}Z")
                   for i in range(2500)])
        self.agent.start()
        self.assertTrue(wait_for(lambda: sum(p[2] for p in self.receiver.pushes()) >= 2500, 20))
        counts = [p[2] for p in self.receiver.pushes()]
        self.assertEqual(counts[:2], [1000, 1000], counts)
        # Then the rest, less than a batch (no more draining), with however many live samples
        # joined it meanwhile: the exact counts are proven in virtual time.
        self.assertIn(counts[2], range(500, 1000), counts)
        # The receiver keeps a push before the agent hears its answer and removes the rows:
        # wait for that, allowing the live samples of the last second or two.
        self.assertTrue(wait_for(lambda: self.agent.queue_len() <= 2, 10),
                        f"{self.agent.queue_len()} rows still queued")

    def test_a_row_over_4_mib_goes_alone_and_undecodable_rows_are_dropped(self):
        self.prepare()
        big = sample_json("2026-01-01T00:00:02Z", pad=4 * 1024 * 1024 + 10)
        self.fill([sample_json("2026-01-01T00:00:01Z"), "not json at all", big,
                   '{"ts":"yesterday"}', sample_json("2026-01-01T00:00:03Z")])
        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.receiver.sample_ts()) >= 3, 20))
        # The first batch is cut before the big row, which then goes alone.
        counts = [p[2] for p in self.receiver.pushes()]
        self.assertEqual(counts[:2], [1, 1], counts)
        self.assertEqual(self.receiver.sample_ts()[:3], ["2026-01-01T00:00:01Z",
                                                         "2026-01-01T00:00:02Z",
                                                         "2026-01-01T00:00:03Z"])
        # The rows that do not decode were acknowledged with their batches, never sent. The
        # receiver keeps a push before the agent hears its answer: wait for the acknowledgement.
        self.assertTrue(wait_for(lambda: self.agent.db(
            "SELECT COUNT(*) FROM queue WHERE ts < 5")[0][0] == 0, 10), "rows left unacknowledged")


class Signals(E2ETest):
    def test_sighup_does_not_disturb_the_service(self):
        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= 2, 15))
        self.agent.signal(signal.SIGHUP)
        before = len(self.receiver.pushes())
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= before + 2, 10))
        self.assertIsNone(self.agent.proc.poll())
        self.assertEqual(self.agent.messages("stopping"), [])

    def test_sigterm_with_a_stalled_server_ends_within_about_10_s(self):
        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= 1, 15))
        self.receiver.control(delay_ms=60000)
        time.sleep(2.5)  # a push is now waiting for the stalled server
        started = time.monotonic()
        self.agent.signal(signal.SIGTERM)
        self.agent.signal(signal.SIGINT)  # absorbed while stopping
        # The last push has 10 s; the rest of the stop is quick, but a loaded machine may
        # stretch it, so the upper bound leaves as much again (systemd allows 30 s).
        last_push = 10
        self.assertEqual(self.agent.wait(3 * last_push), 0)
        took = time.monotonic() - started
        self.assertLess(took, 2 * last_push, f"stopping took {took:.1f} s")
        self.assertGreaterEqual(took, last_push - 1, "the last push did not get its 10 s")
        self.assertGreater(self.agent.queue_len(), 0, "the queue was not kept")
        self.assertEqual(len(self.agent.messages("stopping")), 1)

    def test_a_closed_standard_error_does_not_end_the_service(self):
        proc = subprocess.Popen([os.environ["QV_AGENT"], "-config", self.agent.config,
                                 "-state", self.agent.state],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        proc.stderr.close()  # every log line now meets a broken pipe
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= 3, 15))
        self.assertIsNone(proc.poll(), "the service ended")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)

    def test_kill_9_and_restart_loses_and_repeats_nothing(self):
        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= 3, 15))
        # While the server refuses to keep anything, queued rows pile up unacknowledged.
        self.receiver.control(status=503)
        time.sleep(3)
        self.agent.proc.kill()
        self.agent.wait(10)
        con = sqlite3.connect(self.agent.state)
        self.assertEqual(con.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        waiting = [bytes(r[0]).decode() for r in con.execute("SELECT data FROM queue ORDER BY id")]
        con.close()
        self.assertGreater(len(waiting), 0)
        delivered_before = len(self.receiver.sample_ts())

        self.receiver.control(status=0)
        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.receiver.sample_ts()) >= delivered_before
                                 + len(waiting), 20))
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0)
        ts = self.receiver.sample_ts()
        self.assertEqual(len(ts), len(set(ts)), "a sample was delivered twice")
        import json
        for payload in waiting:
            self.assertIn(json.loads(payload)["ts"], ts)


class Reliability(E2ETest):
    def test_a_locked_database_and_a_garbage_reply_do_not_end_the_service(self):
        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.receiver.pushes()) >= 1, 15))
        # Another process holds the write lock longer than the busy timeout.
        con = sqlite3.connect(self.agent.state, timeout=5, isolation_level=None)
        con.execute("BEGIN IMMEDIATE")
        # The sample may first wait for the handle while a push's acknowledgement and its
        # "last_push" each wait out the 5 s busy timeout, then wait out its own.
        self.assertTrue(wait_for(lambda: self.agent.messages("spool"), 30), "no spool error")
        con.execute("ROLLBACK")
        con.close()
        self.assertIn('level=ERROR msg=spool err="database is locked"', self.agent.messages("spool")[0])

        self.receiver.control(body="this is not JSON")
        failed = wait_for(lambda: self.agent.messages("push failed, keeping the queue"), 15)
        self.assertTrue(failed, "a garbage reply did not fail the push")
        self.receiver.control(body="")
        self.assertRegex(failed[0], r" queued=\d+ err=\"/agent/v1/push: ")
        self.assertTrue(wait_for(lambda: self.agent.queue_len() <= 1, 30), "the queue was not sent")
        self.assertIsNone(self.agent.proc.poll(), "the service ended")
        # The garbage reply came from a receiver that kept what it got, so the rows of that
        # push arrive twice: the agent rightly sends again what it could not see accepted.


class StartChecks(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-e2e-")
        self.addCleanup(self.tmp.cleanup)

    def test_without_a_server_nothing_is_touched(self):
        agent = Agent(self.tmp.name, "")
        r = subprocess.run([os.environ["QV_AGENT"], "-config", agent.config, "-state", agent.state],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn('level=ERROR msg="no server is named; set `server:` in the configuration '
                      'and enrol"', lines[0])
        self.assertFalse(os.path.exists(os.path.dirname(agent.state)))

    def test_without_a_credential_the_hint_is_given(self):
        agent = Agent(self.tmp.name, "http://127.0.0.1:9")
        r = subprocess.run([os.environ["QV_AGENT"], "-config", agent.config, "-state", agent.state],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn('level=ERROR msg="not enrolled" hint="quorvane-agent enrol <join-token>"',
                      lines[0])

    def test_a_state_database_that_does_not_open_ends_with_status_1(self):
        agent = Agent(self.tmp.name, "http://127.0.0.1:9")
        os.makedirs(os.path.dirname(agent.state))
        with open(agent.state, "w") as f:
            f.write("this is not a database, and it is long enough to be looked at" * 20)
        r = subprocess.run([os.environ["QV_AGENT"], "-config", agent.config, "-state", agent.state],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn('level=ERROR msg=state err="spool: ', r.stderr)


if __name__ == "__main__":
    unittest.main()
