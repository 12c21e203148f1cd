#!/usr/bin/env python3
"""The VM scenarios: a few boots, each running many commands, and checks
that read what a boot brought back. CTest runs every boot as a fixture and
every check as a test of its own, so a failure names the behaviour.

    scenarios.py list                              the checks, "boot.check" a line
    scenarios.py boot NAME INITRAMFS WORKDIR       boot once, keep the results
    scenarios.py check NAME WORKDIR                judge one check
"""

import importlib
import json
import os
import re
import shutil
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import extbmc  # noqa: E402
import vmkit  # noqa: E402
from qeltest import answer_list, skip  # noqa: E402

# The scenario modules build on the helpers here; run as a script, this
# module is still the one they import.
sys.modules.setdefault("scenarios", sys.modules[__name__])

# The boots of every scenario module, this one first, and their checks: each
# module hands its own tables to register() once it has built them. CMake
# lists the pairs at configure time and configures again when any module of
# this folder changes.
BOOTS = {}
CHECKS = {}
MODULES = ("firmware", "interfaces")


def register(boots, checks):
    """Adds one module's boots and the checks of each to the tables."""
    for name in boots:
        assert name not in BOOTS, "boot %s is registered twice" % name
        assert checks.get(name), "boot %s has no checks" % name
    assert set(checks) <= set(boots), "checks without a boot: %s" % (set(checks) - set(boots))
    BOOTS.update(boots)
    CHECKS.update(checks)

# The two BMCs. The built-in one gets identity values that differ from its
# defaults, so that a field read from the wrong place shows. (QEMU 7.2 keeps
# device id 0x20 whatever its device_id property says.)
SIM_BMC = ["-device", "ipmi-bmc-sim,id=bmc0,fwrev1=0x03,fwrev2=0x14,"
           "mfg_id=0x1234ab,product_id=0x5678",
           "-device", "isa-ipmi-kcs,bmc=bmc0"]
SIM_DEVICE_ID = bytes.fromhex("00 20 00 03 14 02 07 ab 34 12 78 56")
# The built-in BMC with a device GUID. QEMU 7.2 answers Get Device GUID with
# the property's bytes in RFC 4122 order, and knows no Get System GUID,
# which ipmitool mc guid sends.
SIM_GUID = "12345678-9abc-4def-8123-456789abcdef"
SIM_BMC_GUID = [SIM_BMC[0], SIM_BMC[1] + ",guid=" + SIM_GUID] + SIM_BMC[2:]

# Holds the frame bytes that need escaping. Sent least significant byte first
# as IPMI lays a GUID out on the wire, with version 4 where that layout
# keeps it (byte 9) and none where RFC 4122's or SMBIOS's would: ipmitool's
# automatic decoding takes it as IPMI-encoded.
GUID = bytes(range(0xA0, 0xA9)) + bytes([0x41]) + bytes(range(0xAA, 0xB0))
EXT_ANSWERS = {
    (0x06, 0x04): bytes([0x00, 0x55, 0x00]),           # self test passed
    (0x06, 0x08): bytes([0x00]) + GUID,
    (0x06, 0x37): bytes([0x00]) + GUID,                # the system GUID, for ipmitool mc guid
    (0x00, 0x01): bytes([0x00, 0x21, 0x10, 0x40, 0x00]),
}
BRIDGED = {(0x72, 0x06, 0x01): bytes.fromhex("00 72 81 05 17 51 9f aa bb 00 01 02")}
# A 20-byte EEPROM answer per EEPROM number: cc, enterprise number, status,
# firmware, SDR and booter versions, all different between the two.
EEPROM_ANSWER = {n: bytes([0x00, 0x80, 0x28, 0x00, 0x00]) + bytes(range(0x31 + 0x40 * n,
                                                                      0x40 + 0x40 * n))
                 for n in (0, 1)}


def eeprom_answer(req):
    return EEPROM_ANSWER.get(req.data[4] if len(req.data) == 5 else -1, bytes([0xCC]))


