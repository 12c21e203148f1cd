"""More VM boots for scenarios.py: the BT and SSIF system interfaces, a
32-bit kernel, many requests at once, and a BMC that fails.

scenarios.py merges BOOTS and CHECKS into its own tables; the helpers and
expected values are the ones the KCS boots use.
"""

import glob
import os
import re

import scenarios as sc
import vmkit

# --- other system interfaces
SIM = ["-device", "ipmi-bmc-sim,id=bmc0,fwrev1=0x03,fwrev2=0x14,mfg_id=0x1234ab,"
       "product_id=0x5678"]
BT = "isa-ipmi-bt"
# The kernel finds this one from QEMU's ACPI tables, on q35's SMBus.
SSIF = "smbus-ipmi,address=0x10"
SSIF_MODULES = {"i2c-smbus": "drivers/i2c/i2c-smbus", "i2c-i801": "drivers/i2c/busses/i2c-i801",
                "ipmi_ssif": "drivers/char/ipmi/ipmi_ssif"}
SSIF_LOAD = "ipmi_load i2c-smbus i2c-i801 ipmi_msghandler ipmi_devintf ipmi_ssif\n"
# What the kernel log says when the driver took each interface.
FOUND = {BT: "Trying ACPI-specified bt state machine at i/o address 0xe4",
         SSIF: "Trying ACPI-specified SSIF interface at i2c address 0x10"}


def host_modules(names):
    """An overlay with modules of the host's kernel beside the base's."""
    ver = vmkit.kernel_version()
    c = vmkit.Cpio()
    for name, path in names.items():
        c.host_file("qel/mod/%s.ko" % name, "/lib/modules/%s/kernel/%s.ko" % (ver, path))
    return c.finish()


def ssif_vm():
    return dict(overlay=host_modules(SSIF_MODULES))


def found(interface):
    def check(d):
        log = d["dmesg"].out
        assert FOUND[interface] in log, "the kernel log does not show %r:\n%s" % (
            FOUND[interface], "\n".join(line for line in log.splitlines() if "ipmi" in line))
    return check


EXT_BMC = dict(device_id=sc.device_id(0x47), answers=sc.EXT_ANSWERS,
               ipmb_answers=sc.BRIDGED)
SIM_CASES = ("getdeviceid", "selftest", "deviceguid", "chassisstatus", "unsupported", "refused")
EXT_CASES = SIM_CASES + ("bridged",)


def cases(boot, names):
    return {n: sc.CHECKS[boot][n] for n in names}


BOOTS = {
    "bt_sim": dict(qemu=SIM + ["-device", BT + ",bmc=bmc0"],
                   script="ipmi_load\nrun dmesg dmesg\n" + sc.sh_commands(sc.COMMANDS)),
    "bt_ext": dict(bmc=EXT_BMC, interface=BT,
                   script="ipmi_load\nrun dmesg dmesg\n" +
                   sc.sh_commands(sc.COMMANDS + [sc.BRIDGE])),
    "ssif_sim": dict(qemu=["-machine", "q35"] + SIM + ["-device", SSIF + ",bmc=bmc0"], vm=ssif_vm,
                     script=SSIF_LOAD + "run dmesg dmesg\n" + sc.sh_commands(sc.COMMANDS)),
    "ssif_ext": dict(bmc=EXT_BMC, interface=SSIF, qemu=["-machine", "q35"], vm=ssif_vm,
                     script=SSIF_LOAD + "run dmesg dmesg\n" +
                     sc.sh_commands(sc.COMMANDS + [sc.BRIDGE])),
}
CHECKS = {
    "bt_sim": dict(cases("sim", SIM_CASES), found=found(BT)),
    "bt_ext": dict(cases("ext", EXT_CASES), found=found(BT)),
    "ssif_sim": dict(cases("sim", SIM_CASES), found=found(SSIF)),
    "ssif_ext": dict(cases("ext", EXT_CASES), found=found(SSIF)),
}


# --- the 32-bit kernel, from Debian's i386 packages that
# scripts/fetch-i386-guest unpacks
I386_ROOT = "/var/cache/qel-vm/i386"
I386_SMBIOS = dict(manufacturer="Qel Works", product="QX 900 i386", family="Rackline")


def i386_kernel():
    found = sorted(glob.glob(os.path.join(I386_ROOT, "boot/vmlinuz-*-686")))
    return found[-1] if found else None


