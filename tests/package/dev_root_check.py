#!/usr/bin/env python3
"""The development package on a clean root of one Debian release, with a
compiler, CMake and pkg-config, as a developer gets it.

Where the package is meant for the release: `apt install ./DEB` works, the
example it ships builds with find_package and with its pkg-config line, and
both builds print what the example built in this tree prints in the same
root; remove and purge leave nothing, and the package upgrades the one of the
commit before. On i386 a consumer built with the package's flags agrees with
the library on sizeof(time_t), and one built without them is refused.

Where it is not (Debian 11): apt refuses it and names the dependency, and
the README's way from source installs the libraries, against which the
example builds both ways and prints what the example vendoring the same
source prints.

usage: dev_root_check.py meant|refused SUITE ARCH SRC DEB EXAMPLE EARLIER
       dev_root_check.py multiarch SRC DEB_AMD64 DEB_I386   (on Debian 12, amd64)
  meant, refused: whether the package is meant for SUITE.
  EXAMPLE: the example built in this tree; EARLIER: the package of the commit
  before, if that commit made one.
Exits 77 when a package is absent (scripts/test-all builds them)."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import roots  # noqa: E402

PACKAGE = "libqel-host-dev"
EXAMPLES = "/usr/share/doc/%s/examples" % PACKAGE
# What the roots hold besides the release's minimal system; the amd64 root
# of Debian 12 also takes the i386 package, whose dependencies it holds too.
TOOLS = ["g++", "cmake", "make", "pkg-config"]
EXTRA = {("bookworm", "amd64"): ["libc6-dev:i386", "libstdc++6:i386"]}
ABI_FLAGS = "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
TIME_T = ('#include <qel/qelIpmi.h>\n#include <cstdio>\n'
          'int main() { std::printf("%zu", sizeof(time_t)); }\n')


def dev_root(suite, arch, files):
    name = "%s-%s-dev" % (suite, arch)
    packages = TOOLS + EXTRA.get((suite, arch), [])
    return roots.Overlay(roots.clean_root(name, suite, arch, packages), files)


def pkg_config_line():
    """The build command the example's own comment gives."""
    with open(os.path.join(SRC, "examples", "qel-host-info.cpp")) as f:
        return next(line.lstrip("/ ").strip() for line in f
                    if "pkg-config" in line and line.lstrip("/ ").startswith("g++"))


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

    def assert_builds_agree(self, examples, reference):
        """The example from folder `examples` built with find_package and with
        pkg-config prints what `reference` prints."""
        want = self.example_output(reference)
        self.assertTrue(want[1], "the reference example printed nothing")
        self.sh("cmake -S %s -B /tmp/find && cmake --build /tmp/find" % examples)
        self.sh("mkdir -p /tmp/pc && cp %s/qel-host-info.cpp /tmp/pc && cd /tmp/pc && %s"
                % (examples, pkg_config_line()))
        for how, program in (("find_package", "/tmp/find/qel-host-info"),
                             ("pkg-config", "/tmp/pc/qel-host-info")):
            with self.subTest(built_with=how):
                self.assertEqual(self.example_output(program), want)
        print("%s, %s: the example built with find_package and with pkg-config prints the "
              "reference's %d lines (status %d)"
              % (SUITE, ARCH, len(want[1].splitlines()), want[0]))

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
        self.root = dev_root(SUITE, ARCH, [DEB, EXAMPLE] + ([EARLIER] if EARLIER else []))
        self.addCleanup(self.root.close)

    def test_install_build_run_remove_purge(self):
        self.apt_install(DEB)
        self.assertEqual(self.installed(), ["install ok installed " + roots.deb_field(DEB, "Version")])
        self.assert_files_are(DEB)
        self.assertEqual(self.sh("dpkg --verify %s" % PACKAGE).stdout, "")
        self.assert_builds_agree(EXAMPLES, "/tmp/qel/" + os.path.basename(EXAMPLE))
        self.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y %s && dpkg --purge %s"
                % (PACKAGE, PACKAGE))
        self.assertEqual(self.installed(), [])
        self.assertEqual(self.root.leftovers(), [])

    def test_time_t_agrees_and_a_consumer_without_the_flags_is_refused(self):
        if ARCH != "i386":
            self.skipTest("64-bit: time_t and off_t are 64-bit without definitions")
        self.apt_install(DEB)
        # The library's side: the 64-bit time functions are what it calls.
        calls = self.sh("nm -u /usr/lib/i386-linux-gnu/libqelipmi.a").stdout
        self.assertIn("__clock_gettime64", calls)
        cflags = self.sh("pkg-config --cflags qel-ipmi").stdout.strip()
        self.assertIn(ABI_FLAGS, cflags)
        self.assert_32bit_abi(cflags, "8")

    def test_upgrade_from_the_commit_before(self):
        if not EARLIER:
            self.skipTest("the commit before made no development package")
        self.apt_install(EARLIER)
        self.apt_install(DEB)
        self.assertEqual(self.installed(), ["install ok installed " + roots.deb_field(DEB, "Version")])
        self.assert_files_are(DEB)
        for path in sorted(set(roots.deb_files(EARLIER)) - set(roots.deb_files(DEB))):
            with self.subTest(earlier_only=path):
                self.assertEqual(self.sh("test ! -e " + path, ok=False).returncode, 0)
        self.sh("dpkg --purge %s" % PACKAGE)
        self.assertEqual(self.root.leftovers(), [])


