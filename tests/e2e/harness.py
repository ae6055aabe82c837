"""Runs the real agent binary against the development receiver, each in a temporary
directory of its own. The binaries come from the environment (QV_AGENT, QV_RECEIVER)."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.request

AGENT = os.environ.get("QV_AGENT", "")
RECEIVER = os.environ.get("QV_RECEIVER", "")
TESTDATA = os.environ.get("QV_TESTDATA", "")
TOKEN = "join-e2e"


def wait_for(predicate, timeout, step=0.05):
    """Polls predicate until it returns a true value or the timeout passes."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(step)


def start_nginx(test, nginx, directory, config, probe, timeout):
    """Starts nginx in the foreground with config (its text) in directory, stopped when test
    ends, and returns its process and configuration path. Skips test when nginx ends or probe()
    keeps raising OSError for timeout seconds."""
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(config)
    out = open(os.path.join(directory, "nginx.out"), "w+")
    test.addCleanup(out.close)
    server = subprocess.Popen([nginx, "-p", directory, "-c", conf, "-g", "daemon off;"],
                              stdout=out, stderr=subprocess.STDOUT)

    def stop():
        if server.poll() is None:
            server.terminate()
            try:
                server.wait(15)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    test.addCleanup(stop)

    def answers():
        if server.poll() is not None:
            return True  # ended: said below
        try:
            probe()
            return True
        except OSError:
            return False
    if not wait_for(answers, timeout, 0.1) or server.poll() is not None:
        out.seek(0)
        test.skipTest("nginx did not start: " + out.read()[-600:])
    return server, conf


class Receiver:
    """The development receiver on a free loopback port."""

    def __init__(self, workdir, port=0, extra=()):
        self.db = os.path.join(workdir, "receiver.db")
        self.log = open(os.path.join(workdir, "receiver.out"), "a+")
        self.proc = subprocess.Popen(
            [RECEIVER, "--listen", f"127.0.0.1:{port}", "--token", TOKEN, "--db", self.db, *extra],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        first = self.proc.stdout.readline()
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", first)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"receiver did not start: {first!r}")
        self.port = int(m.group(1))
        self.url = f"http://127.0.0.1:{self.port}"

    def control(self, **settings):
        req = urllib.request.Request(self.url + "/_control", data=json.dumps(settings).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())

    def query(self, sql, args=()):
        con = sqlite3.connect(self.db, timeout=5)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def pushes(self):
        return self.query("SELECT id, received_at, samples, has_info FROM pushes ORDER BY id")

    def sample_ts(self):
        return [r[0] for r in self.query("SELECT ts FROM samples ORDER BY id")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class Agent:
    """The agent's service, its configuration and its state database."""

    def __init__(self, workdir, server, **settings):
        self.dir = workdir
        self.state = os.path.join(workdir, "state", "agent.db")
        self.config = os.path.join(workdir, "agent.yaml")
        self.logpath = os.path.join(workdir, "agent.log")
        self.write_config(server, **settings)
        self.proc = None

    def write_config(self, server, **settings):
        lines = [f"server: {server}"] if server else []
        for k, v in settings.items():
            lines.append(f"{k}: {v}")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def command(self, *args, env=None, timeout=90):
        return subprocess.run([AGENT, "-config", self.config, "-state", self.state, *args],
                              capture_output=True, text=True, env=env, timeout=timeout)

    def enrol(self):
        r = self.command("enrol", TOKEN)
        assert r.returncode == 0, r.stderr
        return r

    def start(self):
        self.logfile = open(self.logpath, "a+")
        self.proc = subprocess.Popen([AGENT, "-config", self.config, "-state", self.state],
                                     stdout=subprocess.DEVNULL, stderr=self.logfile)

    def log_lines(self):
        with open(self.logpath) as f:
            return f.read().splitlines()

    def messages(self, msg):
        """Log lines whose msg is the given text."""
        quoted = msg if re.fullmatch(r'[^ ="]+', msg) else '"' + msg + '"'
        return [l for l in self.log_lines() if f" msg={quoted}" in l]

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        code = self.proc.wait(timeout)
        self.logfile.close()
        return code

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.logfile.close()

    def db(self, sql, args=()):
        con = sqlite3.connect(self.state, timeout=5)
        try:
            rows = con.execute(sql, args).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def queue_len(self):
        return self.db("SELECT COUNT(*) FROM queue")[0][0]


def sample_json(ts, pad=0):
    """A small valid sample payload; pad adds that many bytes inside "extra"."""
    extra = {"mounts": []}
    if pad:
        extra["pad"] = "x" * pad
    return json.dumps({"ts": ts, "cpu": 1, "load1": 0, "mem_total": 1, "mem_used": 0,
                       "mem_avail": 1, "swap_used": 0, "procs": 1, "net_rx": 0, "net_tx": 0,
                       "disk_read": 0, "disk_write": 0, "extra": extra},
                      separators=(",", ":"))


class E2ETest(unittest.TestCase):
    """Each test gets a temporary directory, a receiver and an enrolled agent."""

    settings = {"interval": "1s"}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-e2e-")
        self.addCleanup(self.tmp.cleanup)
        self.receiver = Receiver(self.tmp.name)
        self.addCleanup(self.receiver.stop)
        self.agent = Agent(self.tmp.name, self.receiver.url, **self.settings)
        self.addCleanup(self.agent.stop)
        self.agent.enrol()