def i386_missing():
    if i386_kernel() is None or not os.path.exists(os.path.join(I386_ROOT, "bin/busybox")):
        return "needs Debian's i386 kernel and busybox in %s: run scripts/fetch-i386-guest" % (
            I386_ROOT)
    return None


def i386_vm():
    """The i386 busybox, kernel modules and dmidecode (with the host's i386
    C library) laid over the 64-bit base, whose 64-bit programs stay unused."""
    kernel = i386_kernel()
    ver = os.path.basename(kernel)[len("vmlinuz-"):]
    c = vmkit.Cpio()
    c.host_file("bin/busybox", os.path.join(I386_ROOT, "bin/busybox"))
    for m in vmkit.IPMI_MODULES:
        c.host_file("qel/mod/%s.ko" % m, os.path.join(
            I386_ROOT, "lib/modules", ver, "kernel/drivers/char/ipmi/%s.ko" % m))
    dmidecode = os.path.join(I386_ROOT, "usr/sbin/dmidecode")
    c.host_file("usr/sbin/dmidecode", dmidecode)
    for lib in vmkit.shared_libraries(dmidecode):
        real = os.path.realpath(lib)
        c.host_file(lib, real)
    return dict(qemu_binary="qemu-system-i386", kernel=kernel, overlay=c.finish())


MARK32 = sc.MARK.replace("bmcpoke64", "bmcpoke32")


def i386_script():
    lines = ["run uname uname -m", "ipmi_load"]
    for name, poke, _ in sc.COMMANDS + [sc.BRIDGE]:
        lines.append("run poke32_%s bmcpoke32 %s" % (name, " ".join(poke)))
    lines += [MARK32 % 0x10, "run ident32_16 ident32 devid", MARK32 % 0x11,
              MARK32 % 0x20, "run eeprom ident32 eeprom", MARK32 % 0x21,
              "run smbios32 ident32 smbios", "run dmidecode dmidecode -t 1"]
    return "\n".join(lines) + "\n"


I386_ANSWERS = {
    "getdeviceid": sc.device_id(0x47), "selftest": sc.EXT_ANSWERS[(0x06, 0x04)],
    "deviceguid": sc.EXT_ANSWERS[(0x06, 0x08)], "chassisstatus": sc.EXT_ANSWERS[(0x00, 0x01)],
    "unsupported": bytes([0xC1]), "bridged": sc.BRIDGED[(0x72, 0x06, 0x01)],
}


def expect_answer(r, poke, answer, what):
    """bmcpoke showed answer (completion code first) as it shows it."""
    if answer[0]:
        sc.expect(r, sc.echo(poke), "IPMI error: %02x\n" % answer[0], 0, what)
    else:
        sc.expect(r, sc.echo(poke) + "Response:\n" + sc.print_buffer(answer), "", 0, what)


def check_i386_commands(d):
    got = d["uname"].out.strip()
    assert re.fullmatch(r"i[3-6]86", got), "the kernel runs as %r, not i386" % got
    for name, poke, _ in sc.COMMANDS + [sc.BRIDGE]:
        r = d["poke32_" + name]
        what = "bmcpoke32 %s on the 32-bit kernel" % " ".join(poke)
        if name in I386_ANSWERS:
            expect_answer(r, poke, I386_ANSWERS[name], what)
        else:  # an odd netfn or LUN 7: the driver refuses the request
            sc.expect(r, sc.echo(poke), sc.SEND_REFUSED, 1, what)


def check_i386_smbios(d):
    shown = sc.smbios_fields(d["dmidecode"])
    for k, v in I386_SMBIOS.items():
        assert shown[k] == v, "dmidecode shows %s %r, the VM was given %r" % (k, shown[k], v)
    got = sc.identity_lines(d["smbios32"])
    assert got.get("table") == "yes", "reader32 holds no table: %r" % got
    for k, v in shown.items():
        assert got.get(k) == v, "reader32 %s: got %r, dmidecode %r" % (k, got.get(k), v)


BOOTS["i386"] = dict(bmc=dict(EXT_BMC, answers={**sc.EXT_ANSWERS, (0x2E, 0xF5): sc.eeprom_answer}),
                     qemu=sc.smbios(32, **I386_SMBIOS), missing=i386_missing, vm=i386_vm,
                     script=i386_script())
CHECKS["i386"] = {
    "commands": check_i386_commands,
    "identity": lambda d: sc.check_identity(d, ["ident32"], 0x10, sc.WORKED_EXAMPLE, ["06 01"]),
    "eeprom": sc.check_eeprom,
    "smbios": check_i386_smbios,
}
