"""The sites' certificates end to end: a real nginx serves four sites with TLS on a loopback
port, each with a certificate the test makes with openssl: one valid for 90 days, one that
ends in 3 days, one that does not cover the site's alias, and one whose file is replaced by a
renewed certificate without reloading nginx. The agent reads the sites the inventory would
have stored, and the receiver gets in the samples' "certs" exactly what the test made: the
end of each certificate and its whole days left, the alias it misses, the renewed site
"stale" while nginx serves the old certificate and no longer once nginx is reloaded. The
recheck period is shortened to 2 s through QV_CERTS_RECHECK, the variable that exists for
tests."""

import datetime
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AGENT, E2ETest, start_nginx, wait_for  # noqa: E402
from test_dns_firewall import find, free_port  # noqa: E402
from test_status_sources import LINE  # noqa: E402

DAY = 86400
# The sites: name, aliases in the configuration, names in the certificate, days valid.
SITES = [
    ("valid.test", ["www.valid.test"], ["valid.test", "www.valid.test"], 90),
    ("soon.test", [], ["soon.test"], 3),
    ("alias.test", ["www.alias.test", "img.alias.test"], ["alias.test", "img.alias.test"], 30),
    ("renew.test", ["*.renew.test"], ["renew.test", "*.renew.test"], 5),
]


