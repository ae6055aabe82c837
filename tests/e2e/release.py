"""The Debian release the package tests run for. Without QV_RELEASE: this machine's own, whose
package is in build-package/ and whose systemd box has the host's / as its lower layer. With
QV_RELEASE (trixie on a Debian 12 machine, bookworm on a Debian 13 one): that release's package
(scripts/package --release, in build-package/<release>-amd64/) in a box whose lower layer is
that release's root (scripts/release-root), so the box boots that release's own systemd."""

import glob
import os
import subprocess
import unittest

SOURCE = os.path.realpath(
    os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "..", "..")))
RELEASE = os.environ.get("QV_RELEASE", "")
# A root that cannot be made here: scripts/release-root says what is missing.
ROOT_UNAVAILABLE = 77


def release_root(release, arch, kind, *packages):
    """The directory of a root made by scripts/release-root (made now when it is missing or
    older than a week); skips the test when none can be made here, saying why."""
    r = subprocess.run([os.path.join(SOURCE, "scripts", "release-root"), release, arch, kind,
                        *packages], capture_output=True, text=True, timeout=1800)
    if r.returncode == ROOT_UNAVAILABLE:
        raise unittest.SkipTest(r.stderr.strip())
    assert r.returncode == 0, f"scripts/release-root {release} {arch} {kind}: {r.stderr}"
    return r.stdout.strip().splitlines()[-1]


def box_root():
    """The lower layer of the box: / for this machine's release, else the release's root. For
    another release, skips (before making its root) when that release's package was not built."""
    if not RELEASE:
        return "/"
    package_dir = os.environ.get("QV_PACKAGE_DIR", "")
    if not glob.glob(os.path.join(package_dir, "quorvane-agent_*.deb")):
        raise unittest.SkipTest(f"no {RELEASE} package in {package_dir}: "
                                "QV_PLATFORMS=1 scripts/test builds it before the tests")
    return release_root(RELEASE, "amd64", "build")


def package_args():
    """scripts/package's options that build the package of the release under test."""
    return ["--release", RELEASE, "--arch", "amd64"] if RELEASE else []