def device_id(aux3):
    return extbmc.WORKED_EXAMPLE_DEVICE_ID[:15] + bytes([aux3])


def smbios(entry=32, **fields):
    args = ["-machine", "smbios-entry-point-type=%d" % entry]
    if fields:
        args += ["-smbios", "type=1," + ",".join("%s=%s" % kv for kv in fields.items())]
    return args


# Requests held against ipmitool raw: name, bmcpoke arguments, ipmitool arguments.
COMMANDS = [
    ("getdeviceid", ["-n", "06", "-o", "01"], ["0x06", "0x01"]),
    ("selftest", ["-n", "06", "-o", "04"], ["0x06", "0x04"]),
    ("deviceguid", ["-n", "06", "-o", "08"], ["0x06", "0x08"]),
    ("chassisstatus", ["-n", "00", "-o", "01"], ["0x00", "0x01"]),
    ("unsupported", ["-n", "06", "-o", "99"], ["0x06", "0x99"]),
    ("oddnetfn", ["-n", "07", "-o", "01"], ["0x07", "0x01"]),
    ("lun7", ["-l", "7", "-n", "06", "-o", "01"], None),
]
# Our BMC never answers this one; QEMU answers the driver with C3 after 4 s.
SILENT = ("silent", ["-n", "3a", "-o", "01"], ["0x3a", "0x01"])
BRIDGE = ("bridged", ["-s", "72", "-n", "06", "-o", "01"], ["-t", "0x72", "-b", "0", "raw",
                                                            "0x06", "0x01"])


def command(name):
    """The request of that name: its checks find it by name, not by place."""
    found = [c for c in COMMANDS + [BRIDGE, SILENT] if c[0] == name]
    assert len(found) == 1, "%d commands named %r" % (len(found), name)
    return found[0]


MARK = "bmcpoke64 -n 32 -o 7e -d %02x >/dev/null 2>&1"
# bmcpoke as a user who may not open the driver's node (mode 0600, root's):
# the error is that of /dev/ipmi0, not of the paths that do not exist.
NONROOT = ("echo 'qel:x:1000:1000:qel:/tmp:/bin/sh' >>/etc/passwd\n"
           "echo 'qel:x:1000:' >>/etc/group\n"
           "run devmode stat -c '%a %u' /dev/ipmi0\n" +
           "".join("run user_poke%s su qel -s /bin/sh -c '/qel/bin/bmcpoke%s -n 06 -o 01'\n"
                   % (bits, bits) for bits in ("64", "32")))


def sh_commands(commands):
    lines = []
    for name, poke, tool in commands:
        for bits in ("64", "32"):
            lines.append("run poke%s_%s bmcpoke%s %s" % (bits, name, bits, " ".join(poke)))
        if tool:
            if tool[0] != "-t":
                tool = ["raw"] + tool
            lines.append("run ipmitool_%s ipmitool %s" % (name, " ".join(tool)))
    return "\n".join(lines) + "\n"


def identity(tag, *progs):
    """Runs the identity cache between two markers the BMC log shows."""
    lines = [MARK % tag]
    for p in progs:
        lines.append("run %s_%s %s devid" % (p, tag, p))
    lines.append(MARK % (tag + 1))
    return "\n".join(lines) + "\n"


