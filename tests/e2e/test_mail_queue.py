"""The mail queue end to end: messages queued through Postfix's own sendmail into a queue
directory of the test's own (a private configuration directory whose main.cf names it), some
moved on to the deferred and incoming queues and put on hold with postsuper; the agent, which
sees that configuration at /etc/postfix in a mount namespace of its own, sends the counts in
the samples' "mail", and the receiver has exactly what the test queued. The host's own
Postfix configuration and queue are never touched."""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import AGENT, E2ETest, wait_for  # noqa: E402
from test_dns_firewall import extras, find  # noqa: E402

# The queues Postfix's own tools expect to find, besides the five that are counted.
OTHER_DIRS = ("defer", "bounce", "trace", "flush", "saved", "corrupt", "private", "public",
              "pid")


class MailQueue(E2ETest):
    settings = {"interval": "1s"}

    def setUp(self):
        self.sendmail = find("sendmail")
        self.postsuper = find("postsuper")
        if not self.sendmail or not self.postsuper or not os.path.isfile("/usr/sbin/postdrop"):
            self.skipTest("Postfix is not installed (package postfix)")
        if os.geteuid() != 0:
            self.skipTest("needs root: a mount namespace, and a queue owned by Postfix's user")
        if not os.path.isdir("/etc/postfix") or not shutil.which("unshare"):
            self.skipTest("needs /etc/postfix and unshare(1) for the agent's view of it")
        try:
            pwd.getpwnam("postfix")
            grp.getgrnam("postdrop")
        except KeyError:
            self.skipTest("Postfix's user and postdrop group are missing")
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a mount namespace: " + probe.stderr.decode()[-200:])
        super().setUp()
        self.etc = os.path.join(self.tmp.name, "postfix-etc")
        self.queue = os.path.join(self.tmp.name, "postfix-queue")
        os.makedirs(self.etc)
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(f"queue_directory = {self.queue}\n"
                    f"data_directory = {self.tmp.name}/postfix-data\n"
                    "mail_owner = postfix\nsetgid_group = postdrop\n"
                    "compatibility_level = 3.6\nmyhostname = qv.test\n")
        owner = pwd.getpwnam("postfix").pw_uid
        for d in ("maildrop", "incoming", "active", "deferred", "hold") + OTHER_DIRS:
            path = os.path.join(self.queue, d)
            os.makedirs(path)
            os.chown(path, owner, grp.getgrnam("postdrop").gr_gid if d == "maildrop" else -1)
            os.chmod(path, 0o1730 if d == "maildrop" else 0o700)
        os.makedirs(os.path.join(self.tmp.name, "postfix-data"))

    def postfix(self, *args, stdin=None):
        r = subprocess.run(list(args), input=stdin, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        return r

    def queued(self, queue):
        """The queue files under one queue, its hash subdirectories included."""
        out = []
        for root, _, files in os.walk(os.path.join(self.queue, queue)):
            out += [os.path.join(root, f) for f in files]
        return sorted(out)

    def start_agent(self):
        """The agent with the test's Postfix configuration at /etc/postfix, for it alone."""
        script = 'mount --bind "$0" /etc/postfix && exec "$@"'
        self.agent.logfile = open(self.agent.logpath, "a+")
        self.agent.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, self.etc,
             AGENT, "-config", self.agent.config, "-state", self.agent.state],
            stdout=subprocess.DEVNULL, stderr=self.agent.logfile)

    def test_counts_what_postfix_queued(self):
        for i in range(9):
            self.postfix(self.sendmail, "-C", self.etc, "-f", "a@qv.test", f"b{i}@qv.test",
                         stdin=f"Subject: {i}\n\nmessage {i}\n")
        drop = self.queued("maildrop")
        self.assertEqual(len(drop), 9, "sendmail did not write into the maildrop queue")
        # No Postfix daemon runs: the moves its pickup and queue manager would make are made
        # by hand (a file named as in the queue it leaves), then Postfix's own structure
        # check puts every file where it belongs, deferred ones in their hash subdirectories.
        for path in drop[:4]:
            os.rename(path, os.path.join(self.queue, "deferred", os.path.basename(path)))
        for path in drop[4:7]:
            os.rename(path, os.path.join(self.queue, "incoming", os.path.basename(path)))
        self.postfix(self.postsuper, "-c", self.etc, "-s")
        # The structure check may rename a file to match its inode: the names come after it.
        held = [os.path.basename(p) for p in self.queued("incoming")[:2]]
        r = self.postfix(self.postsuper, "-c", self.etc, "-h", "-", stdin="\n".join(held) + "\n")
        self.assertIn("Placed on hold: 2 messages", r.stderr)
        self.assertEqual(len(self.queued("hold")), 2)
        self.assertEqual(len(self.queued("deferred")), 4)
        self.assertTrue(any(os.path.dirname(p) != os.path.join(self.queue, "deferred")
                            for p in self.queued("deferred")),
                        "postsuper -s hashed no deferred file into a subdirectory")
        written = time.time()

        self.start_agent()
        want = {"mta": "postfix", "queued": 9, "deferred": 4, "hold": 2}

        def arrived():
            for mail in extras(self.receiver, "mail"):
                if {k: mail.get(k) for k in want} == want:
                    return mail
            return None

        mail = wait_for(arrived, 60, 0.2)
        self.assertTrue(mail, f"receiver has {extras(self.receiver, 'mail')}; agent log:\n" +
                        "\n".join(self.agent.log_lines()[-20:]))
        # The queue files were written before the agent started; "oldest" is never negative
        # and no older than the test.
        self.assertLessEqual(mail.get("oldest", 0), time.time() - written + 120)
        self.assertEqual(set(mail) - {"oldest"}, set(want))


if __name__ == "__main__":
    unittest.main()
