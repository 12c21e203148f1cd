#!/usr/bin/env python3
"""The development package of one static build tree: lintian (--pedantic)
passes it, its control fields are right (the version of the tools package
of the same tree, dependencies on the build's C library and libstdc++ and on
the runtime packages at its own version), it unpacks to exactly the expected
files with no build path in any of them, and its archives are
position-independent, free of debug sections and of time stamps. The same
for each runtime package of the tree (libqelipmi1 and the others): named
after its library's SONAME, its shlibs file and ldconfig trigger, the
library stripped, without a run path, exporting its API.

usage: dev_deb_check.py DEB ARCH TREE SRC TOOLS_DEB SUITE...
  TREE: the build tree that made DEB; SRC: the source tree; TOOLS_DEB: the
  tools package of TREE; SUITE: the releases the package is for.
Skips when DEB is absent (scripts/test-all builds it)."""
import glob
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import unpacked  # noqa: E402
from qeltest import field, run  # noqa: E402

DEB, ARCH, TREE, SRC, TOOLS_DEB = sys.argv[1:6]
SUITES = sys.argv[6:]
PACKAGE = "libqel-host-dev"
TRIPLET = {"amd64": "x86_64-linux-gnu", "i386": "i386-linux-gnu"}[ARCH]
M32 = ["-m32"] if ARCH == "i386" else []
LIB = "usr/lib/%s/" % TRIPLET
DOCS = "usr/share/doc/%s/" % PACKAGE
NAMES = ("qelsmbios", "qelipmi", "qelip")
ARCHIVES = [LIB + "lib%s.a" % name for name in NAMES]
LINKS = [LIB + "lib%s.so" % name for name in NAMES]
# The runtime packages made beside DEB: {library name: .deb}.
RUNTIME = {n: d for n in NAMES
           for d in glob.glob(os.path.join(os.path.dirname(DEB), "lib%s[0-9]*_%s_%s.deb" % (
               n, os.path.basename(DEB).split("_")[1], ARCH)))}
LINTIAN = ("lintian", "--pedantic", "--display-experimental", "--show-overrides", "--fail-on",
           "error,warning")


def expected_files():
    headers = os.listdir(os.path.join(TREE, "include", "qel"))
    return set(ARCHIVES) | set(LINKS) | {"usr/include/qel/" + h for h in headers} | {
        LIB + "cmake/Qel/" + f for f in ("QelConfig.cmake", "QelConfigVersion.cmake",
                                         "QelTargets.cmake", "QelStaticTargets.cmake")} | {
        LIB + "pkgconfig/qel-%s.pc" % n for n in ("smbios", "ipmi", "ip")} | {
        DOCS + f for f in ("copyright", "changelog.Debian.gz", "libraries.md",
                           "examples/CMakeLists.txt", "examples/qel-host-info.cpp")}


