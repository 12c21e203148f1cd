#!/usr/bin/env python3
"""The development package on a clean root of one Debian release, with a
compiler, CMake and pkg-config, as a developer gets it.

Where the package is meant for the release: `apt install` of DEB and the
runtime packages beside it works, the example it ships builds with
find_package and with its pkg-config line, linked to the shared libraries
(ldd shows the installed ones) and to the archives, and every build prints
what the example built in this tree (with the archives) prints in the same
root; remove and purge leave nothing, and the packages upgrade the
development package of the commit before. On i386 a consumer built with the package's flags agrees with
the library on sizeof(time_t), and one built without them is refused.

Where it is not (Debian 11): apt refuses it and names the dependency, and
the README's way from source installs the libraries, against which the
example builds both ways and prints what the example vendoring the same
source prints.

usage: dev_root_check.py HOST meant|refused SUITE ARCH SRC DEB EXAMPLE EARLIER
       dev_root_check.py HOST multiarch SRC DEB_AMD64 DEB_I386
  HOST: the build host's release, whose amd64 root the multiarch case uses.
  meant, refused: whether the package is meant for SUITE.
  EXAMPLE: the example built in this tree; EARLIER: the package of the commit
  before, if that commit made one.
Skips when a package is absent (scripts/test-all builds them)."""
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import roots  # noqa: E402
from qeltest import field, skip  # noqa: E402

PACKAGE = "libqel-host-dev"
EXAMPLES = "/usr/share/doc/%s/examples" % PACKAGE
# What the roots hold besides the release's minimal system; the amd64 root
# of the host's release also takes the i386 package, whose dependencies it
# holds too (set from HOST).
TOOLS = ["g++", "cmake", "make", "pkg-config"]
EXTRA = {}
ABI_FLAGS = "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
TIME_T = ('#include <qel/qelIpmi.h>\n#include <cstdio>\n'
          'int main() { std::printf("%zu", sizeof(time_t)); }\n')


def runtime(deb):
    """The runtime packages made beside the development package deb."""
    _, version, arch = os.path.basename(deb)[:-len(".deb")].split("_")
    return sorted(glob.glob(os.path.join(os.path.dirname(deb), "libqel*[0-9]_%s_%s.deb"
                                         % (version, arch))))


def dev_root(suite, arch, files):
    name = "%s-%s-dev" % (suite, arch)
    packages = TOOLS + EXTRA.get((suite, arch), [])
    return roots.Overlay(roots.clean_root(name, suite, arch, packages), files)


def pkg_config_line(static=False):
    """The build command the example's own comment gives (for the archives,
    with static)."""
    with open(os.path.join(SRC, "examples", "qel-host-info.cpp")) as f:
        return next(line.lstrip("/ ").strip() for line in f
                    if "pkg-config" in line and line.lstrip("/ ").startswith("g++")
                    and ("--static" in line) == static)


def readme_from_source():
    """The commands of the README's block for building on Debian 11."""
    with open(os.path.join(SRC, "README.md")) as f:
        text = f.read()
    m = re.search(r"On Debian 11.*?```sh\n(.*?)```", text, re.S)
    if not m:
        raise AssertionError("the README shows no way from source for Debian 11")
    return m.group(1)


