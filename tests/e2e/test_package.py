"""The Debian package that scripts/package builds (scripts/test builds it before the tests):
its contents and lintian's verdict, the systemd units and an install into an unpacked root that
needs no running systemd. test_package_systemd.py installs it under a real systemd."""

import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest


SOURCE = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGE_DIR = os.environ.get("QV_PACKAGE_DIR", os.path.join(SOURCE, "build-package"))
FAKEBIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakebin-maintscripts")

SERVICE = "quorvane-agent.service"
UNITS = [SERVICE, "quorvane-agent-firewall.service", "quorvane-agent-firewall.timer",
         "quorvane-agent-inventory.service", "quorvane-agent-inventory.timer"]
# Lintian warnings we accept on purpose, each with its reason in the README's Install section.
DELIBERATE_WARNINGS = set()


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=kw.pop("timeout", 300),
                          **kw)


def the_packages():
    """The newest package and its debug symbols package in PACKAGE_DIR, or a reason to skip."""
    debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "quorvane-agent_*.deb")), key=os.path.getmtime)
    if not debs:
        raise unittest.SkipTest(f"no package in {PACKAGE_DIR}: scripts/package builds one "
                                "(scripts/test does so before the tests)")
    deb = debs[-1]
    dbgsym = deb.replace("quorvane-agent_", "quorvane-agent-dbgsym_", 1)
    return deb, dbgsym


def program_version(debian_version):
    """The version the program reports for a package version (scripts/package turns - into ~)."""
    return debian_version.replace("~", "-")


def seconds(value):
    """A systemd time span such as 30s, 3min, 1h 30min, or a bare number of seconds."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600, "ms": 0.001, "d": 86400}
    total = 0.0
    for number, unit in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", value):
        total += float(number) * units[unit]
    return total


def unit_settings(path):
    """The key=value lines of a unit file, as {section: {key: [values]}}."""
    sections, current = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), {})
                continue
            key, _, value = line.partition("=")
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def readme_table_keys(section):
    """The first cells, without backticks, of the tables in one '## ' section of the README."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    m = re.search(rf"^## {re.escape(section)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert m, f"README has no section {section!r}"
    keys, previous = [], ""
    for line in m.group(1).splitlines():
        # A table's first row is its heading, its second the separator.
        if line.startswith("|") and previous.startswith("|"):
            cell = line.strip("|").split("|")[0].strip()
            if not re.fullmatch(r"-+", cell):
                keys.append(cell.replace("`", ""))
        previous = line
    return keys


class Package(unittest.TestCase):
    """Each class unpacks the package once into a temporary root."""

    @classmethod
    def setUpClass(cls):
        cls.deb, cls.dbgsym = the_packages()
        cls.tmp = tempfile.TemporaryDirectory(prefix="qv-package-")
        cls.root = os.path.join(cls.tmp.name, "root")
        cls.control = os.path.join(cls.tmp.name, "DEBIAN")
        for args in (["-x", cls.deb, cls.root], ["-e", cls.deb, cls.control]):
            r = run("dpkg-deb", *args)
            assert r.returncode == 0, r.stderr
        fields = run("dpkg-deb", "-f", cls.deb).stdout
        cls.fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", fields, re.M))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def agent(self, *args):
        return run(os.path.join(self.root, "usr/bin/quorvane-agent"), *args, timeout=30)


