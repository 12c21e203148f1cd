#!/usr/bin/env python3
"""Builds the packages of one commit from a clone of its own, as a packager
would: a static tree per architecture, `--target package`.

  clone_build.py earlier SRC OUT
      the commit before HEAD (first parent): OUT/earlier_amd64.deb and
      OUT/earlier_i386.deb, for the upgrade tests, and where that commit made
      them the development packages OUT/earlier_dev-amd64.deb and _dev-i386.deb
  clone_build.py repro SRC WORK
      HEAD twice, in two folders of different names and depths, with one
      SOURCE_DATE_EPOCH: the packages must be the same bytes (cmp);
      diffoscope explains a difference"""
import glob
import os
import shutil
import subprocess
import sys

ARCHS = {"amd64": [], "i386": ["-DQEL_M32=ON"]}


def build(src, rev, folder, env=None):
    """{arch: .deb} of commit rev, cloned into folder, and {dev-arch: .deb}
    for the development packages where the commit makes them."""
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run(["git", "clone", "-q", "--no-checkout", src, folder], check=True)
    subprocess.run(["git", "-C", folder, "checkout", "-q", "--detach", rev], check=True)
    debs = {}
    for arch, options in ARCHS.items():
        tree = os.path.join(folder, "build", arch)
        subprocess.run(["cmake", "-S", folder, "-B", tree, "-DQEL_STATIC=ON", "-DQEL_TESTS=OFF"]
                       + options, check=True, stdout=subprocess.DEVNULL, env=env)
        subprocess.run(["cmake", "--build", tree, "-j", "4", "--target", "package"], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        found = glob.glob(os.path.join(tree, "qel-host-tools_*_%s.deb" % arch))
        if len(found) != 1:
            sys.exit("%s: expected one package, found %s" % (tree, found))
        debs[arch] = found[0]
        for deb in glob.glob(os.path.join(tree, "libqel-host-dev_*_%s.deb" % arch)):
            debs["dev-" + arch] = deb
    return debs


def head(src):
    return subprocess.run(["git", "-C", src, "rev-parse", "HEAD"], capture_output=True,
                          text=True, check=True).stdout.strip()


def earlier(src, out):
    rev = subprocess.run(["git", "-C", src, "rev-parse", "HEAD~1"], capture_output=True,
                         text=True)
    if rev.returncode != 0:
        sys.exit("no commit before HEAD in %s (a shallow clone?): %s" % (src, rev.stderr))
    debs = build(src, rev.stdout.strip(), os.path.join(out, "earlier-tree"))
    for arch, deb in debs.items():
        shutil.copy(deb, os.path.join(out, "earlier_%s.deb" % arch))
        print("earlier %s: %s" % (arch, os.path.basename(deb)))
    shutil.rmtree(os.path.join(out, "earlier-tree"))
    return 0


def repro(src, work):
    env = dict(os.environ, SOURCE_DATE_EPOCH="1766000000")
    rev = head(src)
    first = build(src, rev, os.path.join(work, "a", "tree"), env)
    second = build(src, rev, os.path.join(work, "bb", "elsewhere", "clone"), env)
    status = 0
    if set(first) != set(second):
        print("FAIL: the builds made %s and %s" % (sorted(first), sorted(second)))
        return 1
    for arch in sorted(first):
        a, b = first[arch], second[arch]
        if subprocess.run(["cmp", a, b]).returncode == 0:
            print("%s: identical, %s" % (arch, os.path.basename(a)))
            continue
        status = 1
        print("FAIL: %s packages differ" % arch)
        subprocess.run(["diffoscope", "--text", "-", a, b])
    if status == 0:
        shutil.rmtree(work)
    return status


if __name__ == "__main__":
    mode, src, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    sys.exit({"earlier": earlier, "repro": repro}[mode](src, out))