KCS_BOOTS = {
    # Built-in BMC. First without the driver loaded, then every command.
    "sim": dict(
        qemu=SIM_BMC_GUID + smbios(32, manufacturer="Qel Works", product="QX 900",
                                   family="Rackline"),
        script="run nomod_poke64 bmcpoke64 -n 06 -o 01\n"
               "run nomod_poke32 bmcpoke32 -n 06 -o 01\n"
               "run nomod_ident ident64 devid\n"
               "run nomod_twice64 ident64 twice\nrun nomod_twice32 ident32 twice\n"
               "ipmi_load\n" + sh_commands(COMMANDS) + NONROOT +
               "run ident64_devid ident64 devid\n"
               "run ident32_devid ident32 devid\n"
               "run twice64 ident64 twice\nrun twice32 ident32 twice\n"
               "run fds64 ident64 fds\nrun fds32 ident32 fds\n"
               "run smbios64 ident64 smbios\nrun smbios32 ident32 smbios\n"
               "run dmidecode dmidecode -t 1\n"
               "run cloexec64 ident64 cloexec\nrun cloexec32 ident32 cloexec\n"),
    # Our BMC with the worked example of the identity cache (aux[3] "G").
    "ext": dict(
        bmc=dict(device_id=device_id(0x47), answers={**EXT_ANSWERS, (0x2E, 0xF5): eeprom_answer},
                 ipmb_answers=BRIDGED, silent=[(0x3A, 0x01)]),
        qemu=smbios(32, family="Rackline"),
        script="ipmi_load\n" + sh_commands(COMMANDS + [BRIDGE, SILENT]) +
               identity(0x10, "ident64", "ident32") + "run mcguid ipmitool mc guid\n" +
               MARK % 0x20 + "\nrun eeprom ident64 eeprom\n" + MARK % 0x21 + "\n"),
    # No 2.x entry point: the table comes from the kernel's copy. aux[3] 0
    # would leave the blade decision to a slot query, if the BMC were asked.
    "smbios64": dict(
        bmc=dict(device_id=device_id(0x00), answers={(0x30, 0x18): bytes([0x00, 0x01])}),
        qemu=smbios(64, family="KESTRALINE"),
        script="ipmi_load\nrun smbios64 ident64 smbios\nrun smbios32 ident32 smbios\n"
               "run dmidecode dmidecode -t 1\n" + identity(0x10, "ident64")),
    # About 40 OEM strings push the table above 1 MiB: the mmap path.
    "smbioshigh": dict(
        qemu=smbios(32, manufacturer="Qel Works", product="QX 900 high", family="Rackline") +
        sum((["-smbios", "type=11,value=OEM string %02d of the high table" % i]
             for i in range(40)), []),
        script="run entrypoint od -A n -t x1 /sys/firmware/dmi/tables/smbios_entry_point\n"
               "run smbios64 ident64 smbios\nrun smbios32 ident32 smbios\n"
               "run dmidecode dmidecode -t 1\n"),
    "kestraline_family": dict(
        bmc=dict(device_id=device_id(0x41)),
        qemu=smbios(32, family="KESTRALINE"),
        script="ipmi_load\n" + identity(0x10, "ident64", "ident32")),
    "kestraline_product": dict(
        bmc=dict(device_id=device_id(0x41)),
        qemu=smbios(32, product="Node KESTRALINE X2", family="Rackline"),
        script="ipmi_load\n" + identity(0x10, "ident64", "ident32")),
    # The word in lower case does not count; aux[3] "A": not a blade.
    "kestraline_lower": dict(
        bmc=dict(device_id=device_id(0x41)),
        qemu=smbios(32, product="node kestraline x2", family="kestraline"),
        script="ipmi_load\n" + identity(0x10, "ident64", "ident32")),
}


def missing_platform(boot_desc=None):
    """Why the VM (or this boot of it) cannot boot on this machine, or None."""
    for path, package in (boot_desc or {}).get("needs", []):
        if not os.path.exists(path):
            return "needs %s (Debian package %s)" % (path, package)
    if shutil.which("qemu-system-x86_64") is None:
        return "needs qemu-system-x86_64 (Debian package qemu-system-x86)"
    try:
        vmkit.kernel_version()
    except RuntimeError as e:
        return str(e)
    return None


