#!/usr/bin/env python3
"""The version from the tree (cmake/Version.cmake) on a scratch repository:
no tag gives 0.0.0+<commits>.g<commit>, a release tag its number, a commit
after it <number>+<n>.g<commit>; each later commit sorts higher for dpkg.

usage: version_check.py CMAKE VERSION_CMAKE"""
import os
import subprocess
import sys
import tempfile
import unittest

CMAKE, SCRIPT = sys.argv[1:3]


class Version(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.repo = self.tmp.name
        self.git("init", "-q")

    def tearDown(self):
        self.tmp.cleanup()

    def git(self, *args):
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@t")
        return subprocess.run(["git", "-C", self.repo] + list(args), check=True, env=env,
                              capture_output=True, text=True).stdout.strip()

    def commit(self):
        self.git("commit", "-q", "--allow-empty", "-m", "c")
        return self.git("rev-parse", "--short=7", "HEAD")

    def version(self):
        return subprocess.run([CMAKE, "-DQEL_SOURCE=" + self.repo, "-P", SCRIPT], check=True,
                              capture_output=True, text=True).stdout.strip()

    def assert_rises(self, versions):
        for older, newer in zip(versions, versions[1:]):
            with self.subTest(older=older, newer=newer):
                self.assertEqual(subprocess.run(["dpkg", "--compare-versions", older, "lt",
                                                 newer]).returncode, 0)

    def test_versions_through_untagged_tagged_and_later_commits(self):
        seen = []
        c = self.commit()
        seen.append(self.version())
        self.assertEqual(seen[-1], "0.0.0+1.g" + c)
        for n in range(2, 11):
            c = self.commit()
        seen.append(self.version())
        self.assertEqual(seen[-1], "0.0.0+10.g" + c)
        self.git("tag", "-a", "-m", "r", "v1.1.0")
        seen.append(self.version())
        self.assertEqual(seen[-1], "1.1.0")
        # A tag that is no release is not taken.
        self.git("tag", "build-42")
        self.assertEqual(self.version(), "1.1.0")
        for n in range(1, 12):
            c = self.commit()
            if n in (2, 9, 11):
                seen.append(self.version())
                self.assertEqual(seen[-1], "1.1.0+%d.g%s" % (n, c))
        self.git("tag", "v1.2.0")  # lightweight tags count too
        seen.append(self.version())
        self.assertEqual(seen[-1], "1.2.0")
        self.assert_rises(seen + ["1.2.0+1.gaaaaaaa"])
        # The package revision does not upset the order.
        self.assert_rises([v + "-1" for v in seen])

    def test_without_git_metadata(self):
        os.rename(os.path.join(self.repo, ".git"), os.path.join(self.repo, "not-git"))
        self.assertEqual(self.version(), "0.0.0")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
