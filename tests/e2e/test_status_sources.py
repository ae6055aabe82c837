"""`status` says what each source sees: with no DNS server on the statistics channel, a site
log that cannot be read, no firewall counters file and (on a host whose PID 1 is not systemd,
or without a system bus) no systemd manager to ask, the service writes each source's state
into the state database and `status` prints one aligned line a source below its own lines,
also after the service stopped, with the time the state is from."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import E2ETest, wait_for  # noqa: E402
from test_dns_firewall import port_taken  # noqa: E402

LINE = re.compile(r"^  (\S+) +(works|fails)  (.*)$")


class StatusSources(E2ETest):
    settings = {"interval": "1s"}

    def sources(self):
        """The source lines of `status`, by name, and its output."""
        r = self.agent.command("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        found = {}
        for line in r.stdout.splitlines():
            m = LINE.match(line)
            if m:
                found[m.group(1)] = (m.group(2), m.group(3))
        return found, r.stdout

    def test_each_broken_source_says_why(self):
        if port_taken(8653):
            self.skipTest("a DNS server's statistics channel may answer on 127.0.0.1:8653")
        missing = os.path.join(self.tmp.name, "logs", "gone.access.log")
        self.agent.write_config(self.receiver.url, interval="1s",
                                logs=f"[{{site: gone.test, access: {missing}}}]")
        before, out = self.sources()
        self.assertEqual(before, {}, out)
        self.assertIn("enrolled as", out)

        self.agent.start()

        def seen():
            found, _ = self.sources()
            return found if {"dns", "firewall", "kernel", "mail", "mounts", "services", "sites",
                             "users"} <= set(found) else None

        found = wait_for(seen, 60, 0.3)
        self.assertTrue(found, self.sources()[1])
        self.assertEqual(found["dns"], ("fails", "no DNS server answers on 127.0.0.1:8653"))
        self.assertEqual(found["sites"], ("fails", f"1 site followed, 1 unreadable: {missing}"))
        works, units = found["services"]
        if works == "fails":
            self.assertIn(units, ("PID 1 is not systemd",
                                  "systemd's manager does not answer on its private socket"))
        else:
            self.assertEqual(units, "0 units watched")
        self.assertEqual(found["kernel"][0] == "works", found["kernel"][1] == "following")
        counters = os.path.join(os.path.dirname(self.agent.state), "firewall.json")
        self.assertEqual(found["firewall"], ("fails", f"no counters file at {counters}"))
        self.assertEqual(found["mounts"][0], "works", found["mounts"])
        self.assertRegex(found["mounts"][1], r"^[\d,]+ filesystems?$")
        self.assertEqual(found["users"][0], "works", found["users"])
        self.assertRegex(found["users"][1],
                         r"^[\d,]+ process(es)?(, shares from the next pass| of [\d,]+ users?)$")
        self.assertEqual([n for n in found], sorted(found), "in name order")

        # The status lines come after status's own and are aligned.
        _, out = self.sources()
        lines = out.splitlines()
        heading = [i for i, l in enumerate(lines) if l.startswith("sources, as the service saw")]
        self.assertEqual(len(heading), 1, out)
        self.assertTrue(lines[heading[0] - 1].startswith("last delivery:"), out)
        columns = {l.index("works" if " works " in l else "fails")
                   for l in lines[heading[0] + 1:]}
        self.assertEqual(len(columns), 1, out)

        # After the service stopped, the state stays with its time.
        self.agent.stop()
        after, out = self.sources()
        self.assertEqual(after, found, out)
        self.assertRegex(out, r"sources, as the service saw them at \d{4}-\d\d-\d\dT")


if __name__ == "__main__":
    unittest.main()