# --- booting
def run_boot(name, initramfs, workdir):
    boot_desc = BOOTS[name]
    bootdir = os.path.join(workdir, name)
    shutil.rmtree(bootdir, ignore_errors=True)
    os.makedirs(bootdir)
    # A boot may need more than the host's kernel ("needs", "missing") and boot
    # it otherwise: "vm" gives vmkit.boot's further arguments, or makes them.
    reason = missing_platform(boot_desc) or boot_desc.get("missing", lambda: None)()
    if reason:
        with open(os.path.join(bootdir, "skipped.txt"), "w") as f:
            f.write(reason)
        return skip(reason)
    # A boot whose platform can mix up answers under host load says so
    # ("platform_race" names what went wrong); it boots again then, and
    # if every try went wrong its checks skip: they would judge the platform.
    for attempt in range(3):
        b, bmc = boot_once(boot_desc, initramfs, bootdir)
        race = boot_desc.get("platform_race", lambda b: None)(b)
        if not race:
            break
        print("boot %s: %s" % (name, race))
    record = {
        "completed": b.completed,
        "seconds": b.seconds,
        "lines": b.lines,
        "results": {k: [r.rc, r.out, r.err] for k, r in b.results.items()},
        "bmclog": bmc.log_lines() if bmc else None,
        "connections": bmc.connections if bmc else None,
    }
    with open(os.path.join(bootdir, "result.json"), "w") as f:
        json.dump(record, f, indent=1)
    print("boot %s: %.1f s, %d results%s" % (name, b.seconds, len(b.results),
                                              "" if b.completed else ", INCOMPLETE"))
    if not b.completed:
        print("--- console (last lines)")
        print("\n".join(b.console.splitlines()[-30:]))
        return 1
    if race:
        reason = "the platform went wrong in %d boots: %s" % (attempt + 1, race)
        with open(os.path.join(bootdir, "skipped.txt"), "w") as f:
            f.write(reason)
        return skip(reason)
    return 0


def boot_once(boot_desc, initramfs, bootdir):
    """One boot with its BMC; returns the Boot and the extern BMC or None."""
    qemu = list(boot_desc.get("qemu", []))
    bmc = None
    sockdir = None
    if "bmc" in boot_desc:
        # Unix socket paths are short; keep it out of the build tree.
        sockdir = tempfile.mkdtemp(prefix="qelbmc-")
        sock = os.path.join(sockdir, "bmc.sock")
        bmc = extbmc.ExternBmc(sock, **boot_desc["bmc"])
        qemu += ["-chardev", "socket,id=bmcsock,path=%s,reconnect=1" % sock,
                 "-device", "ipmi-bmc-extern,id=bmc0,chardev=bmcsock",
                 "-device", boot_desc.get("interface", "isa-ipmi-kcs") + ",bmc=bmc0"]
    vm = boot_desc.get("vm", {})
    try:
        b = vmkit.boot(initramfs, boot_desc["script"], qemu, workdir=bootdir,
                       **(vm() if callable(vm) else vm))
    finally:
        if bmc:
            bmc.close()
        if sockdir:
            shutil.rmtree(sockdir, ignore_errors=True)
    return b, bmc


class BootData:
    def __init__(self, workdir, name):
        with open(os.path.join(workdir, name, "result.json")) as f:
            d = json.load(f)
        self.name = name
        self.results = {k: vmkit.Result(*v) for k, v in d["results"].items()}
        self.bmclog = d["bmclog"]
        self.lines = d["lines"]
        self.connections = d.get("connections")

    def __getitem__(self, key):
        if key not in self.results:
            raise AssertionError("boot %s has no result %r" % (self.name, key))
        return self.results[key]

    def between_marks(self, tag):
        """BMC log lines between marker tag and marker tag + 1."""
        first = "32 7e : %02x" % tag
        last = "32 7e : %02x" % (tag + 1)
        log = self.bmclog
        assert first in log and last in log, "markers %02x missing from BMC log: %r" % (tag, log)
        return log[log.index(first) + 1:log.index(last)]


# --- what bmcpoke prints
def print_buffer(data):
    out = ""
    for i, b in enumerate(data):
        out += "%02x" % b
        if i % 8 == 7:
            out += "\n"
    return out + "\n"


