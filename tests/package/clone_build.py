#!/usr/bin/env python3
"""Builds the packages of one commit as a packager would, from a clone of
its own or from a tarball made of it: a static tree per architecture,
`--target package`.

  clone_build.py earlier SRC OUT
      the commit before HEAD (first parent): OUT/earlier_amd64.deb and
      OUT/earlier_i386.deb, for the upgrade tests, and where that commit made
      them the development packages OUT/earlier_dev-amd64.deb and _dev-i386.deb
  clone_build.py shipped SRC OUT
      the commit the 1.0-1 packages our hosts run were made from, as they
      were made then (CPack): OUT/shipped_amd64.deb and OUT/shipped_i386.deb
  clone_build.py repro SRC WORK
      HEAD from a clone, and from its release tarball (scripts/dist, made
      twice: the same bytes) unpacked in two more folders of other names and
      depths, one with a space: the packages must be the same bytes (cmp;
      diffoscope explains a difference), and lintian passes them
  clone_build.py archive SRC WORK
      HEAD from a plain `git archive`, without the release stamp: lintian
      passes the packages (no file or changelog entry dated 1970)"""
import glob
import os
import shutil
import subprocess
import sys

ARCHS = {"amd64": [], "i386": ["-DQEL_M32=ON"]}
SHIPPED = ("41da1640acc255ad4be7a46512b667001fd24183", "1.0-1")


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


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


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
    rev, version = SHIPPED
    if subprocess.run(["git", "-C", src, "cat-file", "-e", rev + "^{commit}"]).returncode != 0:
        sys.exit("commit %s is not in %s (a shallow clone?)" % (rev, src))
    tree = clone(src, rev, os.path.join(out, "shipped-tree"))
    debs = packages(tree, cpack=True)
    for deb in debs.values():
        if field(deb, "Version") != version:
            sys.exit("%s: version %s, not %s" % (deb, field(deb, "Version"), version))
    keep(debs, out, "shipped")
    shutil.rmtree(tree)
    return 0


def dist(tree, out):
    os.makedirs(out)
    r = subprocess.run(["bash", os.path.join(tree, "scripts/dist"), out], check=True,
                       capture_output=True, text=True)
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


def repro(src, work):
    fresh(work)
    rev = head(src)
    tree = clone(src, rev, os.path.join(work, "a", "tree"))
    tarball = dist(tree, os.path.join(work, "dist"))
    other = dist(clone(src, rev, os.path.join(work, "b", "other clone")),
                 os.path.join(work, "dist again"))
    status = 0
    if subprocess.run(["cmp", tarball, other]).returncode != 0:
        status = 1
        print("FAIL: two tarballs of %s differ" % rev)
        subprocess.run(["diffoscope", "--text", "-", tarball, other])
    from_clone = static_packages(tree)
    for folder in ("with space/unpacked", "c/d/e"):
        where = "tarball in " + folder
        debs = static_packages(unpack(tarball, os.path.join(work, folder)))
        if set(debs) != set(from_clone):
            print("FAIL: the clone made %s, the %s %s" % (sorted(from_clone), where, sorted(debs)))
            return 1
        for key in sorted(debs):
            if subprocess.run(["cmp", from_clone[key], debs[key]]).returncode != 0:
                status = 1
                print("FAIL: %s packages of the clone and the %s differ" % (key, where))
                subprocess.run(["diffoscope", "--text", "-", from_clone[key], debs[key]])
            for problem in lintian_problems(debs[key]):
                status = 1
                print("FAIL: lintian on the %s package of the %s: %s" % (key, where, problem))
    for key, deb in sorted(from_clone.items()):
        print("%s: %s, from the clone and the tarball" % (key, os.path.basename(deb)))
    if status == 0:
        shutil.rmtree(work)
    return status


def archive(src, work):
    folder = fresh(os.path.join(work, "plain archive"))
    tar = subprocess.run(["git", "-C", src, "archive", head(src)], capture_output=True,
                         check=True).stdout
    subprocess.run(["tar", "-x", "-C", folder], input=tar, check=True)
    status = 0
    for key, deb in sorted(static_packages(folder).items()):
        problems = lintian_problems(deb)
        if not field(deb, "Version").endswith("~archive-1"):
            problems.append("version " + field(deb, "Version"))
        for problem in problems:
            status = 1
            print("FAIL: %s package of the archive: %s" % (key, problem))
        print("%s: %s%s" % (key, os.path.basename(deb), "" if problems else ", lintian passes"))
    if status == 0:
        shutil.rmtree(work)
    return status


if __name__ == "__main__":
    mode, src, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    sys.exit({"earlier": earlier, "shipped": shipped, "repro": repro, "archive": archive}[mode](
        src, out))
