"""Per-site traffic end to end: a real nginx on a loopback port writes four sites' logs (two
of them into one shared file); the agent counts them into the samples' "sites" through
rotation by rename and reopen, copytruncate, and delete and recreate, and the counts at the
receiver add up to exactly the requests sent while the agent ran."""

import collections
import json
import os
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import E2ETest, start_nginx, wait_for  # noqa: E402
from test_dns_firewall import find, free_port  # noqa: E402

KEYS = ("req", "2xx", "3xx", "4xx", "5xx", "bad", "errors")


class SiteTraffic(E2ETest):
    settings = {"interval": "1s"}

    def setUp(self):
        self.nginx = find("nginx")
        if not self.nginx:
            self.skipTest("nginx is not installed (package nginx)")
        super().setUp()
        self.dir = os.path.join(self.tmp.name, "nginx")
        self.logs = os.path.join(self.dir, "logs")
        os.makedirs(os.path.join(self.dir, "html"))
        os.makedirs(self.logs)
        self.port = free_port()
        self.server, self.conf = start_nginx(self, self.nginx, self.dir, self.config(),
                                             lambda: self.get("a.test", "/ok", count=False), 15)
        sites = [
            ("a.test", "a.log", "a.err"),
            ("b.test", "b.log", ""),
            ("c.test", "shared.log", ""),
            ("d.test", "shared.log", ""),
        ]
        entries = []
        for site, access, error in sites:
            entry = f"{{site: {site}, access: {self.log(access)}"
            entries.append(entry + (f", error: {self.log(error)}}}" if error else "}"))
        self.agent.write_config(self.receiver.url, interval="1s",
                                logs="[" + ", ".join(entries) + "]")
        self.sent = collections.defaultdict(collections.Counter)

    def config(self):
        user = "user root root;\n" if os.geteuid() == 0 else ""
        d = self.dir
        servers = ""
        for name, access, error in [("a.test", "a.log", "a.err"), ("b.test", "b.log", None),
                                    ("c.test", "shared.log", None), ("d.test", "shared.log", None)]:
            servers += f"""
  server {{
    listen 127.0.0.1:{self.port};
    server_name {name};
    root {d}/html;
    access_log {d}/logs/{access} combined;
    {f"error_log {d}/logs/{error};" if error else ""}
    location = /ok {{ return 200 "ok"; }}
    location = /moved {{ return 301 /ok; }}
    location = /gone {{ return 404; }}
    location = /fail {{ return 500; }}
  }}
"""
        return f"""{user}worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  error_log {d}/error.log;
{servers}}}
"""

    def log(self, name):
        return os.path.join(self.logs, name)

    def get(self, site, path, count=True):
        """One request; its status is noted as sent to the site (errors for /missing, which
        nginx logs at level error)."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", headers={"Host": site})
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=5) as r:
                status = r.status
        except urllib.error.HTTPError as e:
            status = e.code
        if count:
            sent = self.sent[site]
            sent["req"] += 1
            sent[f"{status // 100}xx"] += 1
            if path == "/missing" and site == "a.test":
                sent["errors"] += 1

    def traffic(self, site, ok=0, moved=0, missing=0, gone=0, fail=0):
        for path, n in (("/ok", ok), ("/moved", moved), ("/missing", missing), ("/gone", gone),
                        ("/fail", fail)):
            for _ in range(n):
                self.get(site, path)

    def reopen(self):
        r = subprocess.run([self.nginx, "-p", self.dir, "-c", self.conf, "-s", "reopen"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def counted(self):
        """Per site, the counts of every "sites" entry received so far, and the "also" lists."""
        totals = collections.defaultdict(collections.Counter)
        also = {}
        for (text,) in self.receiver.query("SELECT json FROM samples ORDER BY id"):
            for entry in (json.loads(text).get("extra") or {}).get("sites", []):
                for k in KEYS:
                    totals[entry["site"]][k] += entry.get(k, 0)
                also[entry["site"]] = entry.get("also", [])
        return totals, also

    def expected(self):
        """What the receiver should hold: the shared file's lines all go to c.test."""
        want = collections.defaultdict(collections.Counter)
        for site, sent in self.sent.items():
            want["c.test" if site == "d.test" else site].update(sent)
        return {s: {k: v for k, v in c.items() if v} for s, c in want.items()}

    def wait_counted(self, timeout=60):
        """Waits until the receiver's counts equal what was sent; the counts either way."""
        def settled():
            got = {s: {k: v for k, v in c.items() if v} for s, c in self.counted()[0].items()}
            return got == self.expected()
        wait_for(settled, timeout, 0.5)
        got = {s: {k: v for k, v in c.items() if v} for s, c in self.counted()[0].items()}
        return got, self.expected()

    def test_counts_add_up_through_every_rotation(self):
        self.traffic("a.test", ok=2)  # before the agent: history, not counted
        self.sent.clear()
        self.agent.start()
        self.assertTrue(wait_for(lambda: self.agent.messages("agent started"), 30),
                        self.agent.log_lines())

        self.traffic("a.test", ok=3, moved=1, missing=2, fail=1)
        self.traffic("b.test", ok=2, gone=1)
        self.traffic("c.test", ok=2)
        self.traffic("d.test", gone=1, fail=1)
        got, want = self.wait_counted()
        self.assertEqual(got, want)
        self.assertEqual(self.counted()[1]["c.test"], ["d.test"])

        # Rename: nginx writes on into the renamed file until it reopens its logs.
        os.rename(self.log("a.log"), self.log("a.log.1"))
        os.rename(self.log("a.err"), self.log("a.err.1"))
        self.traffic("a.test", ok=2, missing=1)
        self.reopen()
        self.traffic("a.test", ok=1, fail=2, missing=1)
        # Copytruncate: everything before the copy was counted above.
        shutil.copyfile(self.log("b.log"), self.log("b.log.1"))
        os.truncate(self.log("b.log"), 0)
        self.traffic("b.test", ok=1, moved=2)
        # Delete and recreate: the deleted file is still written until the reopen.
        os.remove(self.log("shared.log"))
        self.traffic("d.test", ok=2)
        self.reopen()
        self.traffic("c.test", ok=1, gone=1)
        got, want = self.wait_counted()
        self.assertEqual(got, want)

        # A later pass counts the next request and nothing twice.
        self.traffic("b.test", ok=1)
        got, want = self.wait_counted()
        self.assertEqual(got, want)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


if __name__ == "__main__":
    unittest.main()