class Certs(E2ETest):
    settings = {"interval": "1s"}

    def setUp(self):
        self.nginx = find("nginx")
        self.openssl = shutil.which("openssl")
        if not self.nginx:
            self.skipTest("nginx is not installed (package nginx)")
        if not self.openssl:
            self.skipTest("openssl is not installed (package openssl)")
        super().setUp()
        self.dir = os.path.join(self.tmp.name, "nginx")
        self.certs = os.path.join(self.tmp.name, "certs")
        os.makedirs(os.path.join(self.dir, "html"))
        os.makedirs(self.certs)
        self.port = free_port()
        for name, _, names, days in SITES:
            self.make_cert(name, names, days, self.cert(name))
        self.server, self.conf = start_nginx(self, self.nginx, self.dir, self.config(),
                                             lambda: self.served("valid.test"), 30)
        # What `inventory` stores for these blocks (key "sites" of the state database).
        stored = [{"site": name, "aliases": aliases, "cert": self.cert(name),
                   "tls": [f"127.0.0.1:{self.port}"]} for name, aliases, _, _ in SITES]
        for entry in stored:
            if not entry["aliases"]:
                del entry["aliases"]
        self.agent.db("INSERT OR REPLACE INTO kv (key, value) VALUES ('sites', ?)",
                      (json.dumps(stored),))

    def cert(self, name):
        return os.path.join(self.certs, name + ".pem")

    def key(self, name):
        return os.path.join(self.certs, name + ".key")

    def make_cert(self, name, names, days, path):
        """A self-signed certificate for the names, valid for days from now, at path (made
        beside it and moved into place, as certbot does); its end in Unix seconds."""
        tmp = path + ".new"
        r = subprocess.run(
            [self.openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key(name), "-out", tmp,
             "-days", str(days), "-subj", f"/CN={names[0]}",
             "-addext", "subjectAltName=" + ",".join("DNS:" + n for n in names)],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.rename(tmp, path)
        return self.not_after(path)

    def not_after(self, path):
        r = subprocess.run([self.openssl, "x509", "-noout", "-enddate", "-in", path],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(ssl.cert_time_to_seconds(r.stdout.strip().split("=", 1)[1]))

    def config(self):
        user = "user root root;\n" if os.geteuid() == 0 else ""
        d = self.dir
        servers = ""
        for name, aliases, _, _ in SITES:
            servers += f"""
  server {{
    listen 127.0.0.1:{self.port} ssl;
    server_name {" ".join([name] + aliases)};
    ssl_certificate {self.cert(name)};
    ssl_certificate_key {self.key(name)};
    location / {{ return 200 "{name}"; }}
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
  access_log off;
  error_log {d}/error.log;
{servers}}}
"""

    def served(self, name):
        """The DER of the certificate nginx serves for name."""
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            with ctx.wrap_socket(s, server_hostname=name) as t:
                return t.getpeercert(binary_form=True)

    def start_agent(self):
        env = dict(os.environ, QV_CERTS_RECHECK="2s")
        self.agent.logfile = open(self.agent.logpath, "a+")
        self.agent.proc = subprocess.Popen(
            [AGENT, "-config", self.agent.config, "-state", self.agent.state],
            stdout=subprocess.DEVNULL, stderr=self.agent.logfile, env=env)

    def received(self):
        """(sample time in Unix seconds, {site: entry}) of every sample with "certs"."""
        out = []
        for (text,) in self.receiver.query("SELECT json FROM samples ORDER BY id"):
            sample = json.loads(text)
            certs = (sample.get("extra") or {}).get("certs")
            if certs is not None:
                ts = datetime.datetime.fromisoformat(sample["ts"].replace("Z", "+00:00"))
                out.append((int(ts.timestamp()), certs))
        return out

    def wait_certs(self, want, what):
        """The first sample whose "certs" entries, without "days", equal want (a list in the
        order sent); fails saying what was received."""
        def match():
            for ts, certs in self.received():
                if [{k: v for k, v in e.items() if k != "days"} for e in certs] == want:
                    return ts, certs
            return None
        got = wait_for(match, 90, 0.3)
        last = self.received()[-1:] if self.received() else "nothing"
        self.assertTrue(got, f"{what}: the receiver's last certs: {last}; agent log:\n" +
                        "\n".join(self.agent.log_lines()[-20:]))
        return got

    def check_days(self, ts, certs):
        for e in certs:
            self.assertEqual(e["days"], (e["not_after"] - ts) // DAY, e)
        days = [e["days"] for e in certs]
        self.assertEqual(days, sorted(days))

    def certs_status(self):
        r = self.agent.command("status")
        for line in r.stdout.splitlines():
            m = LINE.match(line)
            if m and m.group(1) == "certs":
                return m.group(2), m.group(3)
        return None

    def test_certificates_as_made_and_served(self):
        ends = {name: self.not_after(self.cert(name)) for name, _, _, _ in SITES}

        def entry(name, **more):
            return {"site": name, "file": self.cert(name), "not_after": ends[name], **more}

        self.start_agent()
        ts, certs = self.wait_certs(
            [entry("soon.test"), entry("renew.test"),
             entry("alias.test", missing=["www.alias.test"]), entry("valid.test")],
            "the certificates as made")
        self.check_days(ts, certs)
        self.assertIn(certs[0]["days"], (2, 3))
        self.assertIn(certs[3]["days"], (89, 90))

        # The renewed file: nginx still serves the old certificate until it is reloaded.
        old = self.served("renew.test")
        ends["renew.test"] = self.make_cert("renew.test", SITES[3][2], 60, self.cert("renew.test"))
        self.assertEqual(self.served("renew.test"), old)
        ts, certs = self.wait_certs(
            [entry("soon.test"), entry("alias.test", missing=["www.alias.test"]),
             entry("renew.test", stale=True), entry("valid.test")],
            "the renewed certificate, served stale")
        self.check_days(ts, certs)

        r = subprocess.run([self.nginx, "-p", self.dir, "-c", self.conf, "-s", "reload"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        ts, certs = self.wait_certs(
            [entry("soon.test"), entry("alias.test", missing=["www.alias.test"]),
             entry("renew.test"), entry("valid.test")],
            "the renewed certificate, served after the reload")
        self.check_days(ts, certs)
        self.assertNotEqual(self.served("renew.test"), old)

        # `status` says what the watch saw (written at most once a minute).
        want = ("works", "4 certificates, 1 expires within 14 days")
        got = wait_for(lambda: self.certs_status() == want, 150, 0.5)
        self.assertTrue(got, f"status says {self.certs_status()}")
        self.assertEqual(self.agent.messages("certificate unreadable"), [])
        self.assertEqual(self.agent.messages("certificate not fetched from the web server"), [])


if __name__ == "__main__":
    unittest.main()
