#!/usr/bin/env python3
"""Builds the packages of one commit as a packager would, from a clone of
its own or from a tarball made of it: a static tree per architecture,
`--target package`.

  clone_build.py earlier SRC OUT
      the commit before HEAD (first parent): OUT/earlier_amd64.deb and
      OUT/earlier_i386.deb, for the upgrade tests, and where that commit made
      them the development packages OUT/earlier_dev-amd64.deb and _dev-i386.deb
  clone_build.py shipped SRC OUT
      the releases our hosts run, from a full clone: 1.0-1 as it was made
      then (CPack), OUT/shipped_amd64.deb and _i386.deb, and 1.1.0-1 (its
      target package), OUT/shipped-1.1.0_amd64.deb and _i386.deb
  clone_build.py repro SRC WORK
      HEAD from a clone, a working clone (files of other times), its release
      tarball (scripts/dist, made twice, under another umask, time zone and
      SOURCE_DATE_EPOCH: the same bytes, SHA256SUMS verify) unpacked in two
      folders of other names and depths, one with a space, and two plain
      `git archive`s, with SOURCE_DATE_EPOCH unset, at the commit's time and
      later than the build: the packages of each group are the same bytes
      (cmp; diffoscope explains a difference), the archive's version is not
      the clone's and sorts below a later commit's, and lintian passes them
  clone_build.py release SRC WORK
      this tree's release commit (the last that changed VERSION's line) from
      a full clone, a clone of that commit alone (--depth 1) and its tarball:
      the tarballs and the packages are the same bytes, the version is the
      release's, and lintian passes them; skipped for a release cut before scripts/release"""
import glob
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qeltest import field, skip  # noqa: E402

ARCHS = {"amd64": [], "i386": ["-DQEL_M32=ON"]}
# The releases our hosts run: 1.0-1 as it was made then (CPack), 1.1.0-1 by
# its own target package.
SHIPPED = [("41da1640acc255ad4be7a46512b667001fd24183", "1.0-1", "shipped", True),
           ("03c4e881c623fdc1b1b1244d9e5756f9f3a17918", "1.1.0-1", "shipped-1.1.0", False)]


def clone(src, rev, folder):
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run(["git", "clone", "-q", "--no-checkout", src, folder], check=True)
    subprocess.run(["git", "-C", folder, "checkout", "-q", "--detach", rev], check=True)
    return folder


def packages(folder, options=(), cpack=False):
    """{arch: .deb} of the tree in folder: its target package, or CPack's; and
    {dev-arch: .deb} for the development packages and {lib-PACKAGE-arch: .deb}
    for the runtime packages where the tree makes them."""
    debs = {}
    for arch, arch_options in ARCHS.items():
        tree = os.path.join(folder, "build", arch)
        subprocess.run(["cmake", "-S", folder, "-B", tree, "-DQEL_TESTS=OFF"] + list(options)
                       + arch_options, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", tree, "-j", "4"]
                       + ([] if cpack else ["--target", "package"]), check=True,
                       stdout=subprocess.DEVNULL)
        if cpack:
            subprocess.run(["cpack", "-G", "DEB"], cwd=tree, check=True,
                           stdout=subprocess.DEVNULL)
        found = glob.glob(os.path.join(tree, "qel-host-tools_*_%s.deb" % arch))
        if len(found) != 1:
            sys.exit("%s: expected one package, found %s" % (tree, found))
        debs[arch] = found[0]
        for deb in glob.glob(os.path.join(tree, "libqel-host-dev_*_%s.deb" % arch)):
            debs["dev-" + arch] = deb
        # The runtime packages of the shared libraries (libqelipmi1 ...).
        for deb in glob.glob(os.path.join(tree, "libqel*[0-9]_*_%s.deb" % arch)):
            debs["lib-%s-%s" % (os.path.basename(deb).split("_")[0], arch)] = deb
    return debs


def static_packages(folder):
    return packages(folder, ["-DQEL_STATIC=ON"])


def lintian_problems(deb):
    """lintian's errors and warnings on deb, and overrides it had no use for."""
    r = subprocess.run(["lintian", "--pedantic", "-I", "--display-experimental", deb],
                       capture_output=True, text=True)
    return [line for line in r.stdout.splitlines()
            if line[:3] in ("E: ", "W: ") or "unused-override" in line
            or "mismatched-override" in line]


