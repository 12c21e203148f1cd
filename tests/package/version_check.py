#!/usr/bin/env python3
"""The version every source of the tree gives (cmake/QelVersion.cmake and the
release scripts, copied into a scratch repository with VERSION and
pkg/changelog), checked with dpkg --compare-versions: one history of main
with its releases cut by scripts/release, and after each step what a full
clone, a shallow clone, the release tarball, a plain and an imported `git
archive`, a foreign GIT_DIR, an untracked release-stamp and an uncommitted
edit say, with SOURCE_DATE_EPOCH unset, at the commit's time and later. Then
VERSION touched without a change, reverted, lowered and bumped without a
commit; then what is refused, with the line that says why.

usage: version_check.py CMAKE SRC"""
import email.utils
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

CMAKE, SRC = sys.argv[1], os.path.abspath(sys.argv[2])
SHIPPED = "1.0"  # the release our hosts run, as 1.0-1
FILES = ("cmake/QelVersion.cmake", "cmake/QelPackaging.cmake", "scripts/dist", "scripts/release",
         "pkg/changelog", "archive-stamp", ".gitattributes")
SHALLOW = ("shallow clone without the history its version counts: run `git fetch --unshallow` "
           "there, or build the release tarball (scripts/dist)")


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
    # A release tag on a commit that is no release changes nothing.
    (("tag", "v1.3.0"), "1.1.0+2.g{h}", True),
    (("release", "1.2.0~rc1"), "1.2.0~rc1", False),
    # Four commits of the branch, forked before the pre-release, and the merge.
    (("merge", 4), "1.2.0~rc1+5.g{h}", False),
    (("commit",), "1.2.0~rc1+6.g{h}", False),
    (("release", "1.2.0"), "1.2.0", False),
    (("commit",), "1.2.0+1.g{h}", False),
]


class Scratch:
    """A repository holding the version files of the tree, first without
    VERSION (as the project's history before its releases), with commit
    times that follow pkg/changelog's newest entry."""

    def __init__(self, top):
        self.top = top
        self.repo = os.path.join(top, "repo")
        self.time = newest_entry(os.path.join(SRC, "pkg/changelog")) + 3600
        os.makedirs(self.repo)
        self.git("init", "-q", "-b", "main")
        for rel in FILES:
            os.makedirs(os.path.dirname(os.path.join(self.repo, rel)), exist_ok=True)
            shutil.copy(os.path.join(SRC, rel), os.path.join(self.repo, rel))
        self.commit("before the releases")

    def env(self):
        self.time += 60
        stamp = "@%d +0000" % self.time
        return dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                    GIT_COMMITTER_EMAIL="t@t", GIT_AUTHOR_DATE=stamp, GIT_COMMITTER_DATE=stamp)

    def git(self, *args, cwd=None):
        return subprocess.run(["git", "-C", cwd or self.repo] + list(args), check=True,
                              env=self.env(), capture_output=True, text=True).stdout.strip()

    def write(self, rel, text):
        with open(os.path.join(self.repo, rel), "w") as f:
            f.write(text)

    def commit(self, message="c"):
        with open(os.path.join(self.repo, "edited"), "a") as f:
            f.write("%s\n" % message)
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)

    def release(self, line):
        """Cuts a release by scripts/release, as the README says."""
        notes, out = os.path.join(self.top, "notes"), tempfile.mkdtemp(dir=self.top)
        with open(notes, "w") as f:
            f.write("  * Release %s.\n" % line)
        env = self.env()
        date = email.utils.formatdate(self.time, usegmt=True).replace("GMT", "+0000")
        subprocess.run(["bash", os.path.join(self.repo, "scripts/release"), line, notes, out, date],
                       check=True, env=env, capture_output=True)
        shutil.rmtree(out)

    def step(self, action, *args):
        if action == "release":
            self.release(args[0])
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


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    env.update(extra)
    return env


def stamp_of(tree, env=None, *defines):
    """(status, {version, epoch, commit, debian, state}, stderr joined) of
    QelPackaging.cmake on tree."""
    r = subprocess.run([CMAKE, "-DQEL_SOURCE=" + tree] + list(defines) + [
        "-P", os.path.join(SRC, "cmake/QelPackaging.cmake")], capture_output=True, text=True,
        env=env or clean_env())
    stamp = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    return r.returncode, stamp, " ".join(r.stderr.split()), r.stderr


def version_line(scratch):
    with open(os.path.join(scratch.repo, "VERSION")) as f:
        return f.read().strip()


# How a packager gets the tree: (tree, environment) of the scratch's HEAD.
def full_clone(s, work):
    return s.repo, None


