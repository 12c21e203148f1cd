"""Checks that every package's tests make on its .deb and its unpacked files."""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qeltest import skip  # noqa: E402


def build_paths(root, files, folders):
    """(file, folder) for each build folder that a file of the package unpacked
    under root names; compressed files are read uncompressed."""
    found = []
    names = {os.path.realpath(p).encode() for p in folders}
    for rel in sorted(files):
        with open(os.path.join(root, rel), "rb") as f:
            data = f.read()
        if rel.endswith(".gz"):
            data = gzip.decompress(data)
        found += [(rel, p.decode()) for p in sorted(names) if p in data]
    return found


def stray_entries(deb, modes):
    """Entries of the package not owned by root or with a mode outside modes."""
    out = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                         check=True).stdout
    return [line for line in out.splitlines()
            if line.split()[1] != "root/root" or line.split()[0] not in modes]


class Unpacked(unittest.TestCase):
    """Tests of the package `deb` (set by the subclass), unpacked once in
    self.root."""
    deb = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qel-deb-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)


def main(deb):
    """Runs the tests of the script, or skips when there is no package."""
    if not os.path.exists(deb):
        sys.exit(skip("no package %s; build it with `cmake --build <static tree> --target package` "
                      "(scripts/test-all does)" % deb))
    unittest.main(argv=sys.argv[:1], verbosity=2)
