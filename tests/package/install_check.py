#!/usr/bin/env python3
"""`cmake --install` of a build tree puts bmcpoke in sbin, ifshow in bin and
their compressed manual pages in share/man/man8 and man1, and nothing else: the libraries
(installed only with `--component dev`) and, in the 32-bit build, GoogleTest built from
source stay behind.

usage: install_check.py CMAKE BUILD_DIR SCRATCH_DIR"""
import os
import shutil
import subprocess
import sys

CMAKE, BUILD, SCRATCH = sys.argv[1:4]
EXPECTED = {"sbin/bmcpoke": 0o755, "bin/ifshow": 0o755,
            "share/man/man8/bmcpoke.8.gz": 0o644, "share/man/man1/ifshow.1.gz": 0o644}

shutil.rmtree(SCRATCH, ignore_errors=True)
subprocess.run([CMAKE, "--install", BUILD, "--prefix", SCRATCH], check=True,
               stdout=subprocess.DEVNULL)
found = {}
for top, dirs, files in os.walk(SCRATCH):
    for f in files:
        path = os.path.join(top, f)
        found[os.path.relpath(path, SCRATCH)] = os.stat(path).st_mode & 0o777
if found != EXPECTED:
    print("installed: %s\nexpected:  %s" % (sorted(found.items()), sorted(EXPECTED.items())))
    sys.exit(1)
print("installed exactly: " + ", ".join(sorted(found)))
