"""Who uses the machine and what the kernel complains about, through the real service."""

import json
import os
import signal
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from harness import E2ETest, wait_for  # noqa: E402


class UsersAndKernel(E2ETest):
    settings = {"interval": "1s"}

    def samples(self):
        """The delivered samples, oldest first, decoded."""
        return [json.loads(r[0]) for r in self.receiver.query("SELECT json FROM samples ORDER BY id")]

    def write_until_logged(self, message, tag, attempts=5):
        """Writes "<3>message" into /dev/kmsg until the kernel's ring holds it; returns the
        time of the write that got in. With printk_devkmsg=ratelimit the kernel may drop a
        record written from user space and still report the write as done, so a reader of
        our own, placed at the ring's end before each write, tells a record the kernel kept
        from one it dropped: only a dropped record is written again (after the rate limit's
        5 s interval), never one that the agent failed to report."""
        for attempt in range(attempts):
            reader = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
            try:
                os.lseek(reader, 0, os.SEEK_END)
                # A fresh descriptor each time: the kernel's limit is kept per open file.
                writer = os.open("/dev/kmsg", os.O_WRONLY)
                try:
                    # The newline ends the record; the kernel keeps a record without one open.
                    os.write(writer, f"<3>{message}\n".encode())
                    written = time.time()
                finally:
                    os.close(writer)
                if self.ring_holds(reader, tag):
                    return written
            finally:
                os.close(reader)
            time.sleep(5.5)
        self.fail(f"the kernel dropped all {attempts} records written to /dev/kmsg")

    @staticmethod
    def ring_holds(reader, tag):
        """Whether a record holding tag follows the reader's position in the ring."""
        while True:
            try:
                record = os.read(reader, 8192)
            except BlockingIOError:
                return False
            except BrokenPipeError:
                continue  # records were overwritten before this read: go on with the next
            if tag.encode() in record:
                return True

    def test_users_every_5_s_and_a_kernel_record_in_the_next_sample(self):
        try:
            os.close(os.open("/dev/kmsg", os.O_WRONLY))
            os.close(os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK))
        except OSError as e:
            self.skipTest(f"/dev/kmsg is not readable and writable here "
                          f"(needs root and the device): {e}")

        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.samples()) >= 2, 20), "no samples in 20 s")

        tag = uuid.uuid4().hex[:12]
        message = f"quorvane-agent e2e {tag}: Buffer I/O error on dev qve2e0 (a test record)"
        written = self.write_until_logged(message, tag)

        def with_tag():
            for s in self.samples():
                for e in s.get("extra", {}).get("kernel", []):
                    if tag in e["text"]:
                        return s, e
            return None

        found = wait_for(with_tag, 15)
        self.assertTrue(found, "the record never reached a sample")
        sample, event = found
        self.assertEqual(event["kind"], "io")
        self.assertEqual(event["text"], message)
        self.assertLessEqual(abs(event["at"] - written), 3)
        self.assertGreaterEqual(event["n"], 1)
        self.assertGreaterEqual(sample["extra"]["kernel_counts"]["io"], 1)

        # "users" from the second pass on, 5 s apart, root among the owners.
        self.assertTrue(wait_for(
            lambda: sum("users" in s.get("extra", {}) for s in self.samples()) >= 2, 20),
            "fewer than two samples with users in 20 s")
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0)
        with_users = [s for s in self.samples() if "users" in s.get("extra", {})]
        stamps = [time.mktime(time.strptime(s["ts"][:19], "%Y-%m-%dT%H:%M:%S"))
                  for s in with_users]
        for a, b in zip(stamps, stamps[1:]):
            self.assertGreaterEqual(b - a, 5, stamps)
        for s in with_users:
            users = s["extra"]["users"]
            root = [u for u in users if u["name"] == "root"]
            self.assertEqual(len(root), 1, users)
            self.assertGreaterEqual(root[0]["n"], 1)
            self.assertGreater(root[0]["rss"], 0)
            # The owners together never use more than every CPU of the machine.
            self.assertLessEqual(sum(u["cpu"] for u in users), 1000 * os.cpu_count(), users)
            self.assertEqual([(u["cpu"], u["rss"]) for u in users],
                             sorted(((u["cpu"], u["rss"]) for u in users), reverse=True))