def echo(poke_args):
    opts = dict(zip(poke_args[::2], poke_args[1::2]))
    data = bytes.fromhex(opts.get("-d", ""))
    return ("Lun:       %02x\nNetFn:     %02x\nSlaveAddr: %02x\nCommand:   %02x\n\n"
            "Msg-Length: %x\nMsg-Data:%s\n" % (
                int(opts.get("-l", "0")), int(opts.get("-n", "ff"), 16),
                int(opts.get("-s", "00"), 16), int(opts.get("-o", "00"), 16),
                len(data), print_buffer(data)))


def ipmitool_bytes(r):
    """The response data ipmitool raw printed, or its completion code."""
    if r.rc == 0:
        return 0, bytes.fromhex(r.out)
    m = re.search(r"rsp=0x([0-9a-f]{2})", r.err)
    return (int(m.group(1), 16) if m else None), None


def expect(r, out, err, rc, what):
    problems = []
    if r.out != out:
        problems.append("stdout:\n  got      %r\n  expected %r" % (r.out, out))
    if (err.match(r.err) is None) if hasattr(err, "match") else r.err != err:
        problems.append("stderr:\n  got      %r\n  expected %r" % (
            r.err, getattr(err, "pattern", err)))
    if r.rc != rc:
        problems.append("status: got %d, expected %d" % (r.rc, rc))
    if problems:
        raise AssertionError("%s\n" % what + "\n".join(problems))


SEND_REFUSED = re.compile(r"Error: ioctl IPMICTL_SEND_COMMAND failed: Invalid argument"
                          r"\([^,()]+,\d+\)\n\n\Z")
OPEN_FAILED = re.compile(r"Error: Open failed: No such file or directory\([^,()]+,\d+\)\n\n\Z")
OPEN_DENIED = re.compile(r"Error: Open failed: Permission denied\([^,()]+,\d+\)\n\n\Z")


def check_against_ipmitool(d, name):
    poke = command(name)
    tool = d["ipmitool_" + name]
    cc, data = ipmitool_bytes(tool)
    for bits in ("64", "32"):
        r = d["poke%s_%s" % (bits, name)]
        what = "bmcpoke%s %s against ipmitool (rc %d, %r)" % (
            bits, " ".join(poke[1]), tool.rc, tool.out or tool.err)
        if data is not None:
            expect(r, echo(poke[1]) + "Response:\n" + print_buffer(bytes([0]) + data), "", 0,
                   what)
        elif cc is not None:
            expect(r, echo(poke[1]), "IPMI error: %02x\n" % cc, 0, what)
        else:
            assert "Invalid argument" in tool.err, what
            expect(r, echo(poke[1]), SEND_REFUSED, 1, what)


def check_refused(d):
    """What the driver refuses: an odd network function and a LUN above 3."""
    check_against_ipmitool(d, "oddnetfn")
    for bits in ("64", "32"):
        expect(d["poke%s_lun7" % bits], echo(command("lun7")[1]), SEND_REFUSED, 1,
               "bmcpoke%s -l 7" % bits)


def check_response_is(d, name, answer):
    """ipmitool and bmcpoke both show exactly the scripted answer."""
    cc, data = ipmitool_bytes(d["ipmitool_" + name])
    got = bytes([cc]) + (data or b"")
    assert got == answer, "ipmitool saw %s, the BMC answered %s" % (got.hex(), answer.hex())
    check_against_ipmitool(d, name)


def identity_lines(r):
    assert r.rc == 0, "identity program failed: %r" % (r,)
    return dict(line.split(": ", 1) for line in r.out.splitlines())


WORKED_EXAMPLE = {
    "hasBmc": "true", "manufacturerId": "abcd00", "productId": "3412",
    "versionInfo": "IPMIv2 - fw v7.25.01.02.03.47", "version": "7.25.01020347",
    "revision": "0725", "blade": "true", "deviceId": "20",
}
UNTOUCHED = {
    "hasBmc": "true", "manufacturerId": "", "productId": "", "versionInfo": "",
    "version": "0.0.0000", "revision": "0000", "blade": "false",
}


