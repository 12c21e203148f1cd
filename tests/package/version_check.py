#!/usr/bin/env python3
"""The version every source of the tree gives (cmake/Version.cmake and
scripts/dist, copied into a scratch repository with VERSION and
pkg/changelog), checked with dpkg --compare-versions: one history of main,
and after each step what a full clone, a shallow clone, the release tarball,
a plain `git archive` and a tree with an uncommitted edit say. Then what is
refused, with the line that says why.

usage: version_check.py CMAKE SRC"""
import email.utils
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE, SRC = sys.argv[1:3]
SHIPPED = "1.0"  # the release our hosts run, as 1.0-1
FILES = ("cmake/Version.cmake", "scripts/dist", "pkg/changelog")


def newest_entry(changelog):
    """The time of the newest entry of a Debian changelog, in seconds."""
    with open(changelog) as f:
        dates = re.findall(r"(?m)^ -- .*>  (.*)$", f.read())
    return max(int(email.utils.parsedate_to_datetime(d).timestamp()) for d in dates)


def sorts_below(older, newer):
    return subprocess.run(["dpkg", "--compare-versions", older, "lt", newer]).returncode == 0


# One history of main. After each step: the full clone's version ({h}: the
# commit, 7 digits) and whether configure warns about a tag.
HISTORY = [
    (("release", "1.1.0"), "1.1.0", False),
    (("commit",), "1.1.0+1.g{h}", False),
    (("fork",), "1.1.0+1.g{h}", False),  # a branch for the merge below
    (("commit",), "1.1.0+2.g{h}", False),
    # A pre-release tag on a commit that is no pre-release changes nothing.
    (("tag", "v1.2.0-rc1"), "1.1.0+2.g{h}", True),
    (("release", "1.2.0~rc1"), "1.2.0~rc1", False),
    (("tag", "v1.2.0-rc1"), "1.2.0~rc1", False),
    # Four commits of the branch, forked before the pre-release, and the merge.
    (("merge", 4), "1.2.0~rc1+5.g{h}", False),
    (("commit",), "1.2.0~rc1+6.g{h}", False),
    (("release", "1.2.0"), "1.2.0", False),
    (("commit",), "1.2.0+1.g{h}", False),
]


class Scratch:
    """A repository holding the version files of the tree, with commit times
    that follow pkg/changelog's newest entry."""

    def __init__(self, top):
        self.top = top
        self.repo = os.path.join(top, "repo")
        self.time = newest_entry(os.path.join(SRC, "pkg/changelog")) + 3600
        os.makedirs(self.repo)
        self.git("init", "-q", "-b", "main")
        for rel in FILES:
            os.makedirs(os.path.dirname(os.path.join(self.repo, rel)), exist_ok=True)
            shutil.copy(os.path.join(SRC, rel), os.path.join(self.repo, rel))
        self.write("edited", "0\n")

    def git(self, *args, cwd=None):
        self.time += 60
        stamp = "@%d +0000" % self.time
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@t", GIT_AUTHOR_DATE=stamp, GIT_COMMITTER_DATE=stamp)
        return subprocess.run(["git", "-C", cwd or self.repo] + list(args), check=True, env=env,
                              capture_output=True, text=True).stdout.strip()

    def write(self, rel, text):
        with open(os.path.join(self.repo, rel), "w") as f:
            f.write(text)

    def commit(self, message="c"):
        with open(os.path.join(self.repo, "edited"), "a") as f:
            f.write("%s\n" % message)
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)

    def step(self, action, *args):
        if action == "release":
            self.write("VERSION", args[0] + "\n")
            self.commit("release " + args[0])
        elif action == "commit":
            self.commit()
        elif action == "fork":
            self.git("branch", "side")
        elif action == "tag":
            self.git("tag", "-f", "-a", "-m", "t", args[0])
        elif action == "merge":
            self.git("checkout", "-q", "side")
            for n in range(args[0]):
                with open(os.path.join(self.repo, "side"), "a") as f:
                    f.write("%d\n" % n)
                self.git("add", "side")
                self.git("commit", "-q", "-m", "side %d" % n)
            self.git("checkout", "-q", "main")
            self.git("merge", "-q", "--no-ff", "-m", "merge side", "side")

    def head(self):
        return self.git("rev-parse", "HEAD")

    def head_time(self):
        return int(self.git("log", "-1", "--format=%ct"))


