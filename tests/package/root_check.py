#!/usr/bin/env python3
"""The package on a clean root of one Debian release: the README's
`apt-get install -y ./DEB` works; bmcpoke -h, its no-device path and ifshow
(by name, ifshow also as an ordinary user with a login's PATH) answer as the
build's own programs do; remove takes the programs away and purge leaves
nothing. Then each earlier package (of the commit before, of the release
our hosts run) is installed and this one upgrades it the same way: apt
reports no downgrade, the version is this one's and the files are this
package's, with none of the earlier one's left.

usage: root_check.py NAME SUITE ARCH DEB EARLIER_DEB BMCPOKE IFSHOW [EARLIER_DEB...]
  NAME: a clean root as scripts/debian-root makes it (cached, never written).
Skips when DEB is absent (scripts/test-all builds it)."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import roots  # noqa: E402
from qeltest import field, skip  # noqa: E402

NAME, SUITE, ARCH, DEB, EARLIER_COMMIT, BMCPOKE, IFSHOW = sys.argv[1:8]
EARLIER = [EARLIER_COMMIT] + sys.argv[8:]
PACKAGE = "qel-host-tools"
LOGIN_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"
CASES = [("bmcpoke", ["-h"]), ("bmcpoke", ["-n", "06", "-o", "01"]), ("ifshow", [])]




def built(name, args):
    """The build's own program, called by the same name."""
    path = {"bmcpoke": BMCPOKE, "ifshow": IFSHOW}[name]
    r = subprocess.run([name] + args, executable=path, capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


class Root(unittest.TestCase):
    def setUp(self):
        self.clean = roots.clean_root(NAME, SUITE, ARCH)
        self.fresh_root()

    def fresh_root(self):
        self.root = roots.Overlay(self.clean, [DEB] + EARLIER)
        self.addCleanup(self.root.close)

    def sh(self, script, ok=True):
        r = self.root.run("sh", "-c", script)
        if ok:
            self.assertEqual(r.returncode, 0, "%s\n%s%s" % (script, r.stdout, r.stderr))
        return r

    def install(self, deb):
        r = self.sh("cd /tmp/qel && DEBIAN_FRONTEND=noninteractive apt-get install -y ./%s"
                    % os.path.basename(deb))
        self.assertNotIn("downgrad", (r.stdout + r.stderr).lower())

    def installed_version(self):
        r = self.sh("dpkg-query -W -f '${Status} ${Version}' %s" % PACKAGE, ok=False)
        return r.stdout if r.returncode == 0 else None

    def assert_files_are(self, deb):
        want = roots.deb_files(deb)
        out = self.sh("md5sum " + " ".join(sorted(want))).stdout
        self.assertEqual({line.split()[1]: line.split()[0] for line in out.splitlines()}, want)

    def assert_programs_answer_as_built(self):
        for name, args in CASES:
            with self.subTest(program=name, args=args):
                r = self.root.run(name, *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), built(name, args))
                self.assertTrue(r.stdout)
        # No privileges and no sbin on the PATH.
        r = self.root.run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "env", "-i", "PATH=" + LOGIN_PATH, "ifshow")
        self.assertEqual((r.returncode, r.stdout, r.stderr), built("ifshow", []))

    def assert_nothing_left(self):
        self.assertEqual(self.root.leftovers(), [])
        self.assertIsNone(self.installed_version())

    def test_install_run_remove_purge(self):
        self.install(DEB)
        self.assertEqual(self.installed_version(),
                         "install ok installed " + field(DEB, "Version"))
        self.assert_files_are(DEB)
        self.assertEqual(self.sh("dpkg --verify %s" % PACKAGE).stdout, "")
        self.assert_programs_answer_as_built()
        self.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y %s" % PACKAGE)
        for path in roots.deb_files(DEB):
            with self.subTest(removed=path):
                self.assertIsNone(self._gone(path))
        self.sh("dpkg --purge %s" % PACKAGE)
        self.assert_nothing_left()

    def _gone(self, path):
        """None when the root no longer has path (overlay whiteout or absent)."""
        return None if self.sh("test ! -e %s" % path, ok=False).returncode == 0 else path

    def test_upgrade_from_earlier_packages(self):
        current = field(DEB, "Version")
        for deb in EARLIER:
            earlier = field(deb, "Version")
            with self.subTest(earlier=earlier):
                self.fresh_root()
                self.assertEqual(subprocess.run(["dpkg", "--compare-versions", earlier, "lt",
                                                 current]).returncode, 0,
                                 "%s is not older than %s" % (earlier, current))
                self.install(deb)
                self.assertEqual(self.installed_version(), "install ok installed " + earlier)
                self.install(DEB)
                self.assertEqual(self.installed_version(), "install ok installed " + current)
                self.assert_files_are(DEB)
                for path in sorted(set(roots.deb_files(deb)) - set(roots.deb_files(DEB))):
                    with self.subTest(earlier_only=path):
                        self.assertIsNone(self._gone(path))
                self.assert_programs_answer_as_built()
                self.sh("dpkg --purge %s" % PACKAGE)
                self.assert_nothing_left()


if __name__ == "__main__":
    for deb in [DEB] + EARLIER:
        if not os.path.exists(deb):
            sys.exit(skip("no package %s; scripts/test-all builds it" % deb))
    unittest.main(argv=sys.argv[:1], verbosity=2)