def check_identity(d, progs, tag, expected, requests):
    for p in progs:
        got = identity_lines(d["%s_%d" % (p, tag)])
        for k, v in expected.items():
            assert got.get(k) == v, "%s %s: got %r, expected %r (all: %r)" % (p, k, got.get(k), v,
                                                                          got)
    log = d.between_marks(tag)
    assert log == requests * len(progs), "BMC saw %r, expected %r per program" % (log, requests)


def smbios_fields(dmidecode):
    """System Information of dmidecode -t 1 as the reader names the fields."""
    names = {"Manufacturer": "manufacturer", "Product Name": "product", "Version": "version",
             "Serial Number": "serial", "Family": "family"}
    fields = {}
    for line in dmidecode.out.splitlines():
        m = re.match(r"\t([^:]+): (.*)$", line)
        if m and m.group(1) in names:
            v = m.group(2)
            fields[names[m.group(1)]] = "" if v == "Not Specified" else v
    assert len(fields) == 5, "dmidecode -t 1 gave %r" % dmidecode.out
    return fields


def check_smbios(d, expected_set):
    want = smbios_fields(d["dmidecode"])
    for k, v in expected_set.items():
        assert want[k] == v, "dmidecode shows %s %r, the VM was given %r" % (k, want[k], v)
    for bits in ("64", "32"):
        got = identity_lines(d["smbios" + bits])
        assert got.get("table") == "yes", "reader%s holds no table: %r" % (bits, got)
        for k, v in want.items():
            assert got.get(k) == v, "reader%s %s: got %r, dmidecode %r" % (bits, k, got.get(k), v)


def check_bridged(d):
    check_response_is(d, "bridged", BRIDGED[(0x72, 0x06, 0x01)])
    arrived = [line for line in d.bmclog if line.startswith("ipmb ")]
    # ipmitool, bmcpoke64 and bmcpoke32 each bridged one request to 0x72.
    assert arrived.count("ipmb ch=0 sa=72 lun=0 06 01") >= 3, arrived


def check_high_table(d):
    ep = bytes.fromhex(d["entrypoint"].out)
    address = int.from_bytes(ep[24:28], "little")
    assert address > 0xFFFFF, "table at %#x, not above 1 MiB" % address
    check_smbios(d, {"product": "QX 900 high"})
    for bits in ("64", "32"):
        assert identity_lines(d["smbios" + bits])["oemStrings"] == "1"


def check_sysfs_table(d):
    check_smbios(d, {"family": "KESTRALINE"})
    # The family is read, so the product-line rule holds: the BMC is not asked.
    check_identity(d, ["ident64"], 0x10, UNTOUCHED, [])


def check_eeprom(d):
    r = d["eeprom"]
    records = "".join("eeprom%d: %s\n" % (n, EEPROM_ANSWER[n].hex(" ")) for n in (0, 1))
    expect(r, records + "isUpToDate: false\n", "", 0, "EEPROM version query")
    assert d.between_marks(0x20) == ["2e f5 : 80 28 00 12 00", "2e f5 : 80 28 00 12 01"], \
        d.between_marks(0x20)


def check_no_driver(d):
    for bits in ("64", "32"):
        expect(d["nomod_poke" + bits], echo(["-n", "06", "-o", "01"]), OPEN_FAILED, 1,
               "bmcpoke%s without the IPMI driver" % bits)
    assert identity_lines(d["nomod_ident"])["hasBmc"] == "false"


def check_non_root(d):
    assert d["devmode"].out == "600 0\n", "/dev/ipmi0 is not root's with mode 0600: %r" % (
        d["devmode"],)
    for bits in ("64", "32"):
        expect(d["user_poke" + bits], echo(["-n", "06", "-o", "01"]), OPEN_DENIED, 1,
               "bmcpoke%s as a user who may not open /dev/ipmi0" % bits)