class DevPackage(unpacked.Unpacked):
    deb = DEB

    def files(self):
        return {os.path.relpath(os.path.join(top, f), self.root)
                for top, _, files in os.walk(self.root) for f in files}

    def test_lintian_reports_no_error_no_warning_and_overrides_nothing(self):
        r = run(*LINTIAN, DEB)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^[EWO]: ")

    def test_control_fields(self):
        self.assertEqual([field(DEB, f) for f in ("Package", "Architecture", "Multi-Arch",
                                                  "Section", "Priority")],
                         [PACKAGE, ARCH, "same", "libdevel", "optional"])
        self.assertEqual(field(DEB, "Version"), field(TOOLS_DEB, "Version"))
        glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
        with open(os.path.join(TREE, "CMakeCache.txt")) as f:
            cxx = re.search(r"(?m)^CMAKE_CXX_COMPILER:\w+=(.*)$", f.read()).group(1)
        release = re.search(r"#define _GLIBCXX_RELEASE (\d+)", run(
            cxx, *M32, "-dM", "-E", "-x", "c++", "-", input="#include <cstddef>\n").stdout).group(1)
        version = field(DEB, "Version")
        self.assertEqual(field(DEB, "Depends"),
                         "libc6-dev (>= %s), libstdc++6 (>= %s), " % (glibc, release) +
                         ", ".join("lib%s1 (= %s)" % (n, version) for n in NAMES))
        self.assertEqual(sorted(RUNTIME), sorted(NAMES), "runtime packages beside the package")
        self.assertEqual(os.path.basename(DEB),
                         "%s_%s_%s.deb" % (PACKAGE, field(DEB, "Version"), ARCH))

    def test_one_version_in_the_package_its_cmake_package_and_pc_files(self):
        upstream = field(DEB, "Version").rsplit("-", 1)[0]
        with open(os.path.join(self.root, LIB, "cmake/Qel/QelConfigVersion.cmake")) as f:
            self.assertIn('set(PACKAGE_VERSION "%s")' % upstream, f.read())
        for name in ("smbios", "ipmi", "ip"):
            with self.subTest(pc=name), open(os.path.join(self.root, LIB, "pkgconfig",
                                                         "qel-%s.pc" % name)) as f:
                self.assertIn("\nVersion: %s\n" % upstream, f.read())

    def test_unpacks_to_exactly_the_expected_files(self):
        found = self.files()
        # The per-configuration parts of the CMake package (shared and
        # archives) are named after the build type.
        per_config = re.escape(LIB) + r"cmake/Qel/Qel(Static)?Targets-\w+\.cmake"
        configs = {f for f in found if re.fullmatch(per_config, f)}
        self.assertEqual(len(configs), 2, configs)
        for link in LINKS:
            with self.subTest(link=link):
                self.assertEqual(os.readlink(os.path.join(self.root, link)),
                                 os.path.basename(link) + ".1")
        self.assertEqual(found - configs, expected_files())
        for rel, source in (("usr/include/qel/qelIpmi.h", "src/qelIpmi.h"),
                            (DOCS + "examples/qel-host-info.cpp", "examples/qel-host-info.cpp")):
            with self.subTest(file=rel), open(os.path.join(self.root, rel), "rb") as a, \
                    open(os.path.join(SRC, source), "rb") as b:
                self.assertEqual(a.read(), b.read())
        self.assertEqual(unpacked.stray_entries(DEB, ("drwxr-xr-x", "-rw-r--r--", "lrwxrwxrwx")),
                         [])

    def test_library_documentation_is_the_readme_section(self):
        with open(os.path.join(SRC, "README.md")) as f:
            readme = f.read()
        section = readme[readme.index("\n## Using the libraries\n") + 1:]
        section = section[:section.find("\n## ") + 1 or len(section)]
        with open(os.path.join(self.root, DOCS + "libraries.md")) as f:
            shipped = f.read()
        self.assertEqual(shipped, section[1:])
        for topic in ("| Class | Needs | Throws |", "Threads:", "close-on-exec",
                      "_TIME_BITS=64 _FILE_OFFSET_BITS=64"):
            self.assertIn(topic, shipped)

    def test_version_header_gives_the_package_version(self):
        with open(os.path.join(self.root, "usr/include/qel/qelVersion.h")) as f:
            header = f.read()
        version = field(DEB, "Version")
        upstream = version.rsplit("-", 1)[0]
        self.assertIn('#define QEL_VERSION_STRING "%s"\n' % upstream, header)
        numbers = (re.match(r"[0-9.]+", upstream).group(0).rstrip(".") + ".0.0").split(".")
        for part, n in zip(("MAJOR", "MINOR", "PATCH"), numbers):
            self.assertIn("#define QEL_VERSION_%s %s\n" % (part, n), header)

    def test_changelog_names_the_releases_of_both_architectures(self):
        with gzip.open(os.path.join(self.root, DOCS + "changelog.Debian.gz"), "rt") as f:
            first = f.readline()
        self.assertRegex(first, r"^[a-z0-9.+-]+ \(%s\) %s; urgency=medium\n$"
                         % (re.escape(field(DEB, "Version")), " ".join(SUITES)))

    def test_no_build_path_in_any_file(self):
        files = {f for f in self.files() if not os.path.islink(os.path.join(self.root, f))}
        self.assertEqual(unpacked.build_paths(self.root, files, (TREE, SRC)), [])

    def test_archives_have_no_debug_sections_and_no_time_stamps(self):
        for rel in ARCHIVES:
            path = os.path.join(self.root, rel)
            with self.subTest(archive=rel):
                sections = run("objdump", "-h", path).stdout
                self.assertIn(".text", sections)
                self.assertNotIn(".debug_", sections)
                # ar tv: mode, uid/gid, size, date, name
                for member in run("ar", "tv", path).stdout.splitlines():
                    self.assertRegex(member, r"^\S+ 0/0 +\d+ Jan  1 00:00 1970 ")

    def test_archives_link_into_a_shared_object(self):
        # Position-independent code is what a shared object needs; the
        # linker refuses absolute relocations in one.
        with tempfile.TemporaryDirectory(prefix="qel-dev-so-") as tmp:
            r = run("g++", *M32, "-shared", "-o", os.path.join(tmp, "libprobe.so"),
                    "-Wl,--whole-archive", *[os.path.join(self.root, a) for a in ARCHIVES],
                    "-Wl,--no-whole-archive", "-pthread")
            self.assertEqual(r.returncode, 0, r.stderr)


