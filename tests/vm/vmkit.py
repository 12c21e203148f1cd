#!/usr/bin/env python3
"""Test VM toolkit: builds the initramfs, boots QEMU with Debian's kernel and
brings back what a scenario printed on the guest's second serial port.

    vmkit.py initramfs OUT NAME=PATH...   build the base initramfs
    vmkit.py run INITRAMFS SCRIPT [qemu options...]   boot once, print the output
"""

import base64
import glob
import gzip
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qeltest import skip  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "guest")
IPMI_MODULES = ("ipmi_msghandler", "ipmi_devintf", "ipmi_si")
IPMI_PATHS = {m: "drivers/char/ipmi/" + m for m in IPMI_MODULES}
# Peers from Debian, copied with their shared libraries.
PEERS = ("/usr/bin/ipmitool", "/usr/sbin/dmidecode", "/usr/sbin/ipmi-raw")
BOOT_TIMEOUT = 240


def modules_dir(ver, root="/"):
    """Where the kernel ver keeps its modules under root: an unpacked package
    of a merged-/usr release has no /lib link to usr/lib."""
    for lib in ("lib", "usr/lib"):
        d = os.path.join(root, lib, "modules", ver)
        if os.path.isdir(d):
            return d
    raise RuntimeError("no modules of kernel %s under %s" % (ver, root))


def kernel_version(root="/"):
    """The newest Debian kernel under root that has the IPMI modules."""
    found = []
    for lib in ("lib", "usr/lib"):
        modules = os.path.join(root, lib, "modules")
        for d in glob.glob(os.path.join(modules, "*/kernel/drivers/char/ipmi")):
            ver = os.path.relpath(d, modules).split(os.sep)[0]
            if os.path.exists(os.path.join(root, "boot/vmlinuz-" + ver)):
                found.append(ver)
    if not found:
        raise RuntimeError("no kernel with IPMI modules under %s: install linux-image-amd64" % root)
    return sorted(found)[-1]


def kernel_image(root="/"):
    return os.path.join(root, "boot/vmlinuz-" + kernel_version(root))


def unzstd(data):
    # Python gained zstd only in 3.14.
    return subprocess.run(["zstd", "-dcq"], input=data, capture_output=True,
                          check=True).stdout


# Debian compresses its modules since 13; busybox's insmod takes only plain ones.
MODULE_FORMATS = ((".ko", lambda data: data), (".ko.xz", lzma.decompress),
                  (".ko.zst", unzstd), (".ko.gz", gzip.decompress))


def module_data(path):
    """The module at path (without its .ko), decompressed."""
    for ext, unpack in MODULE_FORMATS:
        if os.path.exists(path + ext):
            with open(path + ext, "rb") as f:
                return unpack(f.read())
    raise FileNotFoundError("no module %s.ko (plain, .xz, .zst or .gz)" % path)


def add_modules(cpio, names, ver, root="/"):
    """Puts the modules {name: path below kernel/} of kernel ver under root
    into /qel/mod of the guest, where ipmi_load finds them."""
    base = os.path.join(modules_dir(ver, root), "kernel")
    for name, path in names.items():
        cpio.file("qel/mod/%s.ko" % name, module_data(os.path.join(base, path)), 0o644)


# --- cpio, "newc" format, which the kernel unpacks as initramfs
class Cpio:
    def __init__(self):
        self.out = bytearray()
        self.ino = 1
        self.names = set()

    def _entry(self, name, mode, data=b""):
        name = name.lstrip("/")
        if name in self.names:
            return
        self.names.add(name)
        nb = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0]
        self.ino += 1
        hdr = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.out += hdr + nb
        self.out += b"\0" * (-len(self.out) % 4)
        self.out += data
        self.out += b"\0" * (-len(self.out) % 4)

    def dir(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), 0o040755)

    def file(self, name, data, mode=0o755):
        parent = os.path.dirname(name.strip("/"))
        if parent:
            self.dir(parent)
        self._entry(name, 0o100000 | mode, data)

    def symlink(self, name, target):
        self._entry(name, 0o120777, target.encode())

    def host_file(self, name, path, mode=None):
        with open(path, "rb") as f:
            self.file(name, f.read(), mode or os.stat(path).st_mode & 0o777)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.out)


def shared_libraries(binary):
    """Host paths of the libraries the dynamic loader maps for binary."""
    res = subprocess.run(["ldd", binary], capture_output=True, text=True)
    libs = []
    for line in res.stdout.splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def add_with_libraries(cpio, path, name=None):
    """Adds the host file path (as name, if given) and the libraries it maps."""
    cpio.host_file(name or path, path)
    for lib in shared_libraries(path):
        real = os.path.realpath(lib)
        cpio.host_file(real, real)
        if real != lib:
            cpio.dir(os.path.dirname(lib))
            cpio.symlink(lib, real)


