"""VM scenarios of the firmware tables on current server platforms: UEFI,
a locked-down kernel, a firmware with only the SMBIOS 3.0 entry point, both
together, and the legacy boot with sysfs not mounted. Each boot is held
against dmidecode on the same boot, and its BMC log shows whether the
product-line rule held: no Get Device ID for a KESTRALINE host, exactly one
for another family. Its BOOTS and CHECKS join the tables of scenarios.py."""

import scenarios as sc

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# The vars store is written while OVMF boots: snapshot=on gives each boot its
# own temporary copy and leaves the installed file untouched.
UEFI = ["-machine", "q35",
        "-drive", "if=pflash,format=raw,readonly=on,file=" + OVMF_CODE,
        "-drive", "if=pflash,format=raw,snapshot=on,file=" + OVMF_VARS]

EFI = "run efi ls /sys/firmware/efi\n"
ENTRY_POINT = "run entrypoint od -A n -t x1 /sys/firmware/dmi/tables/smbios_entry_point\n"

# name: (QEMU options, vmkit.boot options, SMBIOS entry point type, commands
# that show the platform is what the scenario says)
PLATFORMS = {
    "uefi": (UEFI, {}, 32, EFI),
    "lockdown": ([], {"cmdline": "lockdown=integrity"}, 32,
                 "run devmem dd if=/dev/mem of=/dev/null bs=16 count=1\n"),
    "sm3": ([], {}, 64, ENTRY_POINT),
    "uefi_sm3": (UEFI, {}, 64, EFI + ENTRY_POINT),
    "nosysfs": ([], {"sysfs": False}, 32, "run sysfs ls /sys/firmware\n"),
}
FAMILIES = {"kestraline": "KESTRALINE", "rackline": "Rackline"}
SET = {"manufacturer": "Qel Works", "product": "QX 900"}


def check_premise(d, platform):
    if platform in ("uefi", "uefi_sm3"):
        assert d["efi"].rc == 0, "not booted through UEFI: %r" % (d["efi"],)
    if platform in ("sm3", "uefi_sm3"):
        ep = bytes.fromhex(d["entrypoint"].out)
        assert ep[:5] == b"_SM3_" and len(ep) == 24, "entry point %r is not a 3.0 one" % ep
    if platform == "lockdown":
        r = d["devmem"]
        assert r.rc != 0 and "Operation not permitted" in r.err, \
            "/dev/mem readable under lockdown: %r" % (r,)
    if platform == "nosysfs":
        assert d["sysfs"].rc != 0, "sysfs is mounted: %r" % (d["sysfs"],)


def check_product_line(d, family):
    if family == "KESTRALINE":
        sc.check_identity(d, ["ident64", "ident32"], 0x10, sc.UNTOUCHED, [])
    else:
        # aux[3] "A": not a blade, and no slot-number query.
        sc.check_identity(d, ["ident64", "ident32"], 0x10,
                          dict(sc.WORKED_EXAMPLE, blade="false", version="7.25.01020341",
                               versionInfo="IPMIv2 - fw v7.25.01.02.03.41"), ["06 01", "06 08"])


BOOTS = {}
CHECKS = {}
for platform, (qemu, vm, entry, premise) in PLATFORMS.items():
    for tag, family in FAMILIES.items():
        name = "fw_%s_%s" % (platform, tag)
        BOOTS[name] = dict(
            needs=[(OVMF_CODE, "ovmf"), (OVMF_VARS, "ovmf")] if qemu is UEFI else [],
            bmc=dict(device_id=sc.device_id(0x41)),
            qemu=qemu + sc.smbios(entry, family=family, **SET),
            vm=vm,
            script="ipmi_load\n" + premise +
                   "run smbios64 ident64 smbios\nrun smbios32 ident32 smbios\n"
                   "run dmidecode dmidecode -t 1\n" + sc.identity(0x10, "ident64", "ident32"))
        CHECKS[name] = {
            "premise": lambda d, p=platform: check_premise(d, p),
            "dmidecode": lambda d, f=family: sc.check_smbios(d, dict(SET, family=f)),
            "product_line": lambda d, f=family: check_product_line(d, f),
        }

sc.register(BOOTS, CHECKS)