class RuntimePackage(unpacked.Unpacked):
    """One runtime package; the subclasses below name it."""
    name = None

    @classmethod
    def setUpClass(cls):
        if cls.deb is None:
            raise unittest.SkipTest("no runtime packages beside " + DEB)
        super().setUpClass()

    def test_lintian_reports_no_error_no_warning_and_overrides_nothing(self):
        r = run(*LINTIAN, self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^[EWO]: ")

    def test_control_fields_shlibs_and_trigger(self):
        version = field(DEB, "Version")
        self.assertEqual([field(self.deb, f) for f in ("Package", "Version", "Architecture",
                                                        "Multi-Arch", "Section")],
                         ["lib%s1" % self.name, version, ARCH, "same", "libs"])
        self.assertRegex(field(self.deb, "Depends"), r"^libc6 \(>= [0-9.]+\), libstdc\+\+6 ")
        with tempfile.TemporaryDirectory(prefix="qel-control-") as control:
            subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
            with open(os.path.join(control, "shlibs")) as f:
                self.assertEqual(f.read(), "lib%s 1 lib%s1 (>= %s)\n"
                                 % (self.name, self.name, version.rsplit("-", 1)[0]))
            with open(os.path.join(control, "triggers")) as f:
                self.assertEqual(f.read(), "activate-noawait ldconfig\n")

    def test_the_library_its_link_and_nothing_else(self):
        files = {os.path.relpath(os.path.join(top, f), self.root)
                 for top, _, names in os.walk(self.root) for f in names}
        docs = "usr/share/doc/lib%s1/" % self.name
        real = [f for f in files if re.fullmatch(re.escape(LIB) + r"lib%s\.so\.1\.[0-9.]+"
                                                 % self.name, f)]
        self.assertEqual(len(real), 1, files)
        soname = LIB + "lib%s.so.1" % self.name
        self.assertEqual(files, {real[0], soname, docs + "copyright", docs + "changelog.Debian.gz"})
        self.assertEqual(os.readlink(os.path.join(self.root, soname)), os.path.basename(real[0]))
        self.assertEqual(unpacked.stray_entries(self.deb, ("drwxr-xr-x", "-rw-r--r--",
                                                           "lrwxrwxrwx")), [])
        dynamic = run("readelf", "-d", os.path.join(self.root, real[0])).stdout
        self.assertIn("Library soname: [lib%s.so.1]" % self.name, dynamic)
        self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")
        sections = run("objdump", "-h", os.path.join(self.root, real[0])).stdout
        self.assertNotIn(".debug_", sections)
        self.assertEqual(run("nm", os.path.join(self.root, real[0])).stderr.strip()[-10:],
                         "no symbols", "stripped: no static symbol table")


for _name in NAMES:
    _cls = "RuntimePackage_lib%s1" % _name
    globals()[_cls] = type(_cls, (RuntimePackage,), {"name": _name, "deb": RUNTIME.get(_name)})
del RuntimePackage


if __name__ == "__main__":
    unpacked.main(DEB)