def shallow(depth):
    def get(s, work):
        folder = os.path.join(work, "shallow")
        subprocess.run(["git", "clone", "-q", "--depth", str(depth), "file://" + s.repo,
                        folder], check=True)
        return folder, None
    return get


def deep_enough(version):
    """A depth that holds the commits since VERSION's line changed, that
    commit and its parent."""
    found = re.search(r"\+(\d+)\.", version)
    return (int(found.group(1)) if found else 0) + 2


def release_tarball(s, work):
    r = subprocess.run(["bash", os.path.join(s.repo, "scripts/dist"), work], check=True,
                       capture_output=True, text=True)
    # Unpacked inside another repository, whose history is not the tree's.
    inside = os.path.join(s.repo, "unpacked")
    os.makedirs(inside)
    subprocess.run(["tar", "-xzf", r.stdout.strip(), "-C", inside], check=True)
    return os.path.join(inside, os.listdir(inside)[0]), None


def plain_archive(s, work):
    inside = os.path.join(s.repo, "archive")
    os.makedirs(inside)
    archive = subprocess.run(["git", "-C", s.repo, "archive", "HEAD"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", inside], input=archive, check=True)
    return inside, None


def imported_archive(s, work):
    """A plain archive committed to a repository of its own, as a packaging
    repository imports it."""
    folder = os.path.join(work, "imported")
    os.makedirs(folder)
    archive = subprocess.run(["git", "-C", s.repo, "archive", "HEAD"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", folder], input=archive, check=True)
    s.git("init", "-q", cwd=folder)
    s.git("add", "-A", cwd=folder)
    s.git("commit", "-q", "-m", "import", cwd=folder)
    return folder, None


def foreign_git_dir(s, work):
    other = os.path.join(work, "other")
    s.git("init", "-q", other)
    s.git("commit", "-q", "--allow-empty", "-m", "other", cwd=other)
    return s.repo, clean_env(GIT_DIR=os.path.join(other, ".git"))


def untracked_stamp(s, work):
    s.write("release-stamp", "version=9.9\nepoch=1\ncommit=%s\n" % s.head())
    return s.repo, None


def edited(s, work):
    with open(os.path.join(s.repo, "edited"), "a") as f:
        f.write("uncommitted\n")
    return s.repo, None


def archive_version(clone, s):
    date = time.strftime("%Y%m%d%H%M%S", time.gmtime(s.head_time()))
    return "%s+0~archive.%s.g%s" % (version_line(s), date, s.head()[:7])


def dirty(clone, s):
    if "+" in clone:
        return clone + ".dirty"
    return "%s+0.g%s.dirty" % (clone, s.head()[:7])


SOURCES = [
    # source, tree, expected version (from the clone's), a warning it gives
    ("full clone", full_clone, lambda v, s: v, None),
    ("release tarball", release_tarball, lambda v, s: v, None),
    ("plain git archive", plain_archive, archive_version, "without history"),
    ("imported archive", imported_archive, archive_version, "history is not the project's"),
    ("foreign GIT_DIR", foreign_git_dir, lambda v, s: v, None),
    ("untracked release-stamp", untracked_stamp, lambda v, s: v, "is not tracked in this clone"),
    ("uncommitted edit", edited, dirty, "Uncommitted changes"),
]


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.scratch = Scratch(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def source(self, get, epoch=None):
        """The stamp of one source of HEAD, leaving the scratch as it was."""
        work = tempfile.mkdtemp(dir=self.tmp.name)
        try:
            tree, env = get(self.scratch, work)
            if epoch is not None:
                env = dict(env or clean_env(), SOURCE_DATE_EPOCH=str(epoch))
            return stamp_of(tree, env)
        finally:
            shutil.rmtree(work)
            for folder in ("unpacked", "archive", "release-stamp"):
                path = os.path.join(self.scratch.repo, folder)
                shutil.rmtree(path, ignore_errors=True)
                if os.path.isfile(path):
                    os.remove(path)
            self.scratch.git("checkout", "-q", "--", ".")


class VersionTable(Case):
    def test_every_source_after_every_step(self):
        s = self.scratch
        builds = [SHIPPED + "-1"]  # every package of main, in order; edits after their commit
        for step, want, warns in HISTORY:
            s.step(*step)
            clone = want.format(h=s.head()[:7])
            if clone + "-1" not in builds:  # a fork or a tag leaves HEAD where it was
                builds.append(clone + "-1")
            # A shallow clone of any depth says what the full clone says, or
            # stops; the one that holds the history counted never stops, and
            # one of the release commit alone knows it for the release.
            for depth in range(1, deep_enough(clone) + 1):
                with self.subTest(step=step, source="shallow clone", depth=depth):
                    code, stamp, err, raw = self.source(shallow(depth))
                    if code == 0:
                        self.assertEqual(stamp["version"], clone)
                    else:
                        self.assertIn(SHALLOW, err)
                        # One line, whole.
                        self.assertTrue(any(line.strip().endswith(SHALLOW)
                                            for line in raw.splitlines()), raw)
                    if depth == deep_enough(clone) or step[0] == "release":
                        self.assertEqual(code, 0, err)
            for name, get, expect, warning in SOURCES:
                # Where the epoch comes from differs by source: unset, at the
                # commit's time and later than the build; the others read
                # the clone's.
                epochs = [None]
                if name in ("full clone", "release tarball", "plain git archive"):
                    epochs += [s.head_time(), int(time.time()) + 86400]
                for epoch in epochs:
                    with self.subTest(step=step, source=name, epoch=epoch):
                        code, stamp, err, raw = self.source(get, epoch)
                        wanted = expect(clone, s)
                        self.assertEqual(code, 0, err)
                        self.assertEqual(stamp["version"], wanted, err)
                        self.assertEqual(stamp["debian"], wanted + "-1")
                        self.assertEqual(stamp["commit"], s.head())
                        self.assertEqual(int(stamp["epoch"]), epoch or s.head_time())
                        if warning:
                            self.assertIn(warning, err)
                        if "archive" in name:
                            # Above the release, below every later commit's build.
                            self.assertTrue(sorts_below(version_line(s) + "-1", wanted + "-1"))
                            if "+" in clone:
                                self.assertTrue(sorts_below(wanted, clone))
                        if name == "full clone":
                            self.assertEqual("Tag v1.3.0 is on this commit" in err, warns, err)
                        if name == "uncommitted edit":
                            self.assertTrue(sorts_below(clone, wanted))
                            if wanted + "-1" not in builds:
                                builds.append(wanted + "-1")
        for older, newer in zip(builds, builds[1:]):
            with self.subTest(older=older, newer=newer):
                self.assertTrue(sorts_below(older, newer), "%s !< %s" % (older, newer))


class VersionEdits(Case):
    """VERSION touched without a change of its line, reverted, lowered, and
    bumped without a commit."""

    def test_edits(self):
        s = self.scratch
        s.step("release", "1.1.0")
        release = s.head()
        version = os.path.join(s.repo, "VERSION")
        previous = "1.1.0-1"
        steps = [
            # case, what is done, committed, the version (or a refusal)
            ("the final newline dropped", lambda: s.write("VERSION", "1.1.0"), True,
             "1.1.0+1.g{h}"),
            ("made executable", lambda: os.chmod(version, 0o755), True, "1.1.0+2.g{h}"),
            ("a second line", lambda: s.write("VERSION", "1.1.0\nnotes\n"), True,
             "1.1.0+3.g{h}"),
            ("lowered, not committed", lambda: s.write("VERSION", "1.0.9\n"), False,
             "VERSION says 1.0.9, below 1.1.0, which commit %s set" % release[:7]),
            ("bumped, not committed", lambda: s.write("VERSION", "1.3.0\n"), False,
             "1.3.0~dirty.g{h}"),
            ("the bump committed", lambda: s.write("VERSION", "1.3.0\n"), True, "1.3.0"),
            ("the bump reverted", lambda: s.git("revert", "--no-edit", "HEAD"), False,
             "VERSION says 1.1.0, below 1.3.0, which commit"),
            ("lowered and committed", lambda: s.write("VERSION", "1.2.0\n"), True,
             "VERSION says 1.2.0, below 1.3.0, which commit"),
        ]
        for case, change, commit, want in steps:
            with self.subTest(case=case):
                change()
                if commit:
                    s.git("add", "-A")
                    s.git("commit", "-q", "-m", case)
                code, stamp, err, raw = stamp_of(s.repo)
                if "says" in want:
                    self.assertNotEqual(code, 0)
                    self.assertIn(want, err)
                    self.assertIn("a release line never goes down", err)
                    s.git("reset", "-q", "--hard", "HEAD" if not commit else "HEAD~1")
                    if case == "the bump reverted":
                        s.git("reset", "-q", "--hard", "HEAD~1")
                    continue
                self.assertEqual(code, 0, err)
                self.assertEqual(stamp["version"], want.format(h=s.head()[:7]))
                self.assertTrue(sorts_below(previous, stamp["debian"]),
                                "%s !< %s" % (previous, stamp["debian"]))
                if not commit:
                    s.git("checkout", "-q", "--", ".")
                    s.write("VERSION", "1.3.0\n")  # what the next step commits
                    previous = stamp["debian"]
                    continue
                previous = stamp["debian"]


class Refusals(Case):
    """What configure refuses, and the line that names the way out."""

    def setUp(self):
        super().setUp()
        self.scratch.step("release", "1.1.0")
        self.newest = newest_entry(os.path.join(self.scratch.repo, "pkg/changelog"))

    def test_refusals(self):
        s = self.scratch
        release = s.head()[:7]
        old_files = os.path.join(self.tmp.name, "old")
        shutil.copytree(s.repo, old_files, ignore=shutil.ignore_patterns(".git"))
        with open(os.path.join(old_files, "archive-stamp"), "w") as f:
            f.write("commit=%s\nepoch=%d\n" % (s.head(), self.newest - 86400))
        copy = os.path.join(self.tmp.name, "copy")
        shutil.copytree(s.repo, copy, ignore=shutil.ignore_patterns(".git"))
        os.makedirs(os.path.join(self.tmp.name, "dist"))
        stamped, _ = release_tarball(s, os.path.join(self.tmp.name, "dist"))
        version, edited = os.path.join(s.repo, "VERSION"), os.path.join(s.repo, "edited")
        changelog = os.path.join(s.repo, "pkg/changelog")
        with open(changelog) as f:
            entries = f.read()
        code, first_edit, err, raw = stamp_of(s.repo)  # the state of the clean tree
        no_git = os.path.join(self.tmp.name, "bin")
        os.makedirs(no_git)
        for tool in (CMAKE, "dpkg"):
            os.symlink(shutil.which(tool), os.path.join(no_git, os.path.basename(tool)))
        cases = [
            # case, files written, tree, environment, defines, refusal (or the epoch)
            ("SOURCE_DATE_EPOCH at the newest changelog entry", {}, s.repo,
             clean_env(SOURCE_DATE_EPOCH=str(self.newest)), [],
             "from SOURCE_DATE_EPOCH=%d, is not after" % self.newest),
            ("SOURCE_DATE_EPOCH after it", {}, s.repo,
             clean_env(SOURCE_DATE_EPOCH=str(self.newest + 1)), [], self.newest + 1),
            ("a plain archive older than the changelog", {}, old_files, None, [],
             "from the source's date, is not after the entry"),
            ("a copy without git or stamps", {}, copy, None, [],
             "has no git metadata, no release-stamp and no filled-in archive-stamp"),
            ("a clone without git to read it", {}, s.repo, clean_env(PATH=no_git), [],
             "is a git clone, but git is not installed to read it"),
            ("a version below the changelog's newest release",
             {changelog: "qel-host-tools (1.5-1) bookworm; urgency=medium\n\n  * x\n\n"
              " -- t <t@t>  Mon, 21 Dec 2026 02:30:00 +0000\n\n" + entries}, s.repo, None, [],
             "The version 1.1.0+0.g%s.dirty-1 is not above 1.5-1, the newest release" % release),
            ("a version that is none", {version: "1.1.0-rc1\n"}, s.repo, None, [],
             "not a release such as 1.1.0"),
            ("a revision that is none", {}, s.repo, None, ["-DQEL_DEB_REVISION=~bpo12+1"],
             "is not a Debian revision such as 1, 2, 1~bpo12+1"),
            ("a revision", {}, s.repo, None, ["-DQEL_DEB_REVISION=1~bpo12+1"], s.head_time()),
            ("a release tarball with another VERSION",
             {os.path.join(stamped, "VERSION"): "1.2.0\n"}, stamped, None, [],
             "release-stamp does not describe this tree's VERSION 1.2.0"),
            ("a tree edited after configure", {edited: "uncommitted\n"}, s.repo, None,
             ["-DQEL_EXPECT=1.1.0", "-DQEL_EXPECT_STATE=" + first_edit["state"]],
             "is now 1.1.0+0.g%s.dirty, but the build tree was configured for 1.1.0: "
             "configure it again" % release),
        ]
        for case, edits, tree, env, defines, want in cases:
            with self.subTest(case=case):
                for path, text in edits.items():
                    with open(path, "w") as f:
                        f.write(text)
                code, stamp, err, raw = stamp_of(tree, env, *defines)
                s.git("checkout", "-q", "--", ".")
                if isinstance(want, int):
                    self.assertEqual(code, 0, err)
                    self.assertEqual(int(stamp["epoch"]), want, err)
                    if "-DQEL_DEB_REVISION=1~bpo12+1" in defines:
                        self.assertEqual(stamp["debian"], "1.1.0-1~bpo12+1")
                else:
                    self.assertNotEqual(code, 0)
                    self.assertIn(want, err)

    def test_a_second_edit_after_configure(self):
        s = self.scratch
        s.write("edited", "one\n")
        code, configured, err, raw = stamp_of(s.repo)
        s.write("edited", "two\n")
        code, stamp, err, raw = stamp_of(s.repo, None, "-DQEL_EXPECT=" + configured["version"],
                                         "-DQEL_EXPECT_STATE=" + configured["state"])
        self.assertEqual(stamp, {})
        self.assertIn("has changed since the build tree was configured for %s: configure it "
                      "again" % configured["version"], err)

    @unittest.skipUnless(os.geteuid() == 0, "a clone of another user needs root to make")
    def test_a_clone_of_another_user(self):
        other = os.path.join(self.tmp.name, "theirs")
        shutil.copytree(self.scratch.repo, other, symlinks=True)
        subprocess.run(["chown", "-R", "nobody:nogroup", other], check=True)
        code, stamp, err, raw = stamp_of(other)
        self.assertNotEqual(code, 0)
        self.assertIn("is a git clone that git cannot read: fatal: detected dubious ownership", err)

    def test_an_imported_copy_without_stamps(self):
        """A history whose first commit brings the release line is not the project's."""
        s = self.scratch
        folder = os.path.join(self.tmp.name, "copied")
        shutil.copytree(s.repo, folder, ignore=shutil.ignore_patterns(".git", "archive-stamp"))
        s.git("init", "-q", cwd=folder)
        s.git("add", "-A", cwd=folder)
        s.git("commit", "-q", "-m", "import", cwd=folder)
        code, stamp, err, raw = stamp_of(folder)
        self.assertNotEqual(code, 0)
        self.assertIn("its history does not lead to the release: VERSION's line 1.1.0 comes "
                      "with its first commit", err)

    def test_no_release_tarball_of_uncommitted_changes(self):
        self.scratch.write("edited", "uncommitted\n")
        r = subprocess.run(["bash", os.path.join(self.scratch.repo, "scripts/dist"),
                            self.tmp.name], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("uncommitted changes in %s; the tarball holds the commit only"
                      % self.scratch.repo, r.stderr)
        self.assertEqual([f for f in os.listdir(self.tmp.name) if f.endswith(".tar.gz")], [])


class PackageVersionFile(unittest.TestCase):
    """What find_package(Qel) says of the version file: the packages' version,
    and a pre-release below its release."""

    def test_requests(self):
        cases = [
            # version in the file, request, found (its version) or not
            ("1.2.0~rc1", "1.1", True),
            ("1.2.0~rc1", "1.2", False),
            ("1.2.0~rc1", "1.2.0", False),
            ("1.2.0~rc1", "1.2.0 EXACT", False),
            ("1.2.0", "1.2.0 EXACT", True),
            ("1.1.0+5.gabcdef0", "1.1.0", True),
            ("1.1.0+5.gabcdef0", "2", False),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for version, request, found in cases:
                with self.subTest(version=version, request=request):
                    numbers = re.match(r"[0-9.]+", version).group(0)
                    pkg, proj = os.path.join(tmp, "pkg"), os.path.join(tmp, "consumer")
                    for folder in (pkg, proj):
                        shutil.rmtree(folder, ignore_errors=True)
                        os.makedirs(folder)
                    with open(os.path.join(pkg, "QelConfig.cmake"), "w") as f:
                        f.write("")
                    with open(os.path.join(proj, "CMakeLists.txt"), "w") as f:
                        f.write("cmake_minimum_required(VERSION 3.18)\nproject(c NONE)\n"
                                "set(CMAKE_SIZEOF_VOID_P 8)\n"
                                "include(%s/cmake/QelVersionFile.cmake)\n"
                                "qel_write_version_file(%s/QelConfigVersion.cmake %s %s 8)\n"
                                "find_package(Qel %s CONFIG PATHS %s NO_DEFAULT_PATH)\n"
                                "message(STATUS \"found=${Qel_FOUND} version=${Qel_VERSION}\")\n"
                                % (SRC, pkg, version, numbers, request, pkg))
                    r = subprocess.run([CMAKE, "-S", proj, "-B", os.path.join(proj, "b")],
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("found=%s version=%s" % ("1" if found else "0",
                                                           version if found else ""), r.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