def build_initramfs(out, binaries, root="/"):
    """binaries: {name in /qel/bin: host path of a static binary}; the IPMI
    modules come from the newest kernel under root."""
    ver = kernel_version(root)
    c = Cpio()
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "lib64", "proc", "sys",
              "dev", "tmp", "etc", "qel/bin", "qel/mod"):
        c.dir(d)
    c.host_file("bin/busybox", "/bin/busybox")
    c.host_file("init", os.path.join(GUEST, "init"), 0o755)
    c.host_file("qel/lib.sh", os.path.join(GUEST, "lib.sh"))
    add_modules(c, IPMI_PATHS, ver, root)
    for peer in PEERS:
        if os.path.exists(peer):
            add_with_libraries(c, peer)
    for name, path in sorted(binaries.items()):
        c.host_file("qel/bin/" + name, path, 0o755)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(c.finish())
    os.replace(tmp, out)


def scenario_archive(script):
    c = Cpio()
    c.file("scenario.sh", script.encode(), 0o644)
    return c.finish()


# --- one boot
class Result:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def __repr__(self):
        return "Result(rc=%d, out=%r, err=%r)" % (self.rc, self.out, self.err)


class Boot:
    """What one boot brought back: results of run(), free text, the log."""

    def __init__(self, text, console, seconds):
        self.text = text
        self.console = console
        self.seconds = seconds
        self.results = {}
        self.lines = []
        self.completed = "@@@ done" in text
        lines = text.split("\n")
        i = 0
        while i < len(lines):
            line = lines[i]
            m = re.match(r"@@@ result (\S+) (\d+)$", line)
            if m:
                j = lines.index("@@@ stderr", i)
                k = lines.index("@@@ end", j)
                out = base64.b64decode("".join(lines[i + 1:j])).decode("latin-1")
                err = base64.b64decode("".join(lines[j + 1:k])).decode("latin-1")
                self.results[m.group(1)] = Result(int(m.group(2)), out, err)
                i = k + 1
                continue
            self.lines.append(line)
            i += 1


def boot(initramfs, script, qemu_args=(), workdir=None, timeout=BOOT_TIMEOUT,
         memory="512", cmdline="", sysfs=True, qemu_binary="qemu-system-x86_64", kernel=None,
         overlay=b""):
    """Boots the VM once with the scenario script; returns a Boot.

    cmdline is added to the kernel command line; sysfs=False keeps the guest
    from mounting /sys. overlay is a cpio archive unpacked over the initramfs
    (files of the same name replace the base's); kernel defaults to the
    host's Debian kernel."""
    kernel = kernel or kernel_image()
    own = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="qelvm-")
    os.makedirs(workdir, exist_ok=True)
    initrd = os.path.join(workdir, "initrd.cpio")
    with open(initrd, "wb") as f, open(initramfs, "rb") as base:
        shutil.copyfileobj(base, f)
        f.write(overlay)
        f.write(scenario_archive(script))
    out_path = os.path.join(workdir, "serial1.txt")
    con_path = os.path.join(workdir, "console.txt")
    for p in (out_path, con_path):
        if os.path.exists(p):
            os.unlink(p)
    cmd = [qemu_binary, "-accel", "tcg", "-m", memory, "-nodefaults",
           "-display", "none", "-no-reboot", "-net", "none",
           "-kernel", kernel, "-initrd", initrd,
           "-append", " ".join(["console=ttyS0 quiet panic=-1", cmdline] +
                               ([] if sysfs else ["qel.nosysfs"])).strip(),
           "-serial", "file:" + con_path, "-serial", "file:" + out_path]
    cmd += list(qemu_args)
    start = time.monotonic()
    with open(os.path.join(workdir, "qemu.txt"), "wb") as qlog:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qlog,
                                stderr=subprocess.STDOUT)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    seconds = time.monotonic() - start

    def read(p):
        try:
            with open(p, "rb") as f:
                return f.read().decode("latin-1").replace("\r", "")
        except FileNotFoundError:
            return ""

    result = Boot(read(out_path), read(con_path), seconds)
    if own:
        shutil.rmtree(workdir, ignore_errors=True)
    return result


def main(argv):
    if len(argv) >= 2 and argv[0] == "initramfs":
        bins = dict(a.split("=", 1) for a in argv[2:])
        try:
            build_initramfs(argv[1], bins)
        except RuntimeError as e:  # no kernel to boot: a loud skip
            return skip(str(e))
        return 0
    if len(argv) >= 2 and argv[0] == "run":
        with open(argv[2]) as f:
            b = boot(argv[1], f.read(), argv[3:])
        for line in b.lines:
            if not line.startswith("@@@ "):
                print(line)
        for name, r in b.results.items():
            print(name, r)
        if not b.completed:
            sys.stderr.write("the VM did not finish its script; its console ended with:\n" +
                             "\n".join(b.console.splitlines()[-20:]) + "\n")
        return 0 if b.completed else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