def stamp_of(tree, env=None, *defines):
    """(status, {version, epoch, commit}, stderr) of Version.cmake on tree."""
    r = subprocess.run([CMAKE, "-DQEL_SOURCE=" + tree] + list(defines) + [
        "-P", os.path.join(SRC, "cmake/Version.cmake")], capture_output=True, text=True,
        env=env or {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"})
    stamp = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    return r.returncode, stamp, " ".join(r.stderr.split())


def version_line(scratch):
    with open(os.path.join(scratch.repo, "VERSION")) as f:
        return f.read().strip()


# How a packager gets the tree, and what it gives: the clone's version or a
# version of its own.
def full_clone(s, work):
    return s.repo


def shallow(depth):
    def get(s, work):
        folder = os.path.join(work, "shallow")
        subprocess.run(["git", "clone", "-q", "--depth", str(depth), "file://" + s.repo,
                        folder], check=True)
        return folder
    return get


def deep_enough(version):
    """A depth that holds the commits since VERSION changed, that commit and
    its parent."""
    found = re.search(r"\+(\d+)\.", version)
    return (int(found.group(1)) if found else 0) + 2


def release_tarball(s, work):
    r = subprocess.run(["bash", os.path.join(s.repo, "scripts/dist"), work], check=True,
                       capture_output=True, text=True)
    # Unpacked inside another repository, whose history is not the tree's.
    inside = os.path.join(s.repo, "unpacked")
    os.makedirs(inside)
    subprocess.run(["tar", "-xzf", r.stdout.strip(), "-C", inside], check=True)
    return os.path.join(inside, os.listdir(inside)[0])


def plain_archive(s, work):
    inside = os.path.join(s.repo, "archive")
    os.makedirs(inside)
    archive = subprocess.run(["git", "-C", s.repo, "archive", "HEAD"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", inside], input=archive, check=True)
    return inside


def edited(s, work):
    with open(os.path.join(s.repo, "edited"), "a") as f:
        f.write("uncommitted\n")
    return s.repo


def dirty(clone, s):
    if "+" in clone:
        return clone + ".dirty"
    return "%s+0.g%s.dirty" % (clone, s.head()[:7])


SOURCES = [
    # source, tree, expected version (from the clone's)
    ("full clone", full_clone, lambda v, s: v),
    ("release tarball", release_tarball, lambda v, s: v),
    ("plain git archive", plain_archive, lambda v, s: version_line(s) + "~archive"),
    ("uncommitted edit", edited, dirty),
]


class VersionTable(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.scratch = Scratch(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def source(self, get):
        """The stamp of one source of HEAD, leaving the scratch as it was."""
        work = tempfile.mkdtemp(dir=self.tmp.name)
        try:
            return stamp_of(get(self.scratch, work))
        finally:
            shutil.rmtree(work)
            for folder in ("unpacked", "archive"):
                shutil.rmtree(os.path.join(self.scratch.repo, folder), ignore_errors=True)
            self.scratch.git("checkout", "-q", "--", "edited")

    def test_every_source_after_every_step(self):
        s = self.scratch
        builds = [SHIPPED + "-1"]  # every package of main, in order; edits after their commit
        for step, want, warns in HISTORY:
            s.step(*step)
            clone = want.format(h=s.head()[:7])
            if clone + "-1" not in builds:  # a fork or a tag leaves HEAD where it was
                builds.append(clone + "-1")
            # A shallow clone of any depth says what the full clone says, or
            # stops; the one that holds the history counted never stops.
            for depth in range(1, deep_enough(clone) + 1):
                with self.subTest(step=step, source="shallow clone", depth=depth):
                    code, stamp, err = self.source(shallow(depth))
                    if code == 0:
                        self.assertEqual(stamp["version"], clone)
                    else:
                        self.assertIn("shallow clone without the history its version counts: "
                                      "run `git fetch --unshallow` there, or build the release "
                                      "tarball", err)
                    if depth == 1:  # HEAD alone: no commit before it to count from
                        self.assertNotEqual(code, 0)
                    if depth == deep_enough(clone):
                        self.assertEqual(code, 0, err)
            for name, get, expect in SOURCES:
                with self.subTest(step=step, source=name):
                    code, stamp, err = self.source(get)
                    wanted = expect(clone, s)
                    self.assertEqual(code, 0, err)
                    self.assertEqual(stamp["version"], wanted, err)
                    self.assertEqual(int(stamp["epoch"]), s.head_time())
                    if name == "plain git archive":
                        self.assertIn("the commit is unknown", err)
                        self.assertEqual(stamp["commit"], "")
                        self.assertTrue(sorts_below(wanted, clone))
                        self.assertTrue(sorts_below(SHIPPED + "-1", wanted + "-1"))
                    else:
                        self.assertEqual(stamp["commit"], s.head())
                    if name == "full clone":
                        self.assertEqual("Tag v1.2.0-rc1 is on this commit" in err, warns, err)
                    if name == "uncommitted edit":
                        self.assertTrue(sorts_below(clone, wanted))
                        self.assertIn("Uncommitted changes", err)
                        if wanted + "-1" not in builds:
                            builds.append(wanted + "-1")
        for older, newer in zip(builds, builds[1:]):
            with self.subTest(older=older, newer=newer):
                self.assertTrue(sorts_below(older, newer), "%s !< %s" % (older, newer))


class Refusals(unittest.TestCase):
    """What configure refuses, and the line that names the way out."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.scratch = Scratch(self.tmp.name)
        self.scratch.step("release", "1.1.0")
        self.newest = newest_entry(os.path.join(SRC, "pkg/changelog"))

    def tearDown(self):
        self.tmp.cleanup()

    def env(self, epoch):
        return dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))

    def test_refusals(self):
        s = self.scratch
        release = s.head()[:7]
        old_files = os.path.join(self.tmp.name, "old")
        shutil.copytree(s.repo, old_files, ignore=shutil.ignore_patterns(".git"))
        for root, dirs, files in os.walk(old_files):
            for f in files:
                os.utime(os.path.join(root, f), (self.newest - 86400,) * 2)
        os.makedirs(os.path.join(self.tmp.name, "dist"))
        stamped = release_tarball(s, os.path.join(self.tmp.name, "dist"))
        version, edited = os.path.join(s.repo, "VERSION"), os.path.join(s.repo, "edited")
        cases = [
            # case, files written, tree, environment, defines, refusal (or the epoch)
            ("SOURCE_DATE_EPOCH at the newest changelog entry", {}, s.repo,
             self.env(self.newest), [], "from SOURCE_DATE_EPOCH=%d, is not after" % self.newest),
            ("SOURCE_DATE_EPOCH after it", {}, s.repo, self.env(self.newest + 1), [],
             self.newest + 1),
            ("a plain archive older than the changelog", {}, old_files, None, [],
             "from the source's date, is not after the entry"),
            ("a version below the shipped one", {version: "0.9\n"}, s.repo, None, [],
             "The version 0.9+0.g%s.dirty is not above 1.0, the newest release" % release),
            ("a version that is none", {version: "1.1.0-rc1\n"}, s.repo, None, [],
             "not a release such as 1.1.0"),
            ("a release tarball with another VERSION",
             {os.path.join(stamped, "VERSION"): "1.2.0\n"}, stamped, None, [],
             "release-stamp does not describe this tree's VERSION 1.2.0"),
            ("a tree edited after configure", {edited: "uncommitted\n"}, s.repo, None,
             ["-DQEL_EXPECT=1.1.0"], "is now 1.1.0+0.g%s.dirty, but the build tree was "
             "configured for 1.1.0: configure it again" % release),
        ]
        for case, edits, tree, env, defines, want in cases:
            with self.subTest(case=case):
                for path, text in edits.items():
                    with open(path, "w") as f:
                        f.write(text)
                code, stamp, err = stamp_of(tree, env, *defines)
                s.git("checkout", "-q", "--", ".")
                if isinstance(want, int):
                    self.assertEqual((code, int(stamp["epoch"])), (0, want), err)
                else:
                    self.assertNotEqual(code, 0)
                    self.assertIn(want, err)

    def test_no_release_tarball_of_uncommitted_changes(self):
        self.scratch.write("edited", "uncommitted\n")
        r = subprocess.run(["bash", os.path.join(self.scratch.repo, "scripts/dist"),
                            self.tmp.name], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("uncommitted changes in %s; the tarball holds the commit only"
                      % self.scratch.repo, r.stderr)
        self.assertEqual([f for f in os.listdir(self.tmp.name) if f.endswith(".tar.gz")], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
