#!/usr/bin/env python3
"""The Debian package of one static build tree: lintian (--pedantic) passes
it without any hardening tag or unused override, its control fields are
right (no Depends: the programs need nothing), it unpacks to exactly the
expected files with no build path in any of them, its programs are hardened
static PIEs and answer as the build's own programs do.

usage: deb_check.py DEB ARCH TREE SRC SUITE...
  TREE: the build tree that made DEB; SRC: the source tree; SUITE: the
  releases the package is built for.
Skips when DEB is absent (scripts/test-all builds it)."""
import gzip
import json
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import unpacked  # noqa: E402
from qeltest import field, run, tree_programs  # noqa: E402

DEB, ARCH, TREE, SRC = sys.argv[1:5]
SUITES = sys.argv[5:]
PACKAGE = "qel-host-tools"
PROGRAMS = {"bmcpoke": "usr/sbin/bmcpoke", "ifshow": "usr/bin/ifshow"}
DOCS = "usr/share/doc/%s/" % PACKAGE
FILES = set(PROGRAMS.values()) | {
    "usr/share/man/man8/bmcpoke.8.gz", "usr/share/man/man1/ifshow.1.gz",
    DOCS + "copyright", DOCS + "changelog.Debian.gz", "usr/share/lintian/overrides/" + PACKAGE}
# The fortified call each program makes. None of the calls either program
# links has a checked variant whose size the compiler cannot prove (bmcpoke's
# one, __fdelt_chk of FD_SET, went with select), so neither has one.
FORTIFIED = {"bmcpoke": None, "ifshow": None}
# ELF class and machine of each architecture's programs.
ELF = {"amd64": (2, 62), "i386": (1, 3)}


def built(name):
    return tree_programs(TREE)[name]


def symbol_addresses(path, pattern):
    """Addresses of the functions matching pattern in a program's symbol table."""
    found = {}
    for line in run("nm", path).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWi" and re.fullmatch(pattern, parts[2]):
            found[int(parts[0], 16)] = parts[2]
    return found


def called_addresses(path):
    """Every direct call target in a program's code."""
    out = run("objdump", "-d", "--no-show-raw-insn", path).stdout
    return [int(a, 16) for a in re.findall(r"\tcall\s+(?:0x)?([0-9a-f]+)", out)]