class Refused(InRoot):
    """A release whose libraries are older than the build's."""

    def setUp(self):
        self.root = dev_root(SUITE, ARCH, [DEB])
        self.addCleanup(self.root.close)

    def test_apt_refuses_and_names_the_dependency(self):
        r = self.apt_install(DEB, ok=False)
        self.assertNotEqual(r.returncode, 0)
        depends = roots.deb_field(DEB, "Depends")
        glibc = re.search(r"libc6-dev \(>= ([0-9.]+)\)", depends).group(1)
        message = r.stdout + r.stderr
        self.assertRegex(message, r"%s : Depends: libc6-dev \(>= %s\) but [^ ]+ is to be installed"
                         % (PACKAGE, re.escape(glibc)))
        self.assertEqual(self.installed(), [])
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
        self.assert_builds_agree("/tmp/qel/src/examples", "/tmp/vendor/example/qel-host-info")
        if ARCH == "i386":
            # glibc 2.31 has no 64-bit time_t: both sides keep the 32-bit one.
            self.assert_32bit_abi(self.sh("pkg-config --cflags qel-ipmi").stdout.strip(), "4")


class Multiarch(InRoot):
    """Both architectures' packages (DEBS) on one amd64 root of Debian 12."""

    def setUp(self):
        self.root = dev_root(SUITE, ARCH, DEBS)
        self.addCleanup(self.root.close)

    def test_both_install_side_by_side_and_purge(self):
        self.apt_install(*DEBS)
        both = "%s:amd64 %s:i386" % (PACKAGE, PACKAGE)
        self.assertEqual(self.installed(both),
                         ["install ok installed " + roots.deb_field(d, "Version") for d in DEBS])
        for deb in DEBS:
            arch = roots.deb_field(deb, "Architecture")
            self.assertEqual(self.sh("dpkg --verify %s:%s" % (PACKAGE, arch)).stdout, "")
            self.assert_files_are(deb)
        shared = set(roots.deb_files(DEBS[0])) & set(roots.deb_files(DEBS[1]))
        self.assertIn("/usr/include/qel/qelIpmi.h", shared)
        self.sh("dpkg --purge " + both)
        self.assertEqual(self.root.leftovers(), [])
        print("both installed; %d files shared, %d of each architecture's own"
              % (len(shared), len(roots.deb_files(DEBS[0])) - len(shared)))


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[0] == "multiarch":
        SUITE, ARCH = "bookworm", "amd64"
        SRC, DEBS = args[1], args[2:4]
        debs, cases = DEBS, [Multiarch]
    else:
        expect, SUITE, ARCH, SRC, DEB, EXAMPLE = args[:6]
        EARLIER = args[6] if len(args) > 6 and os.path.exists(args[6]) else ""
        debs = [DEB]
        cases = [{"meant": Meant, "refused": Refused}[expect]]
    for deb in debs:
        if not os.path.exists(deb):
            print("SKIP: no package %s; scripts/test-all builds it" % deb)
            sys.exit(77)
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