def check_cloexec(d):
    """The driver's device and the inventory socket were held, and the program
    started with exec got neither."""
    for bits in ("64", "32"):
        r = d["cloexec" + bits]
        # busybox ls may complain about the link of its own directory's descriptor.
        assert r.rc == 0, "vmident%s cloexec: %r" % (bits, r)
        lines = r.out.splitlines()
        held = [l.split(" -> ")[1] for l in lines if l.startswith("held: ")]
        listed = [l.split(" -> ")[1] for l in lines if not l.startswith("held: ") and " -> " in l]
        assert "/dev/ipmi0" in held and any(t.startswith("socket:") for t in held), \
            "%s bits: held %r" % (bits, held)
        assert listed, "%s bits: ls listed nothing: %r" % (bits, r.out)
        handed = [t for t in listed if t in held]
        assert not handed, "%s bits: the child holds %r" % (bits, handed)


def guid_text(wire):
    """The text of a GUID sent least significant byte first."""
    h = bytes(reversed(wire)).hex().upper()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def check_sim_guid(d):
    _, wire = ipmitool_bytes(d["ipmitool_deviceguid"])
    assert len(wire) == 16, "ipmitool raw 0x06 0x08 gave %r" % wire
    assert wire.hex() == SIM_GUID.replace("-", ""), "QEMU sent %s for %s" % (wire.hex(), SIM_GUID)
    for p in ("ident64", "ident32"):
        got = identity_lines(d[p + "_devid"])["guid"]
        assert got == guid_text(wire), "%s: guid %s, the BMC sent %s" % (p, got, wire.hex())


def check_ext_guid(d):
    tool = d["mcguid"]
    assert tool.rc == 0, "ipmitool mc guid: %r" % (tool,)
    lines = {k.strip(): v.strip() for k, v in
             (line.split(":", 1) for line in tool.out.splitlines() if ":" in line)}
    shown = lines.get("System GUID", "")
    assert lines.get("GUID Encoding") == "IPMI", "ipmitool decoded it as %r" % lines
    for p in ("ident64", "ident32"):
        got = identity_lines(d["%s_%d" % (p, 0x10)])["guid"]
        assert got == shown.upper() == guid_text(GUID), "%s: guid %s, ipmitool mc guid %s" % (
            p, got, shown)


def check_twice(d):
    """Two objects in a row: the second, built while no refresh is due, tells
    what the first found, without and with the driver."""
    for bits in ("64", "32"):
        got = identity_lines(d["nomod_twice" + bits])
        assert got == {"a.hasBmc": "false", "b.hasBmc": "false", "b.version": "0.0.0000"}, \
            "ident%s without the driver: %r" % (bits, got)
        got = identity_lines(d["twice" + bits])
        assert got == {"a.hasBmc": "true", "b.hasBmc": "true", "b.version": "3.14.00000000"}, \
            "ident%s: %r" % (bits, got)


def check_descriptors(d):
    """With 1,100 descriptors held, the channel's is above select's limit,
    the exchange works and the identity cache finds the BMC."""
    for bits in ("64", "32"):
        got = identity_lines(d["fds" + bits])
        assert got["held"] == "1100" and int(got["device fd"]) >= 1100, "ident%s: %r" % (bits, got)
        assert got["answered"] == "1 12", "ident%s: %r" % (bits, got)
        assert got["hasBmc"] == "true" and got["version"] == "3.14.00000000", \
            "ident%s: %r" % (bits, got)


def check_sim_identity(d):
    # 12 bytes accepted; the missing aux bytes read as 0, so the slot query
    # decides, and the built-in BMC does not know it: not a blade.
    expected = {"hasBmc": "true", "manufacturerId": "ab3412", "productId": "7856",
                "versionInfo": "IPMIv2 - fw v3.14.00.00.00.00", "version": "3.14.00000000",
                "revision": "0314", "blade": "false", "deviceId": "20"}
    for p in ("ident64", "ident32"):
        got = identity_lines(d[p + "_devid"])
        assert all(got.get(k) == v for k, v in expected.items()), "%s: %r" % (p, got)