class InRoot(unittest.TestCase):
    def sh(self, script, ok=True, timeout=600):
        r = self.root.run("sh", "-ec", script, timeout=timeout)
        if ok:
            self.assertEqual(r.returncode, 0, "%s\n%s%s" % (script, r.stdout, r.stderr))
        return r

    def apt_install(self, *debs, ok=True):
        return self.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                       + " ".join("/tmp/qel/" + os.path.basename(d) for d in debs), ok=ok)

    def installed(self, package=PACKAGE):
        r = self.sh("dpkg-query -W -f '${Status} ${Version}\\n' %s" % package, ok=False)
        return r.stdout.strip().splitlines() if r.returncode == 0 else []

    def assert_files_are(self, deb):
        want = roots.deb_files(deb)
        out = self.sh("md5sum " + " ".join(sorted(want))).stdout
        self.assertEqual({l.split()[1]: l.split()[0] for l in out.splitlines()}, want)

    def example_output(self, program):
        r = self.root.run(program, timeout=120)
        return r.returncode, r.stdout

    def real(self, paths):
        """paths with every link resolved, in the root."""
        return self.sh("readlink -f %s" % " ".join(paths)).stdout.split() if paths else []

    def assert_builds_agree(self, examples, reference, static=True):
        """The example from folder `examples` built with find_package and with
        pkg-config, linked shared (and, with static, to the archives), prints
        what `reference` prints; the shared builds load the installed
        libraries."""
        want = self.example_output(reference)
        self.assertTrue(want[1], "the reference example printed nothing")
        libdir = self.sh("pkg-config --variable=libdir qel-ipmi").stdout.strip()
        builds = [("find_package", "/tmp/find", "", libdir),
                  ("pkg-config", "/tmp/pc", pkg_config_line(), libdir)]
        if static:
            builds += [("find_package, archives", "/tmp/find-static", "-DQEL_USE_STATIC_LIBS=ON",
                        None),
                       ("pkg-config --static", "/tmp/pc-static", pkg_config_line(True), None)]
        for how, folder, line, loaded in builds:
            if how.startswith("find_package"):
                self.sh("cmake -S %s -B %s %s && cmake --build %s" % (examples, folder, line, folder))
            else:
                self.sh("mkdir -p %s && cp %s/qel-host-info.cpp %s && cd %s && %s"
                        % (folder, examples, folder, folder, line))
            program = folder + "/qel-host-info"
            with self.subTest(built_with=how):
                self.assertEqual(self.example_output(program), want)
                ldd = self.sh("ldd " + program).stdout
                ours = sorted(l.split()[2] for l in ldd.splitlines()
                              if l.split()[:1] and l.split()[0].startswith("libqel"))
                libraries = [] if loaded is None else [
                    "%s/lib%s.so.1" % (loaded, n) for n in ("qelip", "qelipmi", "qelsmbios")]
                # The loader's cache names /lib for /usr/lib (merged /usr).
                self.assertEqual(self.real(ours), self.real(libraries), ldd)
        print("%s, %s: the example built %s prints the reference's %d lines (status %d); "
              "the shared builds load %s"
              % (SUITE, ARCH, ", ".join(b[0] for b in builds), len(want[1].splitlines()),
                 want[0], libdir))

    def assert_32bit_abi(self, cflags, want_size):
        """Built with cflags, a consumer agrees with the library on time_t;
        built without the definitions it is refused at compile time."""
        self.sh("cat >/tmp/abi.cpp <<'EOF'\n%sEOF\ng++ -std=c++17 /tmp/abi.cpp %s -o /tmp/abi"
                % (TIME_T, cflags))
        self.assertEqual(self.root.run("/tmp/abi").stdout, want_size)
        plain = cflags.replace(ABI_FLAGS, "")
        refused = self.sh("g++ -std=c++17 -fsyntax-only /tmp/abi.cpp %s" % plain, ok=False)
        self.assertNotEqual(refused.returncode, 0, "compiled without the definitions")
        self.assertIn(ABI_FLAGS, refused.stderr)
        line = next(l for l in refused.stderr.splitlines() if ABI_FLAGS in l)
        print("%s, %s: with %r sizeof(time_t) = %s; without the definitions: %s"
              % (SUITE, ARCH, cflags, want_size, line.strip()))


class Meant(InRoot):
    """A release the package is meant for."""

    def setUp(self):
        self.root = dev_root(SUITE, ARCH, [DEB, EXAMPLE, *RUNTIME] +
                             ([EARLIER, *EARLIER_RUNTIME] if EARLIER else []))
        self.addCleanup(self.root.close)

    def assert_installed(self):
        """DEB and the runtime packages, at DEB's version, with their files."""
        version = field(DEB, "Version")
        for deb in [DEB, *RUNTIME]:
            package = field(deb, "Package")
            with self.subTest(package=package):
                self.assertEqual(self.installed(package), ["install ok installed " + version])
                self.assert_files_are(deb)
                self.assertEqual(self.sh("dpkg --verify %s" % package).stdout, "")

    def purge(self):
        packages = " ".join(field(d, "Package") for d in [DEB, *RUNTIME])
        self.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y %s && dpkg --purge %s"
                % (packages, packages))
        for package in packages.split():
            self.assertEqual(self.installed(package), [])
        self.assertEqual(self.root.leftovers(), [])

    def test_install_build_run_remove_purge(self):
        self.assertTrue(RUNTIME, "no runtime packages beside " + DEB)
        self.apt_install(DEB, *RUNTIME)
        self.assert_installed()
        self.assert_builds_agree(EXAMPLES, "/tmp/qel/" + os.path.basename(EXAMPLE))
        self.purge()

    def test_time_t_agrees_and_a_consumer_without_the_flags_is_refused(self):
        if ARCH != "i386":
            self.skipTest("64-bit: time_t and off_t are 64-bit without definitions")
        self.apt_install(DEB, *RUNTIME)
        # The library's side: the 64-bit time functions are what it calls.
        for nm in ("nm -u /usr/lib/i386-linux-gnu/libqelipmi.a",
                   "nm -D -u /usr/lib/i386-linux-gnu/libqelipmi.so.1"):
            self.assertIn("__clock_gettime64", self.sh(nm).stdout, nm)
        cflags = self.sh("pkg-config --cflags qel-ipmi").stdout.strip()
        self.assertIn(ABI_FLAGS, cflags)
        self.assert_32bit_abi(cflags, "8")

    def test_upgrade_from_the_commit_before(self):
        if not EARLIER:
            self.skipTest("the commit before made no development package")
        # Its runtime packages, where it had them, lie beside it
        # (clone_build.py).
        self.apt_install(EARLIER, *EARLIER_RUNTIME)
        self.apt_install(DEB, *RUNTIME)
        self.assert_installed()
        for path in sorted(set(roots.deb_files(EARLIER)) - set(roots.deb_files(DEB))):
            with self.subTest(earlier_only=path):
                self.assertEqual(self.sh("test ! -e " + path, ok=False).returncode, 0)
        self.purge()


