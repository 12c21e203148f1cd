#!/usr/bin/env python3
"""The packaged bmcpoke in the VM: the .deb unpacked (dpkg-deb -x) into /pkg
of the guest with the libraries its programs map, then /pkg/usr/sbin/bmcpoke
run against QEMU's emulated BMC, before and after the driver is loaded.
With the development package too, the example it ships, linked statically
against its archives and pkg-config files (unpacked), prints the BMC's
identity, which must be what `ipmitool mc info` reads.

    package_vm.py DEB WORKDIR [DEV_DEB]
skips without the packages or a kernel
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import vmkit  # noqa: E402
from qeltest import field, skip  # noqa: E402

# An identity other than QEMU's defaults, so that a field read from the
# wrong place shows.
BMC = ["-device", "ipmi-bmc-sim,id=bmc0,fwrev1=0x03,fwrev2=0x14,mfg_id=0x1234ab,"
       "product_id=0x5678", "-device", "isa-ipmi-kcs,bmc=bmc0"]
POKE = "/pkg/usr/sbin/bmcpoke"
TRIPLET = {"amd64": "x86_64-linux-gnu", "i386": "i386-linux-gnu"}
EXAMPLE = "/qel/bin/qel-host-info"
SCRIPT = ("run nodriver %s -n 06 -o 01\nipmi_load\nrun devid %s -n 06 -o 01\nrun help %s -h\n"
          % (POKE, POKE, POKE))
EXAMPLE_SCRIPT = "run example %s\nrun mcinfo ipmitool mc info\n" % EXAMPLE
DEVID_OUT = ("Lun:       00\nNetFn:     06\nSlaveAddr: 00\nCommand:   01\n\n"
             "Msg-Length: 0\nMsg-Data:\n\nResponse:\n00200003140207ab\n34127856\n")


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


def build_example(dev_deb, workdir):
    """The example the development package ships, built as its comment says
    with pkg-config against the unpacked package, and linked statically: the
    guest has no C++ library."""
    root = os.path.join(workdir, "dev")
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", dev_deb, root], check=True)
    arch = field(dev_deb, "Architecture")
    env = dict(os.environ, PKG_CONFIG_SYSROOT_DIR=root,
               PKG_CONFIG_LIBDIR=os.path.join(root, "usr/lib", TRIPLET[arch], "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--static", "--cflags", "--libs", "qel-ipmi", "qel-ip"],
                           env=env, capture_output=True, text=True, check=True).stdout.split()
    program = os.path.join(workdir, "qel-host-info")
    source = os.path.join(root, "usr/share/doc/libqel-host-dev/examples/qel-host-info.cpp")
    subprocess.run(["g++"] + (["-m32"] if arch == "i386" else []) +
                   ["-std=c++17", "-static", source] + flags + ["-o", program], check=True)
    return program


def bmc_fields(text, section="[bmc]"):
    """The "name: value" lines of one section of the example's output."""
    fields, inside = {}, False
    for line in text.splitlines():
        if line.startswith("["):
            inside = line == section
        elif inside and ": " in line:
            name, value = line.split(": ", 1)
            fields[name] = value
    return fields


def ipmitool_identity(text):
    """Manufacturer ID, product ID and firmware revision from `ipmitool mc info`."""
    fields = dict(re.findall(r"(?m)^(Manufacturer ID|Product ID|Firmware Revision)\s*: (\S+)",
                             text))
    return int(fields["Manufacturer ID"]), int(fields["Product ID"]), fields["Firmware Revision"]


def example_identity(fields):
    """The same three from the example: the IDs as the bytes of the answer in
    hexadecimal (least significant first), the revision as major * 256 plus
    the minor in BCD."""
    revision = int(fields["revision"], 16)
    return (int.from_bytes(bytes.fromhex(fields["manufacturer id"]), "little"),
            int.from_bytes(bytes.fromhex(fields["product id"]), "little"),
            "%d.%02x" % (revision >> 8, revision & 0xFF))


def identity_problems(b):
    example, mcinfo = b.results.get("example"), b.results.get("mcinfo")
    if example is None or mcinfo is None:
        return ["the example or ipmitool mc info has no result"]
    fields = bmc_fields(example.out)
    if example.rc != 0 or mcinfo.rc != 0 or fields.get("answered") != "yes":
        return ["example %r, ipmitool %r" % (example, mcinfo)]
    try:
        got, want = example_identity(fields), ipmitool_identity(mcinfo.out)
    except (KeyError, ValueError) as e:
        return ["unreadable identity (%s): example %r, ipmitool %r" % (e, example, mcinfo)]
    print("example: manufacturer %d, product %d, firmware %s; ipmitool the same: %s"
          % (got + (got == want,)))
    return [] if got == want else ["the example read %s, ipmitool %s" % (got, want)]


def main(argv):
    deb, workdir = argv[:2]
    dev_deb = argv[2] if len(argv) > 2 else None
    for package in (deb, dev_deb):
        if package and not os.path.exists(package):
            return skip("no package %s; build it with `cmake --build <build> --target package` "
                        "(scripts/test-all does)" % package)
    try:
        vmkit.kernel_version()
    except RuntimeError as e:
        return skip(str(e))
    if shutil.which("qemu-system-x86_64") is None:
        return skip("no qemu-system-x86_64: install qemu-system-x86")
    os.makedirs(workdir, exist_ok=True)
    base = os.path.join(workdir, "base.cpio")
    vmkit.build_initramfs(base, {})
    with tempfile.TemporaryDirectory(prefix="qel-deb-") as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        with open(base, "ab") as f:
            f.write(package_archive(root))
    script = SCRIPT
    if dev_deb:
        c = vmkit.Cpio()
        c.host_file(EXAMPLE.lstrip("/"), build_example(dev_deb, workdir), 0o755)
        with open(base, "ab") as f:
            f.write(c.finish())
        script += EXAMPLE_SCRIPT
    b = vmkit.boot(base, script, BMC, workdir=workdir)
    problems = check(b)
    if dev_deb and b.completed:
        problems += identity_problems(b)
    for name, r in sorted(b.results.items()):
        print(name, r)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
