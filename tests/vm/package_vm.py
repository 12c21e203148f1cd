#!/usr/bin/env python3
"""The packaged bmcpoke in the VM: the .deb unpacked (dpkg-deb -x) into /pkg
of the guest with the libraries its programs map, then /pkg/usr/sbin/bmcpoke
run against QEMU's emulated BMC, before and after the driver is loaded.

    package_vm.py DEB WORKDIR      exits 77 without the package or a kernel
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmkit  # noqa: E402

BMC = ["-device", "ipmi-bmc-sim,id=bmc0", "-device", "isa-ipmi-kcs,bmc=bmc0"]
POKE = "/pkg/usr/sbin/bmcpoke"
SCRIPT = ("run nodriver %s -n 06 -o 01\nipmi_load\nrun devid %s -n 06 -o 01\nrun help %s -h\n"
          % (POKE, POKE, POKE))
# QEMU's BMC keeps its default identity here.
DEVID_OUT = ("Lun:       00\nNetFn:     06\nSlaveAddr: 00\nCommand:   01\n\n"
             "Msg-Length: 0\nMsg-Data:\n\nResponse:\n0020000000020700\n00000000\n")


def package_archive(root):
    """The unpacked package under /pkg, and the host libraries of its programs."""
    c = vmkit.Cpio()
    for top, dirs, files in os.walk(root):
        for f in sorted(files):
            path = os.path.join(top, f)
            name = "pkg/" + os.path.relpath(path, root)
            if os.access(path, os.X_OK):
                vmkit.add_with_libraries(c, path, name)
            else:
                c.host_file(name, path)
    return c.finish()


def check(b):
    """The failures, as text; none when the packaged program answered right."""
    if not b.completed:
        return ["the VM did not finish its script; console:\n" +
                "\n".join(b.console.splitlines()[-20:])]
    problems = [line for line in b.lines if line.startswith("@@@ note")]
    want = {
        "nodriver": (1, None, "Error: Open failed: No such file or directory(qelIpmi.cpp,"),
        "devid": (0, DEVID_OUT, ""),
        "help": (0, None, ""),
    }
    for name, (rc, out, err) in want.items():
        r = b.results.get(name)
        if r is None:
            problems.append("%s: no result" % name)
            continue
        if r.rc != rc or (out is not None and r.out != out) or not r.err.startswith(err) or \
                (err == "" and r.err != ""):
            problems.append("%s: %r" % (name, r))
    if "help" in b.results and not b.results["help"].out.startswith("usage:\n"):
        problems.append("help: %r" % b.results["help"])
    return problems


def main(argv):
    deb, workdir = argv
    if not os.path.exists(deb):
        print("SKIP: no package %s; build it with `cmake --build <build> --target package` "
              "(scripts/test-all does)" % deb)
        return 77
    try:
        vmkit.kernel_version()
    except RuntimeError as e:
        print("SKIP: %s" % e)
        return 77
    if shutil.which("qemu-system-x86_64") is None:
        print("SKIP: no qemu-system-x86_64: install qemu-system-x86")
        return 77
    os.makedirs(workdir, exist_ok=True)
    base = os.path.join(workdir, "base.cpio")
    vmkit.build_initramfs(base, {})
    with tempfile.TemporaryDirectory(prefix="qel-deb-") as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        with open(base, "ab") as f:
            f.write(package_archive(root))
    b = vmkit.boot(base, SCRIPT, BMC, workdir=workdir)
    problems = check(b)
    for name, r in sorted(b.results.items()):
        print(name, r)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