class Refused(InRoot):
    """A release whose libraries are older than the build's."""

    def setUp(self):
        self.root = dev_root(SUITE, ARCH, [DEB, *RUNTIME])
        self.addCleanup(self.root.close)

    def test_apt_refuses_and_names_the_dependency(self):
        r = self.apt_install(DEB, *RUNTIME, ok=False)
        self.assertNotEqual(r.returncode, 0)
        depends = field(DEB, "Depends")
        glibc = re.search(r"libc6-dev \(>= ([0-9.]+)\)", depends).group(1)
        message = r.stdout + r.stderr
        self.assertRegex(message, r"%s : Depends: libc6-dev \(>= %s\) but [^ ]+ is to be installed"
                         % (PACKAGE, re.escape(glibc)))
        self.assertEqual(self.installed(), [])
        for deb in RUNTIME:
            package = field(deb, "Package")
            self.assertEqual(self.installed(package), [])
            self.assertRegex(message, r"%s : Depends: libc6 \(>= %s\) but" % (package, re.escape(glibc)))
        print("%s, %s: apt says\n%s" % (SUITE, ARCH, "\n".join(
            l for l in message.splitlines() if "Depends:" in l or l.startswith("E:"))))

    def test_the_readme_way_from_source(self):
        tree = os.path.join(self.root.upper, "tmp/qel/src")
        files = subprocess.run(["git", "-C", SRC, "ls-files", "-co", "--exclude-standard"],
                               capture_output=True, text=True, check=True).stdout.split("\n")
        for rel in filter(None, files):
            if os.path.isfile(os.path.join(SRC, rel)):
                os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
                shutil.copy2(os.path.join(SRC, rel), os.path.join(tree, rel))
        self.sh("cd /tmp/qel/src\n" + readme_from_source(), timeout=900)
        # The reference: the example built together with the same source.
        self.sh("cmake -S /tmp/qel/src/tests/consumer/vendor -B /tmp/vendor "
                "-DQEL_TREE=/tmp/qel/src && cmake --build /tmp/vendor -j 2")
        # (The archives are linked by the releases the package is for.)
        self.assert_builds_agree("/tmp/qel/src/examples", "/tmp/vendor/example/qel-host-info",
                                 static=False)
        if ARCH == "i386":
            # glibc 2.31 (Debian 11) has no 64-bit time_t: both sides keep the
            # 32-bit one. A later release refused here (the build host's is
            # newer still) has it, and the libraries built there take it.
            cflags = self.sh("pkg-config --cflags qel-ipmi").stdout.strip()
            if SUITE == "bullseye":
                self.assert_32bit_abi(cflags, "4")
            else:
                self.assertIn(ABI_FLAGS, cflags)
                self.assert_32bit_abi(cflags, "8")


class Multiarch(InRoot):
    """Both architectures' development and runtime packages (DEBS) on one
    amd64 root of the host's release."""

    def setUp(self):
        self.root = dev_root(SUITE, ARCH, DEBS)
        self.addCleanup(self.root.close)

    def test_both_install_side_by_side_and_purge(self):
        self.apt_install(*DEBS)
        named = ["%s:%s" % (field(d, "Package"), field(d, "Architecture"))
                 for d in DEBS]
        self.assertEqual(self.installed(" ".join(named)),
                         ["install ok installed " + field(d, "Version") for d in DEBS])
        for package, deb in zip(named, DEBS):
            self.assertEqual(self.sh("dpkg --verify %s" % package).stdout, "")
            self.assert_files_are(deb)
        shared = set(roots.deb_files(DEBS[0])) & set(roots.deb_files(DEBS[1]))
        self.assertIn("/usr/include/qel/qelIpmi.h", shared)
        self.sh("dpkg --purge " + " ".join(named))
        self.assertEqual(self.root.leftovers(), [])
        print("both installed, with %d runtime packages; %d files of the development packages "
              "shared, %d of each architecture's own"
              % (len(DEBS) - 2, len(shared), len(roots.deb_files(DEBS[0])) - len(shared)))

if __name__ == "__main__":
    host, args = sys.argv[1], sys.argv[2:]
    EXTRA[(host, "amd64")] = ["libc6-dev:i386", "libstdc++6:i386"]
    if args[0] == "multiarch":
        SUITE, ARCH = host, "amd64"
        SRC, DEBS = args[1], args[2:4]
        DEBS += runtime(DEBS[0]) + runtime(DEBS[1])
        debs, cases = DEBS, [Multiarch]
    else:
        expect, SUITE, ARCH, SRC, DEB, EXAMPLE = args[:6]
        EARLIER = args[6] if len(args) > 6 and os.path.exists(args[6]) else ""
        RUNTIME = runtime(DEB)
        EARLIER_RUNTIME = sorted(glob.glob(os.path.join(
            os.path.dirname(EARLIER), "earlier_lib-*-%s.deb" % ARCH))) if EARLIER else []
        debs = [DEB]
        cases = [{"meant": Meant, "refused": Refused}[expect]]
    for deb in debs:
        if not os.path.exists(deb):
            sys.exit(skip("no package %s; scripts/test-all builds it" % deb))
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