class Contents(Package):
    def test_files_modes_and_owners(self):
        with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", self.deb], stdout=subprocess.PIPE) as p:
            with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
                members = {m.name.removeprefix("./"): m for m in tar}
        want = [
            ("usr/bin/quorvane-agent", 0o755),
            ("etc/quorvane/agent.yaml", 0o644),
            ("usr/share/man/man8/quorvane-agent.8.gz", 0o644),
            ("usr/share/doc/quorvane-agent/README.md.gz", 0o644),
            ("usr/share/doc/quorvane-agent/examples/agent.yaml", 0o644),
            ("usr/share/doc/quorvane-agent/copyright", 0o644),
        ] + [("lib/systemd/system/" + u, 0o644) for u in UNITS]
        for path, mode in want:
            with self.subTest(path=path):
                self.assertIn(path, members)
                m = members[path]
                self.assertTrue(m.isfile())
                self.assertEqual(stat.S_IMODE(m.mode), mode, oct(m.mode))
        for m in members.values():
            self.assertEqual((m.uname, m.gname), ("root", "root"), m.name)
        # The state directory is the postinst's (kept on removal), never the package's.
        self.assertEqual([n for n in members if n.startswith("var/")], [])

    def test_control_fields(self):
        self.assertEqual(self.fields["Package"], "quorvane-agent")
        self.assertEqual(self.fields["Architecture"], run("dpkg", "--print-architecture").stdout.strip())
        self.assertEqual(self.fields["Recommends"], "nftables, smartmontools")
        self.assertEqual(os.path.basename(self.deb),
                         f"quorvane-agent_{self.fields['Version']}_{self.fields['Architecture']}.deb")
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/quorvane/agent.yaml"])

    def test_dependencies_are_the_libraries_the_program_needs(self):
        # Depends names exactly the packages of the shared libraries the program is linked
        # against: computed by dpkg-shlibdeps, never written by hand.
        binary = os.path.join(self.root, "usr/bin/quorvane-agent")
        needed = re.findall(r"^\s*NEEDED\s+(\S+)$", run("objdump", "-p", binary).stdout, re.M)
        self.assertTrue(needed)
        multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
        owners = set()
        for lib in needed:
            r = run("dpkg", "-S", f"*/{multiarch}/{lib}")
            self.assertEqual(r.returncode, 0, f"no package holds {lib}: {r.stderr}")
            owners |= {line.split(":")[0] for line in r.stdout.splitlines()}
        depends = {d.split()[0].split(":")[0] for d in self.fields["Depends"].split(", ")}
        self.assertEqual(depends, owners)

    def test_stripped_with_debug_symbols_apart(self):
        binary = os.path.join(self.root, "usr/bin/quorvane-agent")
        sections = run("readelf", "-S", "-W", binary).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)
        build_id = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", binary).stdout).group(1)
        self.assertTrue(os.path.exists(self.dbgsym), self.dbgsym)
        listing = run("dpkg-deb", "-c", self.dbgsym).stdout
        self.assertIn(f"./usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug", listing)

    def test_man_page_is_made_from_the_readme(self):
        page = os.path.join(self.root, "usr/share/man/man8/quorvane-agent.8.gz")
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        # The check lintian makes: groff's warnings about the page.
        r = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page, env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        text = run("man", "-l", page, env=dict(env, MANPAGER="cat")).stdout
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMAND LINE", "EXIT STATUSES",
                        "CONFIGURATION", "FILES"]:
            self.assertRegex(text, rf"(?m)^{heading}$")
        for section in ["Command line", "Exit statuses", "Configuration"]:
            for key in readme_table_keys(section):
                with self.subTest(section=section, key=key):
                    self.assertIn(key, text)
        self.assertIn(f"quorvane-agent {self.fields['Version']}", text)

    def test_lintian(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/install-deps installs it)")
        r = run("lintian", "--display-info", "--pedantic", self.deb, self.dbgsym)
        print(f"lintian {os.path.basename(self.deb)}:\n{r.stdout}{r.stderr}")
        tags = re.findall(r"^([EWIPX]): \S+: (\S+)", r.stdout, re.M)
        self.assertEqual([t for level, t in tags if level == "E"], [])
        self.assertEqual({t for level, t in tags if level == "W"} - DELIBERATE_WARNINGS, set())


