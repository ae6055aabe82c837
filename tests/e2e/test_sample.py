"""The sample command, run as the real program on the live host: the shape of what it prints
(keys, their order, their kinds), not its values. Run as nobody when the tests run as root, so
it shows that the command needs no privilege and writes nothing."""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AGENT, TESTDATA  # noqa: E402

USAGE = "usage: quorvane-agent [-config file] [-state file] sample [-info]\n"


def parse_ts(text):
    """The sample's RFC 3339 time in UTC, its fraction cut to microseconds."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{1,9})?Z", text)
    if not m:
        raise ValueError(f"not a sample time: {text!r}")
    t = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp() + float(m.group(2) or 0)


class Sample(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-e2e-")
        self.addCleanup(self.tmp.cleanup)
        os.chmod(self.tmp.name, 0o755)  # for nobody
        self.config = os.path.join(self.tmp.name, "agent.yaml")
        self.write_config("interval: 1s\n")
        self.state_dir = os.path.join(self.tmp.name, "state")
        self.state = os.path.join(self.state_dir, "agent.db")

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)
        os.chmod(self.config, 0o644)

    def run_sample(self, *args, unprivileged=False):
        command = [AGENT, "-config", self.config, "-state", self.state, "sample", *args]
        if unprivileged and os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("needs setpriv to run the command as nobody")
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                       "--inh-caps=-all", *command]
        return subprocess.run(command, capture_output=True, text=True, timeout=120)

    def test_prints_the_second_sample_with_the_records_keys(self):
        started = time.time()
        r = self.run_sample(unprivileged=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.fullmatch(r"quorvane-agent: taking a second sample in ([0-9.]+)s "
                         r"\((.+) need a previous one\)\n", r.stderr)
        self.assertIsNotNone(m, r.stderr)
        self.assertIn("per-user usage", m.group(2))
        wait = float(m.group(1))
        self.assertGreaterEqual(wait, 5)
        self.assertTrue(r.stdout.startswith('{\n  "ts": "') and r.stdout.endswith("\n}\n"),
                        r.stdout[:200])

        got = json.loads(r.stdout, object_pairs_hook=lambda pairs: pairs)
        keys = [k for k, _ in got]
        with open(os.path.join(TESTDATA, "golden", "sample_full.json")) as f:
            every = [k for k, _ in json.load(f, object_pairs_hook=lambda pairs: pairs)]
        self.assertEqual(keys, [k for k in every if k in keys], "keys outside the record's order")
        for key in ("ts", "cpu", "load1", "mem_total", "mem_used", "mem_avail", "swap_used",
                    "procs", "net_rx", "net_tx", "disk_read", "disk_write", "extra"):
            self.assertIn(key, keys)
        sample = dict(got)
        # The second sample: taken after the wait, with the wait's rates.
        self.assertGreaterEqual(parse_ts(sample["ts"]), started + wait - 0.01)
        self.assertLessEqual(parse_ts(sample["ts"]), time.time() + 0.01)
        for key, value in got:
            if key not in ("ts", "tcp4", "tcp6", "extra"):
                self.assertIsInstance(value, int, key)
        extra = [k for k, _ in sample["extra"]]
        self.assertEqual(extra, sorted(extra))
        self.assertIsInstance(dict(sample["extra"])["mounts"], list)
        self.assertFalse(os.path.exists(self.state_dir), "the state directory was made")

    def test_info_prints_the_description(self):
        r = self.run_sample("-info", unprivileged=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("{\n  \"") and r.stdout.endswith("\n}\n"), r.stdout)
        got = json.loads(r.stdout, object_pairs_hook=lambda pairs: pairs)
        keys = [k for k, _ in got]
        self.assertEqual(keys, sorted(keys))
        info = dict(got)
        self.assertIsInstance(info["cores"], int)
        self.assertIsInstance(info["threads"], int)
        self.assertIsInstance(info["virt"], str)
        self.assertFalse(os.path.exists(self.state_dir), "the state directory was made")

    def test_usage_and_configuration_errors(self):
        cases = [
            ("undefined flag", ["-x"], None, 2, "flag provided but not defined: -x\n" + USAGE),
            ("stray word", ["info"], None, 2, 'unexpected argument "info"\n' + USAGE),
            ("help", ["-h"], None, 0, USAGE),
            ("configuration that does not load", [], "bogus: 1\n", 2, None),
        ]
        for name, args, config, code, stderr in cases:
            with self.subTest(name):
                if config is not None:
                    self.write_config(config)
                r = self.run_sample(*args)
                self.assertEqual((r.returncode, r.stdout), (code, ""), r.stderr)
                if stderr is not None:
                    self.assertEqual(r.stderr, stderr)
                else:
                    self.assertTrue(r.stderr.startswith(self.config), r.stderr)


if __name__ == "__main__":
    unittest.main()
