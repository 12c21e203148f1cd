#!/usr/bin/env python3
"""The VM kit on a kernel whose modules are compressed: Debian 13's, from its
package unpacked (not installed) into a cache once. The kit builds the base
initramfs from that module tree, the kernel boots it, the IPMI modules load
and bmcpoke gets the built-in BMC's answer.

    compressed.py BMCPOKE WORKDIR
    compressed.py formats WORKDIR   each compression the kit reads, on one module
"""
import fcntl
import glob
import gzip
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile

import scenarios as sc
import vmkit
import qeltest  # on the path that scenarios puts it on

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(vmkit.HERE)), "scripts")
SUITE, ARCH = "trixie", "amd64"
ROOT = "/var/cache/qel-vm/%s-%s" % (SUITE, ARCH)


def suite_apt(*cmd, **kw):
    return subprocess.run(["bash", os.path.join(SCRIPTS, "suite-apt"), SUITE, ARCH] + list(cmd),
                          check=True, **kw)


def unpacked_kernel():
    """The release's current kernel under ROOT, unpacked once and kept."""
    os.makedirs(os.path.dirname(ROOT), exist_ok=True)
    with open(ROOT + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if glob.glob(os.path.join(ROOT, "boot/vmlinuz-*")):
            return ROOT
        suite_apt("apt-get", "-qq", "update")
        deps = suite_apt("apt-cache", "depends", "linux-image-" + ARCH,
                         capture_output=True, text=True).stdout
        kernel = re.search(r"Depends: (linux-image-\S+)", deps).group(1)
        work = tempfile.mkdtemp(prefix="qel-kernel-")
        try:
            suite_apt("apt-get", "-qq", "download", kernel, cwd=work)
            shutil.rmtree(ROOT + ".new", ignore_errors=True)
            for deb in glob.glob(os.path.join(work, "*.deb")):
                subprocess.run(["dpkg", "-x", deb, ROOT + ".new"], check=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        os.replace(ROOT + ".new", ROOT)
        return ROOT


def formats(workdir):
    """The kit gives back the bytes of a module in each form, and the plain
    one where there are several."""
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    module = b"\x7fELF" + bytes(range(256)) * 64
    packers = {".ko.xz": lzma.compress, ".ko.gz": gzip.compress,
               ".ko.zst": lambda data: subprocess.run(["zstd", "-cq"], input=data,
                                                      capture_output=True, check=True).stdout}
    failed = []
    for ext, pack in packers.items():
        base = os.path.join(workdir, ext.strip(".").replace(".", "_"))
        with open(base + ext, "wb") as f:
            f.write(pack(module))
        if vmkit.module_data(base) != module:
            failed.append(ext)
    with open(os.path.join(workdir, "ko_xz.ko"), "wb") as f:
        f.write(b"plain")
    if vmkit.module_data(os.path.join(workdir, "ko_xz")) != b"plain":
        failed.append("plain beside .ko.xz")
    try:
        vmkit.module_data(os.path.join(workdir, "absent"))
        failed.append("no module at all")
    except FileNotFoundError:
        pass

    def verify():
        assert not failed, "wrong bytes for %s" % ", ".join(failed)

    return qeltest.verdict(verify)


def main(bmcpoke, workdir):
    reason = sc.missing_platform()
    if reason:
        return qeltest.skip(reason)
    root = unpacked_kernel()
    ver = vmkit.kernel_version(root)
    compressed = glob.glob(os.path.join(vmkit.modules_dir(ver, root),
                                        "kernel/drivers/char/ipmi/ipmi_si.ko.*"))
    assert compressed, "kernel %s under %s has no compressed ipmi_si: not the case this is for" % (
        ver, root)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    initramfs = os.path.join(workdir, "base.cpio")
    vmkit.build_initramfs(initramfs, {"bmcpoke64": bmcpoke}, root)
    b = vmkit.boot(initramfs, "run uname uname -r\nipmi_load\n"
                   "run poke64_getdeviceid bmcpoke64 -n 06 -o 01\n",
                   sc.SIM_BMC, workdir=os.path.join(workdir, "boot"),
                   kernel=vmkit.kernel_image(root))
    print("kernel %s (%s): %.1f s" % (ver, os.path.basename(compressed[0]), b.seconds))
    notes = [line for line in b.lines if line.startswith("@@@ note")]

    def verify():
        assert b.completed, "the VM did not finish; its console ended with:\n" + "\n".join(
            b.console.splitlines()[-30:])
        assert not notes, "the IPMI modules did not load:\n" + "\n".join(notes)
        assert b.results["uname"].out.strip() == ver, "booted %r, not %s" % (
            b.results["uname"].out, ver)
        sc.expect(b.results["poke64_getdeviceid"], sc.echo(["-n", "06", "-o", "01"]) +
                  "Response:\n" + sc.print_buffer(sc.SIM_DEVICE_ID), "", 0, "bmcpoke64 -n 06 -o 01")

    return qeltest.verdict(verify)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(formats(sys.argv[2]) if sys.argv[1] == "formats" else main(*sys.argv[1:]))