class Units(Package):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("systemd-analyze") is None:
            raise unittest.SkipTest("systemd-analyze is not installed")
        # The units refer to targets that only the system's own units define.
        units = os.path.join(cls.root, "lib/systemd/system")
        for d in sorted({os.path.realpath(d) for d in ("/lib/systemd/system",
                                                       "/usr/lib/systemd/system")}):
            if os.path.isdir(d):
                shutil.copytree(d, units, symlinks=True, dirs_exist_ok=True,
                                ignore=lambda _, names: [n for n in names if n.startswith("quorvane")])

    def analyze(self, *args):
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"), SYSTEMD_PAGER="")
        return run("systemd-analyze", f"--root={self.root}", *args, env=env, cwd=self.root)

    def test_verify(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                r = self.analyze("verify", "lib/systemd/system/" + unit)
                # verify only warns about unknown keys or values it cannot parse.
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_security_exposure(self):
        scores = {}
        for unit in UNITS:
            if not unit.endswith(".service"):
                continue
            r = self.analyze("security", "--offline=true", "lib/systemd/system/" + unit)
            print(f"systemd-analyze security {unit}:\n{r.stdout}")
            m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
            self.assertIsNotNone(m, r.stdout + r.stderr)
            scores[unit] = float(m.group(1))
        print("exposure: " + ", ".join(f"{u} {s}" for u, s in scores.items()))
        # The README states the service's score; hardening must not slip below it unnoticed.
        with open(os.path.join(SOURCE, "README.md")) as f:
            stated = re.search(r"exposure level of (\d+\.\d+)", f.read())
        self.assertIsNotNone(stated, "the README states no exposure level")
        self.assertLessEqual(scores[SERVICE], float(stated.group(1)))

    def test_settings_the_agent_relies_on(self):
        def unit(name):
            return unit_settings(os.path.join(self.root, "lib/systemd/system", name))

        service = unit(SERVICE)["Service"]
        firewall = unit("quorvane-agent-firewall.timer")["Timer"]
        inventory = unit("quorvane-agent-inventory.timer")["Timer"]
        cases = [
            ("not enrolled (status 2) is not restarted", "2" in service["RestartPreventExitStatus"][0].split()),
            ("other failures are restarted", service["Restart"] == ["on-failure"]),
            ("the stop outlasts the 10 s last push", seconds(service["TimeoutStopSec"][0]) > 10),
            ("the state directory is writable", "/var/lib/quorvane" in service["ReadWritePaths"][0].split()),
            # The service uses firewall.json while it is at most 60 s old.
            ("firewall runs every 30 s", seconds(firewall["OnUnitActiveSec"][0]) <= 30),
            ("firewall runs on time", seconds(firewall["AccuracySec"][0]) <= 5),
            ("inventory runs daily", inventory["OnCalendar"] == ["daily"]),
            ("inventory catches up", inventory["Persistent"] == ["true"]),
            ("inventory is spread over a fleet", seconds(inventory["RandomizedDelaySec"][0]) > 0),
            ("inventory runs after boot", seconds(inventory["OnBootSec"][0]) > 0),
        ]
        for name, ok in cases:
            with self.subTest(name):
                self.assertTrue(ok)
        for name in UNITS:
            exec_start = unit(name).get("Service", {}).get("ExecStart", [])
            for line in exec_start:
                self.assertTrue(os.access(os.path.join(self.root, line.split()[0].lstrip("/")),
                                          os.X_OK), line)


class UnpackedInstall(Package):
    """What an install gives, checked in a temporary root: no systemd needed."""

    def test_version(self):
        r = self.agent("-version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0],
                         f"quorvane-agent {program_version(self.fields['Version'])}")

    def test_shipped_configuration(self):
        conf = os.path.join(self.root, "etc/quorvane/agent.yaml")
        with open(conf) as f:
            text = f.read()
        # Every key of the README's table is in it, set or commented out.
        for key in readme_table_keys("Configuration"):
            with self.subTest(key=key):
                self.assertRegex(text, rf"(?m)^[# ]*{re.escape(key.split('.')[-1])}:")
        r = self.agent("-t", "-config", conf)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, f"{conf}: no server is named; set `server:` and enrol\n")

        # Naming the server is all an operator has to do.
        named = os.path.join(self.tmp.name, "named.yaml")
        with open(named, "w") as f:
            f.write(re.sub(r"(?m)^# server: .*$", "server: https://monitoring.example.net", text))
        r = self.agent("-t", "-config", named)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
                         f"{named}: configuration OK (server https://monitoring.example.net, every 1s)\n")

        example = os.path.join(self.root, "usr/share/doc/quorvane-agent/examples/agent.yaml")
        self.assertEqual(self.agent("-t", "-config", example).returncode, 0)

    def test_maintainer_scripts_parse(self):
        scripts = [s for s in ("preinst", "postinst", "prerm", "postrm")
                   if os.path.exists(os.path.join(self.control, s))]
        self.assertIn("postinst", scripts)
        self.assertIn("postrm", scripts)
        for s in scripts:
            with self.subTest(script=s):
                path = os.path.join(self.control, s)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                r = run("sh", "-n", path)
                self.assertEqual((r.returncode, r.stderr), (0, ""))

    def maintscript(self, name, *args):
        """Runs a maintainer script against the temporary root, with systemd's helpers faked."""
        path = os.path.join(self.control, name)
        with open(path) as f:
            text = f.read()
        # Never let a script that ignores DPKG_ROOT loose on the host's state.
        self.assertNotRegex(text, r'(?<!\$\{DPKG_ROOT:-\})"?/var/lib/quorvane')
        env = dict(os.environ, DPKG_ROOT=self.root, FAKE_MAINTSCRIPT_LOG=self.log,
                   PATH=FAKEBIN + os.pathsep + os.environ["PATH"])
        r = run("sh", "-e", path, *args, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)

    def calls(self):
        with open(self.log) as f:
            lines = f.read().splitlines()
        open(self.log, "w").close()
        return lines

    def test_install_remove_purge_keep_state_until_purge(self):
        self.log = os.path.join(self.tmp.name, "calls")
        open(self.log, "w").close()
        state = os.path.join(self.root, "var/lib/quorvane")

        self.maintscript("postinst", "configure", "")
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o700)
        calls = self.calls()
        for u in ["quorvane-agent.service", "quorvane-agent-firewall.timer",
                  "quorvane-agent-inventory.timer"]:
            self.assertIn(f"deb-systemd-helper enable {u}", calls)
        # The one-shot services belong to their timers: never enabled or started by dpkg.
        self.assertEqual([c for c in calls if re.search(r"-(firewall|inventory)\.service", c)], [])

        # An upgrade leaves the state and an operator's choice of mode alone.
        with open(os.path.join(state, "agent.db"), "w") as f:
            f.write("queue")
        os.chmod(state, 0o750)
        self.maintscript("postinst", "configure", "0.0.0~old")
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o750)
        self.assertTrue(os.path.exists(os.path.join(state, "agent.db")))

        self.maintscript("postrm", "remove")
        self.assertTrue(os.path.exists(os.path.join(state, "agent.db")))

        self.maintscript("postrm", "purge")
        self.assertFalse(os.path.exists(state))
        self.assertIn("deb-systemd-helper purge quorvane-agent-firewall.timer "
                      "quorvane-agent-inventory.timer quorvane-agent.service", self.calls())


if __name__ == "__main__":
    unittest.main()
