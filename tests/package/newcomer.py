#!/usr/bin/env python3
"""A newcomer on Debian 13: in a clean root of that release (debian-root)
with a clone of this tree, the README's first command,
`bash scripts/install-deps && bash scripts/demo`, exits 0, and the demo shows
this host's interfaces (ifshow) and bmcpoke's Get Device ID answer from the VM.

The root after install-deps is kept beside the clean one, keyed by the
contents of the scripts install-deps runs: while they stay the same, the
command runs again on an overlay of that root (apt then finds everything
installed). The packages it downloaded are kept too, for the next change of
those scripts.

    newcomer.py SRC
"""
import fcntl
import glob
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys

import roots

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qeltest import verdict  # noqa: E402

SUITE, ARCH = "trixie", "amd64"
COMMAND = "bash scripts/install-deps && bash scripts/demo"
# What install-deps runs: a change to any of them installs afresh.
INSTALL_SCRIPTS = ("install-deps", "toolchain.sh", "fetch-i386-guest", "suite-apt", "debian-root")
# A newcomer's shell, not the test runner's environment.
ENV = ["env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
       "HOME=/root", "LANG=C.UTF-8"]
TREE = "/tmp/qel"
INSTALL_TIMEOUT = 2400
RUN_TIMEOUT = 900


def install_key(src):
    h = hashlib.sha256()
    for name in INSTALL_SCRIPTS:
        path = os.path.join(src, "scripts", name)
        h.update(name.encode() + b"\0")
        if os.path.exists(path):
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def clone(src, folder):
    subprocess.run(["git", "clone", "-q", src, folder], check=True)


def in_root(root, timeout):
    return subprocess.run(
        ["bash", os.path.join(roots.SCRIPTS, "in-root"), root, "--"] + ENV +
        ["bash", "-c", "cd %s && %s" % (TREE, COMMAND)],
        capture_output=True, text=True, timeout=timeout)


def installed_root(src, clean):
    """The root after install-deps for this tree's install scripts, and the
    outcome of the command when it ran there just now (else None)."""
    key = install_key(src)
    cached = os.path.join(os.path.dirname(clean), "%s-%s-newcomer" % (SUITE, ARCH))
    debs = cached + ".debs"
    marker = os.path.join(cached, ".qel-newcomer")
    with open(cached + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(marker) and open(marker).read() == key:
            return cached, None
        new = cached + ".new"
        shutil.rmtree(new, ignore_errors=True)
        subprocess.run(["cp", "-a", clean, new], check=True)
        archives = os.path.join(new, "var/cache/apt/archives")
        os.makedirs(archives, exist_ok=True)
        # debootstrap leaves its own packages there.
        for deb in glob.glob(os.path.join(debs, "*.deb")):
            target = os.path.join(archives, os.path.basename(deb))
            if not os.path.exists(target):
                os.link(deb, target)
        clone(src, new + TREE)
        r = in_root(new, INSTALL_TIMEOUT)
        if r.returncode == 0:
            shutil.rmtree(debs + ".new", ignore_errors=True)
            os.makedirs(debs + ".new")
            for deb in glob.glob(os.path.join(archives, "*.deb")):
                os.rename(deb, os.path.join(debs + ".new", os.path.basename(deb)))
            shutil.rmtree(debs, ignore_errors=True)
            os.rename(debs + ".new", debs)
            shutil.rmtree(new + TREE)
            with open(os.path.join(new, ".qel-newcomer"), "w") as f:
                f.write(key)
            shutil.rmtree(cached, ignore_errors=True)
            os.rename(new, cached)
        else:
            shutil.rmtree(new, ignore_errors=True)
        return cached, r


def host_interfaces():
    """Names of this host's interfaces that have IPv4, which ifshow lists."""
    out = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True,
                         check=True).stdout
    return sorted({line.split()[1] for line in out.splitlines()})


def section(out, title):
    """The demo's lines after its '=== title' line, up to its next '=== '."""
    lines = out.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("=== " + title)]
    assert starts, "the demo printed no %r line:\n%s" % (title, out)
    rest = lines[starts[0] + 1:]
    end = next((i for i, line in enumerate(rest) if line.startswith("=== ")), len(rest))
    return rest[:end]


def check(r):
    assert r.returncode == 0, "`%s` exited %d:\n%s\n%s" % (
        COMMAND, r.returncode, r.stdout[-4000:], r.stderr[-4000:])
    shown = section(r.stdout, "this host: ifshow")
    names = {line.split(":", 1)[1].strip() for line in shown if line.startswith("Name")}
    missing = [n for n in host_interfaces() if n not in names]
    assert not missing, "ifshow did not list %s:\n%s" % (missing, "\n".join(shown))
    assert socket.gethostname() in "\n".join(shown), "ifshow showed no host name"
    vm = re.search(r"^=== in the VM: bmcpoke -n 06 -o 01\n(.*?)^=== exit status (\d+)$",
                   r.stdout, re.S | re.M)
    assert vm, "the demo did not run bmcpoke in the VM:\n" + r.stdout
    poke, status = vm.groups()
    assert re.search(r"NetFn: +06\n.*Command: +01\n", poke, re.S), "no request echo:\n" + poke
    # QEMU's built-in BMC: completion code 0, then device 0x20, IPMI 2.0.
    assert re.search(r"Response:\n0020[0-9a-f]{6}02", poke), "no Get Device ID answer:\n" + poke
    assert status == "0", "bmcpoke exited %s in the VM:\n%s" % (status, poke)


def main(src):
    clean = roots.clean_root("%s-%s" % (SUITE, ARCH), SUITE, ARCH)
    cached, first = installed_root(src, clean)
    if first is not None:
        print("install-deps ran on a clean %s root" % SUITE)
        return verdict(lambda: check(first))
    print("install-deps runs again on the %s root it installed (%s)" % (SUITE, cached))
    overlay = roots.Overlay(cached)
    try:
        clone(src, overlay.upper + TREE)
        # Overlay.run takes the command after in-root's "--".
        r = overlay.run(*ENV, "bash", "-c", "cd %s && %s" % (TREE, COMMAND),
                        timeout=RUN_TIMEOUT)
    finally:
        overlay.close()
    return verdict(lambda: check(r))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
