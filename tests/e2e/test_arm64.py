"""The arm64 package (scripts/package --arch arm64, a cross build) installed into an arm64
Debian root of this machine's release and run there under qemu-user: it names its target, checks
a configuration and reads this host (its processors and memory) through the emulator."""

import glob
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release import SOURCE, ROOT_UNAVAILABLE, release_root  # noqa: E402

HOST_RELEASE = subprocess.run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"],
                              capture_output=True, text=True).stdout.strip()
PACKAGE_DIR = os.environ.get("QV_ARM64_PACKAGE_DIR",
                             os.path.join(SOURCE, "build-package", f"{HOST_RELEASE}-arm64"))
MARK = "==qv== "

# Run in the root, as one script: each scripts/in-root call starts from the clean root again.
SCRIPT = r"""
set -e
dpkg -i "$1" >/dev/null
echo "==qv== version"; quorvane-agent --version
echo "==qv== arch"; dpkg --print-architecture; uname -m
sed -i 's|^# server: .*|server: http://127.0.0.1:8088|' /etc/quorvane/agent.yaml
echo "==qv== check"; quorvane-agent -t 2>&1; echo "status $?"
echo "==qv== info"; quorvane-agent sample -info
echo "==qv== sample"; quorvane-agent sample 2>/dev/null
"""


def depends(deb):
    """The package names of deb's Depends (the first of alternatives, without versions)."""
    field = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                           check=True).stdout
    return sorted({re.split(r"[\s(:]", d.split("|")[0].strip())[0] for d in field.split(",")
                   if d.strip()})


def mem_total():
    with open("/proc/meminfo") as f:
        return int(re.search(r"^MemTotal:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


class Arm64Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "quorvane-agent_*_arm64.deb")),
                      key=os.path.getmtime)
        if not debs:
            raise unittest.SkipTest(f"no arm64 package in {PACKAGE_DIR}: scripts/package --arch "
                                    "arm64 builds one (QV_PLATFORMS=1 scripts/test does so before the tests)")
        cls.deb = debs[-1]
        qemu = subprocess.run([os.path.join(SOURCE, "scripts", "qemu-binfmt"), "arm64"],
                              capture_output=True, text=True)
        if qemu.returncode == ROOT_UNAVAILABLE:
            raise unittest.SkipTest(qemu.stderr.strip())
        assert qemu.returncode == 0, qemu.stderr
        cls.root = release_root(HOST_RELEASE, "arm64", "run", *depends(cls.deb))
        r = subprocess.run([os.path.join(SOURCE, "scripts", "in-root"), "--bind", PACKAGE_DIR,
                            cls.root, "sh", "-c", SCRIPT, "run", cls.deb],
                           capture_output=True, text=True, timeout=600)
        cls.output = r.stdout + r.stderr
        assert r.returncode == 0, cls.output
        cls.parts = {}
        for chunk in r.stdout.split(MARK)[1:]:
            name, _, text = chunk.partition("\n")
            cls.parts[name] = text

    def test_runs_as_arm64_and_names_its_target(self):
        self.assertEqual(self.parts["arch"].split(), ["arm64", "aarch64"], self.output)
        lines = self.parts["version"].splitlines()
        self.assertTrue(lines[0].startswith("quorvane-agent "), self.output)
        self.assertRegex(lines[-1], r"^\s+gcc\s+\S+ linux/arm64$")

    def test_configuration_check_passes(self):
        self.assertTrue(self.parts["check"].rstrip().endswith("status 0"), self.output)
        self.assertIn("configuration OK", self.parts["check"])

    def test_sample_reads_this_host(self):
        info = json.loads(self.parts["info"])
        self.assertEqual(info["threads"], os.cpu_count())
        sample = json.loads(self.parts["sample"])
        self.assertEqual(sample["mem_total"], mem_total())
        self.assertGreater(sample["procs"], 0)


if __name__ == "__main__":
    unittest.main()
