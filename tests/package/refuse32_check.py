#!/usr/bin/env python3
"""Configuring the i386 package's tree where the 32-bit C and C++ libraries
are missing stops at once, names what is missing and the command that
installs it; the same tree configures where they are there.

usage: refuse32_check.py CMAKE SRC SCRATCH"""
import os
import shutil
import subprocess
import sys
import unittest

CMAKE, SRC, SCRATCH = sys.argv[1:4]
WITHOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "no_lib32_cxx.sh")


def configure(*options):
    tree = os.path.join(SCRATCH, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    return subprocess.run([CMAKE, "-S", SRC, "-B", tree, "-DQEL_STATIC=ON", "-DQEL_M32=ON",
                           "-DQEL_TESTS=OFF"] + list(options), capture_output=True, text=True)


class Refusal(unittest.TestCase):
    def test_missing_32_bit_libraries_stop_the_configuration(self):
        r = configure("-DCMAKE_CXX_COMPILER=" + WITHOUT)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("QEL_M32 needs the static 32-bit C and C++ libraries", r.stderr)
        self.assertIn("apt-get install g++-multilib", r.stderr)
        self.assertNotIn("Generating done", r.stdout)

    def test_present_libraries_configure(self):
        r = configure()
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    try:
        ok = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result.wasSuccessful()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if ok else 1)