def head(src):
    return subprocess.run(["git", "-C", src, "rev-parse", "HEAD"], capture_output=True,
                          text=True, check=True).stdout.strip()


def keep(debs, out, prefix):
    for arch, deb in debs.items():
        shutil.copy(deb, os.path.join(out, "%s_%s.deb" % (prefix, arch)))
        print("%s %s: %s" % (prefix, arch, os.path.basename(deb)))


def earlier(src, out):
    rev = subprocess.run(["git", "-C", src, "rev-parse", "HEAD~1"], capture_output=True,
                         text=True)
    if rev.returncode != 0:
        sys.exit("no commit before HEAD in %s (a shallow clone?): %s" % (src, rev.stderr))
    tree = clone(src, rev.stdout.strip(), os.path.join(out, "earlier-tree"))
    keep(static_packages(tree), out, "earlier")
    shutil.rmtree(tree)
    return 0


def shipped(src, out):
    for rev, version, prefix, cpack in SHIPPED:
        if subprocess.run(["git", "-C", src, "cat-file", "-e", rev + "^{commit}"]).returncode:
            sys.exit("commit %s is not in %s (a shallow clone?)" % (rev, src))
        tree = clone(src, rev, os.path.join(out, prefix + "-tree"))
        debs = packages(tree, cpack=True) if cpack else static_packages(tree)
        for deb in debs.values():
            if field(deb, "Version") != version:
                sys.exit("%s: version %s, not %s" % (deb, field(deb, "Version"), version))
        keep(debs, out, prefix)
        shutil.rmtree(tree)
    return 0


def dist(tree, out, env=None, umask=None):
    """The release tarball of tree in out, whose SHA256SUMS must verify."""
    os.makedirs(out)
    r = subprocess.run(["bash", os.path.join(tree, "scripts/dist"), out], check=True,
                       capture_output=True, text=True, env=env,
                       preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=out, check=True)
    return r.stdout.strip()


def unpack(tarball, folder):
    os.makedirs(folder)
    subprocess.run(["tar", "-xzf", tarball, "-C", folder], check=True)
    (top,) = os.listdir(folder)
    return os.path.join(folder, top)


def fresh(folder):
    """folder, empty: a failed run leaves its work for inspection."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def plain_archive(src, rev, folder):
    os.makedirs(folder)
    tar = subprocess.run(["git", "-C", src, "archive", rev], capture_output=True,
                         check=True).stdout
    subprocess.run(["tar", "-x", "-C", folder], input=tar, check=True)
    return folder


def working_clone(src, rev, folder):
    """A clone as a developer's is: every file of another time than the
    checkout's, as edits before the commit leave them."""
    clone(src, rev, folder)
    for n, rel in enumerate(subprocess.run(["git", "-C", folder, "ls-files"], check=True,
                                           capture_output=True, text=True).stdout.split()):
        stamp = 1500000000 + 7919 * n
        os.utime(os.path.join(folder, rel), (stamp, stamp))
    return folder