KCS_CHECKS = {
    "sim": {
        "no_driver": check_no_driver,
        "non_root": check_non_root,
        "getdeviceid": lambda d: check_response_is(d, "getdeviceid", SIM_DEVICE_ID),
        "selftest": lambda d: check_against_ipmitool(d, "selftest"),
        "deviceguid": lambda d: check_against_ipmitool(d, "deviceguid"),
        "chassisstatus": lambda d: check_against_ipmitool(d, "chassisstatus"),
        "unsupported": lambda d: check_response_is(d, "unsupported", bytes([0xC1])),
        "refused": check_refused,
        "identity": check_sim_identity,
        "guid": check_sim_guid,
        "second_object": check_twice,
        "descriptors": check_descriptors,
        "cloexec": check_cloexec,
        "smbios": lambda d: check_smbios(d, {"manufacturer": "Qel Works", "product": "QX 900",
                                             "family": "Rackline"}),
    },
    "ext": {
        "getdeviceid": lambda d: check_response_is(d, "getdeviceid", device_id(0x47)),
        "selftest": lambda d: check_response_is(d, "selftest", EXT_ANSWERS[(0x06, 0x04)]),
        "deviceguid": lambda d: check_response_is(d, "deviceguid", EXT_ANSWERS[(0x06, 0x08)]),
        "chassisstatus": lambda d: check_response_is(d, "chassisstatus",
                                                     EXT_ANSWERS[(0x00, 0x01)]),
        "unsupported": lambda d: check_response_is(d, "unsupported", bytes([0xC1])),
        "refused": check_refused,
        "bridged": check_bridged,
        "silent": lambda d: check_response_is(d, "silent", bytes([0xC3])),
        "identity": lambda d: check_identity(d, ["ident64", "ident32"], 0x10, WORKED_EXAMPLE,
                                             ["06 01", "06 08"]),
        "guid": check_ext_guid,
        "eeprom": check_eeprom,
    },
    "smbios64": {"sysfs_table": check_sysfs_table},
    "smbioshigh": {"high_table": check_high_table},
    "kestraline_family": {
        "no_query": lambda d: check_identity(d, ["ident64", "ident32"], 0x10, UNTOUCHED, [])},
    "kestraline_product": {
        "no_query": lambda d: check_identity(d, ["ident64", "ident32"], 0x10, UNTOUCHED, [])},
    "kestraline_lower": {
        "queries": lambda d: check_identity(d, ["ident64", "ident32"], 0x10,
                                            dict(WORKED_EXAMPLE, blade="false",
                                                 version="7.25.01020341",
                                                 versionInfo="IPMIv2 - fw v7.25.01.02.03.41"),
                                            ["06 01", "06 08"])},
}

register(KCS_BOOTS, KCS_CHECKS)
# Boots of the firmware tables on current platforms (firmware.py), of the
# other system interfaces, the 32-bit kernel, load and BMC faults
# (interfaces.py), which use the helpers above.
for module in MODULES:
    importlib.import_module(module)


def main(argv):
    answer_list(["%s.%s" % (boot, c) for boot, checks in CHECKS.items() for c in checks], argv)
    if argv[:1] == ["boot"] and len(argv) == 4:
        return run_boot(argv[1], argv[2], argv[3])
    if argv[:1] == ["check"] and len(argv) == 3:
        boot, check = argv[1].split(".", 1)
        skipped = os.path.join(argv[2], boot, "skipped.txt")
        if os.path.exists(skipped):
            with open(skipped) as f:
                return skip(f.read())
        try:
            data = BootData(argv[2], boot)
            CHECKS[boot][check](data)
        except AssertionError as e:
            print("FAIL %s: %s" % (argv[1], e))
            notes = [line for line in data.lines if line.startswith("@@@ note")]
            if notes:
                print("the VM noted:\n" + "\n".join(notes))
            return 1
        except Exception:
            traceback.print_exc()
            return 1
        print("ok %s" % argv[1])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