class Package(unpacked.Unpacked):
    deb = DEB

    def packaged(self, name):
        return os.path.join(self.root, PROGRAMS[name])

    def test_lintian_reports_no_error_no_warning_and_no_hardening_tag(self):
        r = run("lintian", "--pedantic", "--display-experimental", "--fail-on", "error,warning",
                DEB)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^[EW]: ")
        # Not even an overridden one, and no override left without use.
        r = run("lintian", "--pedantic", "--display-experimental", "--show-overrides", "-I", DEB)
        self.assertNotIn("hardening", r.stdout)
        self.assertNotRegex(r.stdout, r"(unused|mismatched)-override")

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Multi-Arch", "Section", "Priority",
                     "Depends", "Pre-Depends", "Description"):
            fields[name] = field(DEB, name)
        self.assertEqual((fields["Package"], fields["Architecture"], fields["Multi-Arch"],
                          fields["Section"], fields["Priority"]),
                         (PACKAGE, ARCH, "foreign", "admin", "optional"))
        # Static programs: nothing to depend on, on any release.
        self.assertEqual((fields["Depends"], fields["Pre-Depends"]), ("", ""))
        self.assertEqual(os.path.basename(DEB),
                         "%s_%s_%s.deb" % (PACKAGE, fields["Version"], ARCH))
        summary, *extended = fields["Description"].split("\n")
        self.assertTrue(summary and extended, "a summary and an extended description")

    def test_unpacks_to_exactly_the_expected_files(self):
        found = set()
        for top, dirs, files in os.walk(self.root):
            for f in files:
                found.add(os.path.relpath(os.path.join(top, f), self.root))
        self.assertEqual(found, FILES)
        self.assertEqual(unpacked.stray_entries(DEB, ("drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--")),
                         [])

    def test_no_build_path_in_any_file(self):
        self.assertEqual(unpacked.build_paths(self.root, FILES, (TREE, SRC)), [])

    def test_programs_are_stripped_static_pies_for_the_architecture(self):
        for name in PROGRAMS:
            path = self.packaged(name)
            with self.subTest(program=name), open(path, "rb") as f:
                head = f.read(20)
                self.assertEqual((head[:4], head[4], int.from_bytes(head[18:20], "little")),
                                 (b"\x7fELF",) + ELF[ARCH])
                self.assertNotRegex(run("readelf", "-SW", path).stdout, r"\.symtab|\.debug_")
                headers = run("readelf", "-hlW", path).stdout
                dynamic = run("readelf", "-dW", path).stdout
                self.assertIn("DYN (", headers)  # position-independent
                self.assertNotIn("INTERP", headers)  # no loader
                self.assertNotIn("(NEEDED)", dynamic)  # no library
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
                self.assertRegex(headers, r"(?m)^\s+GNU_RELRO\s")

    def test_hardening_check_passes(self):
        # hardening-check finds the stack protector by the __stack_chk_fail
        # that a dynamic program imports; a static one holds it, so that
        # check cannot see it (the next test does), and no static C library
        # of these releases is built for control-flow protection. Debian 13's
        # hardening-check asks for branch protection as well, which that C
        # library lacks just so.
        skip = ["--nostackprotector", "--nocfprotection"]
        if "--nobranchprotection" in run("hardening-check", "--help").stdout:
            skip.append("--nobranchprotection")
        for name in PROGRAMS:
            with self.subTest(program=name):
                r = run("hardening-check", *skip, self.packaged(name))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout, r"Read-only relocations: yes")
                self.assertRegex(r.stdout, r"Immediate binding: yes")

    def test_shipped_code_calls_the_stack_protector_and_fortified_functions(self):
        # The package's code is the build's, stripped: same .text, so the
        # build's symbol table names the call targets of the shipped bytes.
        for name in PROGRAMS:
            with self.subTest(program=name):
                text = []
                for path in (built(name), self.packaged(name)):
                    out = os.path.join(self.root, "..", os.path.basename(self.root) + name)
                    subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", path, out],
                                   check=True)
                    with open(out, "rb") as f:
                        text.append(f.read())
                    os.unlink(out)
                self.assertEqual(text[0], text[1])
                calls = set(called_addresses(self.packaged(name)))
                guard = symbol_addresses(built(name), r"__stack_chk_fail")
                self.assertTrue(calls & set(guard), "no call of __stack_chk_fail")
                if FORTIFIED[name]:
                    fortified = symbol_addresses(built(name), FORTIFIED[name])
                    self.assertTrue(calls & set(fortified), "no call of " + FORTIFIED[name])

    def test_programs_were_compiled_with_dpkg_buildflags(self):
        env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all",
                   DEB_HOST_ARCH=ARCH)
        want = []
        for kind in ("CPPFLAGS", "CXXFLAGS"):
            flags = run("dpkg-buildflags", "--get", kind, env=env, cwd=SRC).stdout
            want += [f for f in shlex.split(flags) if not f.startswith("-ffile-prefix-map")]
        self.assertIn("-fstack-protector-strong", want)
        self.assertIn("-D_FORTIFY_SOURCE=2", want)
        with open(os.path.join(TREE, "compile_commands.json")) as f:
            commands = [c for c in json.load(f) if "/src/" in c["file"]]
        self.assertTrue(commands)
        for c in commands:
            with self.subTest(source=os.path.basename(c["file"])):
                args = shlex.split(c["command"])
                self.assertEqual([f for f in want if f not in args], [])

    def test_compressed_files_carry_no_name_or_time_and_the_changelog_this_build(self):
        for rel, source in (("usr/share/man/man8/bmcpoke.8.gz", "man/bmcpoke.8"),
                            ("usr/share/man/man1/ifshow.1.gz", "man/ifshow.1"),
                            (DOCS + "changelog.Debian.gz", None)):
            with self.subTest(file=rel), open(os.path.join(self.root, rel), "rb") as f:
                raw = f.read()
                # gzip -9n: no file name flag, time stamp zero, best compression.
                self.assertEqual((raw[3], raw[4:8], raw[8]), (0, b"\0\0\0\0", 2))
                if source:
                    with open(os.path.join(SRC, source), "rb") as s:
                        self.assertEqual(gzip.decompress(raw), s.read())
        with gzip.open(os.path.join(self.root, DOCS + "changelog.Debian.gz"), "rt") as f:
            version = field(DEB, "Version")
            self.assertEqual(f.readline(), "%s (%s) %s; urgency=medium\n"
                             % (PACKAGE, version, " ".join(SUITES)))
        r = run("dpkg-parsechangelog", "-l", os.path.join(TREE, "pkg/changelog"), "--all",
                "-S", "Distribution")
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in r.stdout.split():
            with self.subTest(distribution=line):
                self.assertIn(line, SUITES)

    def test_packaged_programs_answer_as_the_built_ones(self):
        cases = [("bmcpoke", ["-h"], 0),
                 # No BMC on a build host: the device error, the same from both.
                 ("bmcpoke", ["-n", "06", "-o", "01"], None),
                 ("ifshow", [], 0)]
        for name, args, status in cases:
            with self.subTest(program=name, args=args):
                packaged = subprocess.run([name] + args, executable=self.packaged(name),
                                          capture_output=True, text=True)
                own = subprocess.run([name] + args, executable=built(name),
                                     capture_output=True, text=True)
                if status is not None:
                    self.assertEqual(packaged.returncode, status, packaged.stderr)
                self.assertEqual((packaged.returncode, packaged.stdout, packaged.stderr),
                                 (own.returncode, own.stdout, own.stderr))
                self.assertTrue(packaged.stdout)


if __name__ == "__main__":
    unpacked.main(DEB)
