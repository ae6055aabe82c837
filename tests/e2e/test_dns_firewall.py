"""The name server's statistics and the firewall counters end to end: a real named with its
statistics channel on 127.0.0.1:8653, and the firewall command run over real nftables in a
private network namespace, both read by the real agent into its samples."""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import AGENT, E2ETest, wait_for  # noqa: E402

STATS_URL = "http://127.0.0.1:8653/json/v1"

ZONE = """$TTL 300
@   IN SOA ns.{zone}. admin.{zone}. 1 3600 600 86400 300
@   IN NS  ns
ns  IN A   127.0.0.1
www IN A   192.0.2.1
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_taken(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def find(program):
    return shutil.which(program) or shutil.which(program, path="/usr/sbin:/sbin")


def extras(receiver, key):
    """The values under key of the "extra" object of every sample received, oldest first."""
    out = []
    for (text,) in receiver.query("SELECT json FROM samples ORDER BY id"):
        extra = json.loads(text).get("extra") or {}
        if key in extra:
            out.append(extra[key])
    return out


class NamedStatistics(E2ETest):
    settings = {"interval": "1s"}

    def setUp(self):
        named, dig = find("named"), find("dig")
        if not named or not dig:
            self.skipTest("named or dig is not installed (packages bind9, bind9-dnsutils)")
        if port_taken(8653):
            self.skipTest("127.0.0.1:8653, the statistics channel's port, is taken")
        if os.geteuid() != 0:
            # named would run as this account, whose channel the agent rightly refuses.
            self.skipTest("needs root to run named under an account the agent trusts")
        super().setUp()
        self.dig = dig
        self.dns_port = free_port()
        d = os.path.join(self.tmp.name, "named")
        os.makedirs(d)
        zones = ["example.test", "other.test"]
        conf = [
            "options {",
            f'  directory "{d}";',
            f'  pid-file "{d}/named.pid";',
            f'  session-keyfile "{d}/session.key";',
            f'  managed-keys-directory "{d}";',
            f"  listen-on port {self.dns_port} {{ 127.0.0.1; }};",
            "  listen-on-v6 { none; };",
            "  recursion no;",
            "  dnssec-validation no;",
            "  allow-query { any; };",
            "};",
            "controls { };",
            "statistics-channels { inet 127.0.0.1 port 8653 allow { 127.0.0.1; }; };",
        ]
        for z in zones:
            with open(os.path.join(d, z + ".zone"), "w") as f:
                f.write(ZONE.format(zone=z))
            conf.append(f'zone "{z}" {{ type primary; file "{d}/{z}.zone"; }};')
        with open(os.path.join(d, "named.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        self.named_log = open(os.path.join(d, "named.log"), "w+")
        self.addCleanup(self.named_log.close)
        args = [named, "-g", "-c", os.path.join(d, "named.conf")]
        if os.geteuid() == 0:
            args += ["-u", "root"]
        self.named = subprocess.Popen(args, stdout=self.named_log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_named)
        if not wait_for(self.channel_answers, 15, 0.2):
            self.named_log.seek(0)
            self.skipTest("named did not start: " + self.named_log.read()[-600:])

    def channel_answers(self):
        if self.named.poll() is not None:
            return True  # ended: the wait is over, the check below says why
        try:
            with urllib.request.urlopen(STATS_URL, timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def stop_named(self):
        if self.named.poll() is None:
            self.named.terminate()
            try:
                self.named.wait(15)
            except subprocess.TimeoutExpired:
                self.named.kill()
                self.named.wait()

    def query(self, name, count=1):
        for _ in range(count):
            r = subprocess.run([self.dig, "@127.0.0.1", "-p", str(self.dns_port), "+short",
                                "+tries=1", "+time=2", name],
                               capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_samples_carry_the_servers_counters(self):
        self.assertIsNone(self.named.poll(), "named ended")
        self.query("www.example.test", 3)
        self.query("missing.other.test", 2)
        self.agent.start()
        first = wait_for(lambda: extras(self.receiver, "bind"), 20)
        self.assertTrue(first, "no sample carries \"bind\"")
        b = first[0]
        self.assertEqual(b["zones"], 2, b)  # the two zones; the server's own _bind view not
        self.assertGreaterEqual(b["queries"], 5, b)
        self.assertGreaterEqual(b["noerror"], 3, b)
        self.assertGreaterEqual(b["nxdomain"], 2, b)
        self.assertGreaterEqual(b["req_v4"], 5, b)
        self.assertTrue(b["version"].startswith("9."), b)
        self.assertGreater(b["boot"], 1_600_000_000, b)
        self.assertLessEqual(b["boot"], time.time())

        # More answers; the next request (10 s after the first) shows them.
        self.query("www.other.test", 4)
        later = wait_for(lambda: [x for x in extras(self.receiver, "bind")
                                  if x["queries"] >= b["queries"] + 4], 25)
        self.assertTrue(later, "the counters did not rise")
        self.assertGreaterEqual(later[0]["noerror"], b["noerror"] + 4)
        self.assertEqual(later[0]["zones"], 2)
        # In between, the samples carried the first record unchanged.
        seen = extras(self.receiver, "bind")
        self.assertGreaterEqual(seen.count(b), 5, "fewer than 5 samples with the first record")


class FirewallCounters(E2ETest):
    settings = {"interval": "1s"}

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a private network namespace")
        if not find("nft") or not shutil.which("unshare"):
            self.skipTest("nft (package nftables) or unshare is not installed")
        super().setUp()

    def test_samples_carry_the_counters_while_the_file_is_fresh(self):
        rules = os.path.join(self.tmp.name, "rules.nft")
        with open(rules, "w") as f:
            f.write("table ip filter { counter drops { packets 3 bytes 300; }; }\n"
                    "table ip6 filter { counter drops { packets 4 bytes 400; }; }\n")
        # The real command, over real nftables, in a namespace of its own.
        r = subprocess.run(["unshare", "-n", "sh", "-c",
                            f'nft -f "$1" && exec "$2" -config "$3" -state "$4" firewall', "sh",
                            rules, AGENT, self.agent.config, self.agent.state],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 and "unshare" in r.stderr:
            self.skipTest("unshare -n is refused here: " + r.stderr)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        path = os.path.join(os.path.dirname(self.agent.state), "firewall.json")
        with open(path) as f:
            self.assertEqual(f.read(), '{"filter/drops":7}')
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o644)

        self.agent.start()
        got = wait_for(lambda: extras(self.receiver, "nft"), 20)
        self.assertTrue(got, "no sample carries \"nft\"")
        self.assertEqual(got[0], {"filter/drops": 7})

        # Written two minutes ago: stale, the samples leave "nft" out.
        old = time.time() - 120
        os.utime(path, (old, old))
        n = len(self.receiver.sample_ts())
        self.assertTrue(wait_for(lambda: len(self.receiver.sample_ts()) >= n + 4, 20))
        rows = self.receiver.query("SELECT json FROM samples ORDER BY id")
        tail = [json.loads(t).get("extra", {}) for (t,) in rows[n + 2:]]
        self.assertTrue(tail)
        self.assertFalse([e for e in tail if "nft" in e], tail)


if __name__ == "__main__":
    unittest.main()
