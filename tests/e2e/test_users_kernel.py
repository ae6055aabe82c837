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

    def test_users_every_5_s_and_a_kernel_record_in_the_next_sample(self):
        try:
            kmsg = os.open("/dev/kmsg", os.O_WRONLY)
        except OSError as e:
            self.skipTest(f"/dev/kmsg is not writable here (needs root and the device): {e}")
        self.addCleanup(os.close, kmsg)

        self.agent.start()
        self.assertTrue(wait_for(lambda: len(self.samples()) >= 2, 20), "no samples in 20 s")

        tag = uuid.uuid4().hex[:12]
        message = f"quorvane-agent e2e {tag}: Buffer I/O error on dev qve2e0 (a test record)"
        # The newline ends the record; the kernel keeps a record without one open.
        os.write(kmsg, f"<3>{message}\n".encode())
        written = time.time()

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