def later_packages(tree, epoch, keep_in):
    """The packages of tree configured again with SOURCE_DATE_EPOCH=epoch
    (None: unset), copied to keep_in: the objects are built once per tree."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    debs = {}
    for arch, arch_options in ARCHS.items():
        build = os.path.join(tree, "build", arch)
        subprocess.run(["cmake", "-S", tree, "-B", build, "-DQEL_TESTS=OFF", "-DQEL_STATIC=ON"]
                       + arch_options, check=True, stdout=subprocess.DEVNULL, env=env)
        subprocess.run(["cmake", "--build", build, "-j", "4", "--target", "package"], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        found = sorted(glob.glob(os.path.join(build, "*_%s.deb" % arch)))
        names = [os.path.basename(deb).split("_")[0] for deb in found]
        if len(set(names)) != len(names) or "qel-host-tools" not in names:
            sys.exit("%s: expected one package of each name, found %s" % (build, found))
        os.makedirs(keep_in, exist_ok=True)
        for deb in found:
            kept = os.path.join(keep_in, os.path.basename(deb))
            shutil.copy(deb, kept)
            debs["%s %s" % (os.path.basename(deb).split("_")[0], arch)] = kept
    return debs


def misdated(deb, epoch):
    """The entries of deb (data and control) not dated epoch."""
    wrong = []
    for part in ("--fsys-tarfile", "--ctrl-tarfile"):
        tar = subprocess.run(["dpkg-deb", part, deb], check=True, capture_output=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as t:
            wrong += ["%s %s" % (m.name, m.mtime) for m in t.getmembers() if m.mtime != epoch]
    return wrong


def version_of(debs):
    return field(debs["qel-host-tools amd64"], "Version")


def compare(groups):
    """Each group's builds hold the same packages, byte for byte. Returns the
    problems (diffoscope explains a difference)."""
    problems = []
    for group, builds in groups.items():
        (first, debs), *others = builds
        for where, other in others:
            if set(other) != set(debs):
                problems.append("%s: %s made %s, %s %s" % (group, first, sorted(debs), where,
                                                            sorted(other)))
                continue
            for key in sorted(debs):
                if subprocess.run(["cmp", "-s", debs[key], other[key]]).returncode != 0:
                    problems.append("%s: the %s packages of %s and %s differ"
                                    % (group, key, first, where))
                    subprocess.run(["diffoscope", "--text", "-", debs[key], other[key]])
    return problems


def repro(src, work):
    """One commit from every source, with SOURCE_DATE_EPOCH unset, at the
    commit's time and later than the build: the same bytes within each
    group, the versions dpkg sorts as the sources say, and lintian passes."""
    fresh(work)
    rev = head(src)
    commit_time = int(subprocess.run(["git", "-C", src, "log", "-1", "--format=%ct", rev],
                                     check=True, capture_output=True, text=True).stdout)
    later = int(time.time()) + 86400
    tree = clone(src, rev, os.path.join(work, "a", "tree"))
    tarball = dist(tree, os.path.join(work, "dist"))
    # Another clone, umask, time zone and SOURCE_DATE_EPOCH: the same tarball.
    other = dist(clone(src, rev, os.path.join(work, "b", "other clone")),
                 os.path.join(work, "dist again"),
                 env=dict(os.environ, TZ="Asia/Kolkata", SOURCE_DATE_EPOCH=str(later)), umask=0o077)
    problems = []
    if subprocess.run(["cmp", tarball, other]).returncode != 0:
        problems.append("two tarballs of %s differ" % rev)
        subprocess.run(["diffoscope", "--text", "-", tarball, other])
    trees = {
        "the clone": tree,
        "a working clone": working_clone(src, rev, os.path.join(work, "c", "working")),
        "the tarball in a folder with a space": unpack(tarball,
                                                       os.path.join(work, "with space/unpacked")),
        "the tarball elsewhere": unpack(tarball, os.path.join(work, "c/d/e")),
        "a plain archive": plain_archive(src, rev, os.path.join(work, "archive", "one")),
        "the plain archive again": plain_archive(src, rev, os.path.join(work, "archive", "two")),
    }
    # source, SOURCE_DATE_EPOCH, the group whose packages it must equal
    cases = [
        ("the clone", None, "commit"),
        ("the clone", commit_time, "commit"),
        ("a working clone", None, "commit"),
        ("the tarball in a folder with a space", None, "commit"),
        ("the tarball elsewhere", commit_time, "commit"),
        ("the clone", later, "later"),
        ("the tarball in a folder with a space", later, "later"),
        ("a plain archive", None, "archive"),
        ("the plain archive again", None, "archive"),
    ]
    groups = {}
    for n, (source, epoch, group) in enumerate(cases):
        where = "%s, SOURCE_DATE_EPOCH %s" % (source, "unset" if epoch is None else epoch)
        debs = later_packages(trees[source], epoch, os.path.join(work, "debs", str(n)))
        groups.setdefault(group, []).append((where, debs))
        for key, deb in sorted(debs.items()):
            wrong = misdated(deb, commit_time if epoch is None else epoch)
            if wrong:
                problems.append("%s package of %s: entries not dated by the epoch: %s"
                                % (key, where, ", ".join(wrong[:5])))
    problems += compare(groups)
    release = version_of(groups["commit"][0][1])
    archived = version_of(groups["archive"][0][1])
    if "~archive." not in archived or (
            "+" in release and not dpkg_below(archived, release)) or archived == release:
        problems.append("the archive's version %s, the clone's %s" % (archived, release))
    for group in ("commit", "archive"):
        for key, deb in sorted(groups[group][0][1].items()):
            problems += ["lintian on the %s package of %s: %s" % (key, groups[group][0][0], p)
                         for p in lintian_problems(deb)]
    for group, builds in groups.items():
        for key, deb in sorted(builds[0][1].items()):
            print("%s: %s, from %s" % (key, os.path.basename(deb), "; ".join(w for w, _ in builds)))
    for problem in problems:
        print("FAIL: " + problem)
    if not problems:
        shutil.rmtree(work)
    return 1 if problems else 0


def dpkg_below(older, newer):
    return subprocess.run(["dpkg", "--compare-versions", older, "lt", newer]).returncode == 0


def release_commit(src):
    """This tree's release commit, the last one that changed VERSION's line,
    and that line."""
    def line(commit):
        r = subprocess.run(["git", "-C", src, "show", commit + ":VERSION"], capture_output=True,
                           text=True)
        return (r.stdout.splitlines() or [""])[0].strip() if r.returncode == 0 else None
    touching = subprocess.run(["git", "-C", src, "log", "--topo-order", "--format=%H", "--",
                               "VERSION"], check=True, capture_output=True, text=True).stdout.split()
    found, wanted = None, line("HEAD")
    for commit in touching:
        if line(commit) != wanted:
            break
        found = commit
    return found, wanted


def release(src, work):
    """The release commit from a full clone, from a clone of it alone
    (--depth 1) and from its tarball: the tarballs and the packages of both
    architectures are the same bytes."""
    rev, line = release_commit(src)
    top = subprocess.run(["git", "-C", src, "show", rev + ":pkg/changelog"],
                         capture_output=True, text=True).stdout.split("\n", 1)[0]
    if "(%s-" % line not in top:
        return skip("release %s (commit %s) has no changelog entry of its own: it was cut before "
                    "scripts/release" % (line, rev[:7]))
    fresh(work)
    full = clone(src, rev, os.path.join(work, "full"))
    shallow = os.path.join(work, "shallow")
    subprocess.run(["git", "init", "-q", shallow], check=True)
    subprocess.run(["git", "-C", shallow, "fetch", "-q", "--depth", "1", "file://" + src, rev],
                   check=True)
    subprocess.run(["git", "-C", shallow, "checkout", "-q", "--detach", "FETCH_HEAD"], check=True)
    tarball = dist(full, os.path.join(work, "dist"))
    again = dist(shallow, os.path.join(work, "dist shallow"), umask=0o077,
                 env=dict(os.environ, TZ="America/St_Johns"))
    problems = []
    if subprocess.run(["cmp", tarball, again]).returncode != 0:
        problems.append("the tarballs of the full and the shallow clone differ")
    builds = [(where, later_packages(folder, None, os.path.join(work, "debs", str(n))))
              for n, (where, folder) in enumerate([
                  ("the full clone", full), ("the shallow clone", shallow),
                  ("the tarball", unpack(tarball, os.path.join(work, "unpacked")))])]
    problems += compare({"release": builds})
    for key, deb in sorted(builds[0][1].items()):
        problems += ["lintian on the release's %s package: %s" % (key, p)
                     for p in lintian_problems(deb)]
    if version_of(builds[0][1]) != line + "-1":
        problems.append("the release commit builds %s, not %s-1" % (version_of(builds[0][1]),
                                                                     line))
    for key, deb in sorted(builds[0][1].items()):
        print("%s: %s, from the full and the shallow clone and the tarball"
              % (key, os.path.basename(deb)))
    print("%s: %s" % (os.path.basename(tarball), open(os.path.join(work, "dist", "SHA256SUMS"))
                      .read().split()[0]))
    for problem in problems:
        print("FAIL: " + problem)
    if not problems:
        shutil.rmtree(work)
    return 1 if problems else 0


if __name__ == "__main__":
    mode, src, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    sys.exit({"earlier": earlier, "shipped": shipped, "repro": repro, "release": release}[mode](
        src, out))
