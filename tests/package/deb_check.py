#!/usr/bin/env python3
"""The Debian package of one build: lintian passes it, its control fields are
right, it unpacks to exactly the expected files, and its stripped programs,
run from a scratch root (the 32-bit ones through the i386 loader), answer as
the build's own programs do.

usage: deb_check.py DEB ARCH BMCPOKE IFSHOW MANDIR
  BMCPOKE, IFSHOW: the build's programs; MANDIR: the pages in the tree.
Exits 77 when DEB is absent (scripts/test-all builds it)."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DEB, ARCH, BMCPOKE, IFSHOW, MANDIR = sys.argv[1:6]
PACKAGE = "qel-host-tools"
FILES = {
    "usr/sbin/bmcpoke", "usr/sbin/ifshow",
    "usr/share/man/man8/bmcpoke.8.gz", "usr/share/man/man8/ifshow.8.gz",
    "usr/share/doc/%s/copyright" % PACKAGE, "usr/share/doc/%s/changelog.Debian.gz" % PACKAGE,
    "usr/share/lintian/overrides/%s" % PACKAGE,
}
# ELF class and machine of each architecture's programs.
ELF = {"amd64": (2, 62), "i386": (1, 3)}
LOADER = {"amd64": "/lib64/ld-linux-x86-64.so.2", "i386": "/lib/ld-linux.so.2"}
MULTIARCH = {"amd64": "x86_64-linux-gnu", "i386": "i386-linux-gnu"}


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qel-deb-")
        subprocess.run(["dpkg-deb", "-x", DEB, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def program(self, name):
        """Command line that runs a packaged program through its own loader."""
        return [LOADER[ARCH], os.path.join(self.root, "usr/sbin", name)]

    def test_lintian_reports_no_error_and_no_warning(self):
        r = run("lintian", "--fail-on", "error,warning", DEB)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^[EW]: ")

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Architecture", "Section", "Priority", "Depends", "Description"):
            fields[name] = run("dpkg-deb", "-f", DEB, name).stdout.rstrip("\n")
        self.assertEqual((fields["Package"], fields["Architecture"], fields["Section"],
                          fields["Priority"]), (PACKAGE, ARCH, "admin", "optional"))
        # Computed from the programs: the C and C++ runtimes of the package's
        # own architecture, never the biarch compatibility copies.
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        self.assertEqual(sorted(depends), ["libc6", "libgcc-s1", "libstdc++6"])
        summary, *extended = fields["Description"].split("\n")
        self.assertTrue(summary and extended, "a summary and an extended description")

    def test_unpacks_to_exactly_the_expected_files(self):
        found = set()
        for top, dirs, files in os.walk(self.root):
            for f in files:
                found.add(os.path.relpath(os.path.join(top, f), self.root))
        self.assertEqual(found, FILES)
        listing = run("dpkg-deb", "-c", DEB).stdout.splitlines()
        for line in listing:
            mode, owner = line.split()[:2]
            with self.subTest(entry=line.split()[-1]):
                self.assertEqual(owner, "root/root")
                self.assertIn(mode, ("drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--"))

    def test_programs_are_stripped_for_the_architecture(self):
        for name in ("bmcpoke", "ifshow"):
            path = os.path.join(self.root, "usr/sbin", name)
            with self.subTest(program=name), open(path, "rb") as f:
                head = f.read(20)
                self.assertEqual((head[:4], head[4], int.from_bytes(head[18:20], "little")),
                                 (b"\x7fELF",) + ELF[ARCH])
                sections = run("readelf", "-SW", path).stdout
                self.assertNotRegex(sections, r"\.symtab|\.debug_")

    def test_compressed_files_are_the_tree_s_and_carry_no_name_or_time(self):
        docs = "usr/share/doc/%s/" % PACKAGE
        for rel, source in (("usr/share/man/man8/bmcpoke.8.gz", os.path.join(MANDIR, "bmcpoke.8")),
                            ("usr/share/man/man8/ifshow.8.gz", os.path.join(MANDIR, "ifshow.8")),
                            (docs + "changelog.Debian.gz", None)):
            with self.subTest(file=rel), open(os.path.join(self.root, rel), "rb") as f:
                raw = f.read()
                # gzip -9n: no file name flag, time stamp zero, best compression.
                self.assertEqual((raw[3], raw[4:8], raw[8]), (0, b"\0\0\0\0", 2))
                if source:
                    with open(source, "rb") as s:
                        self.assertEqual(gzip.decompress(raw), s.read())
        with gzip.open(os.path.join(self.root, docs + "changelog.Debian.gz"), "rt") as f:
            version = run("dpkg-deb", "-f", DEB, "Version").stdout.strip()
            self.assertTrue(f.readline().startswith("%s (%s) " % (PACKAGE, version)))

    def test_programs_resolve_their_libraries_from_the_architecture_s_directories(self):
        for name in ("bmcpoke", "ifshow"):
            with self.subTest(program=name):
                r = run(LOADER[ARCH], "--list", os.path.join(self.root, "usr/sbin", name))
                self.assertEqual(r.returncode, 0, r.stderr)
                libs = re.findall(r"=> (\S+)", r.stdout)
                self.assertTrue(libs)
                for lib in libs:
                    self.assertIn("/%s/" % MULTIARCH[ARCH], lib)
                self.assertNotIn("not found", r.stdout)

    def test_packaged_programs_answer_as_the_built_ones(self):
        cases = [("bmcpoke", ["-h"], 0),
                 # No BMC on a build host: the device error, the same from both.
                 ("bmcpoke", ["-n", "06", "-o", "01"], None),
                 ("ifshow", [], 0)]
        built = {"bmcpoke": BMCPOKE, "ifshow": IFSHOW}
        for name, args, status in cases:
            with self.subTest(program=name, args=args):
                packaged = run(*self.program(name), *args)
                own = run(built[name], *args)
                if status is not None:
                    self.assertEqual(packaged.returncode, status, packaged.stderr)
                self.assertEqual((packaged.returncode, packaged.stdout, packaged.stderr),
                                 (own.returncode, own.stdout, own.stderr))
                self.assertTrue(packaged.stdout)


if __name__ == "__main__":
    if not os.path.exists(DEB):
        print("SKIP: no package %s; build it with `cmake --build <build> --target package` "
              "(scripts/test-all does)" % DEB)
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
