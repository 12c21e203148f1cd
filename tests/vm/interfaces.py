"""More VM boots for scenarios.py: the BT and SSIF system interfaces, a
32-bit kernel, many requests at once, and a BMC that fails.

Its BOOTS and CHECKS join the tables of scenarios.py; the helpers and
expected values are the ones the KCS boots use.
"""

import glob
import os
import re

import scenarios as sc
import vmkit

# --- other system interfaces
SIM = sc.SIM_BMC[:2]  # the built-in BMC, without its KCS interface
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
    c = vmkit.Cpio()
    vmkit.add_modules(c, names, vmkit.kernel_version())
    return c.finish()


def ssif_vm():
    return dict(overlay=host_modules(SSIF_MODULES))


# QEMU's SSIF device does not hold off a read that comes before the BMC's
# answer (its SMBus layer drops the "not ready"): the kernel then reads what
# the device's buffer still holds from the last answer. The built-in BMC
# answers at once; the extern one, over a socket, loses that race now and
# then on a loaded host, and the kernel logs the mismatch. Not this
# system's doing.
SSIF_MIXUP = "BMC returned incorrect response"


def ssif_mixup(b):
    """A mismatch while the scenario ran; those while the driver loaded
    (right after the first read of the log) harm no result."""
    before, after = (b.results.get(n) for n in ("dmesg", "dmesg_end"))
    if before and after and after.out.count(SSIF_MIXUP) > before.out.count(SSIF_MIXUP):
        return "the kernel log says %r (a platform race under host load)" % SSIF_MIXUP
    return None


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
                     sc.sh_commands(sc.COMMANDS + [sc.BRIDGE]) + "run dmesg_end dmesg\n"
                     "dmesg | grep '%s' | sed 's/^/@@@ note /'\n" % SSIF_MIXUP,
                     platform_race=ssif_mixup),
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
    vmkit.add_modules(c, vmkit.IPMI_PATHS, ver, I386_ROOT)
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
    "identity": lambda d: sc.check_identity(d, ["ident32"], 0x10, sc.WORKED_EXAMPLE,
                                          ["06 01", "06 08"]),
    "eeprom": sc.check_eeprom,
    "smbios": check_i386_smbios,
}


# --- many requests at once
ECHO = (0x30, 0x55)  # an OEM command our BMC answers with the request data
LOAD = 64


def echoed(req):
    return bytes([0x00]) + req.data


def load_data(i):
    return "%02x%02x" % (i, i ^ 0xA5)


def load_script():
    """Starts every process before the first can finish, half of them
    32-bit, then reports what each one printed."""
    started = ("i=0\nwhile [ $i -lt %d ]; do\n"
               "    d=$(printf %%02x%%02x $i $((i ^ 0xa5)))\n"
               "    p=bmcpoke64; [ $((i %% 2)) = 1 ] && p=bmcpoke32\n"
               "    ($p -n 30 -o 55 -d $d >/tmp/load$i.out 2>/tmp/load$i.err\n"
               "     echo $? >/tmp/load$i.rc) &\n"
               "    i=$((i + 1))\ndone\nwait\n" % LOAD)
    report = ("i=0\nwhile [ $i -lt %d ]; do\n"
              "    run load_$i sh -c \"cat /tmp/load$i.out; cat /tmp/load$i.err >&2;"
              " exit \\$(cat /tmp/load$i.rc)\"\n"
              "    i=$((i + 1))\ndone\n" % LOAD)
    return ("ipmi_load\n" + sc.MARK % 0x30 + "\n" + started + sc.MARK % 0x31 + "\n" + report +
            sc.MARK % 0x40 + "\nrun threads64 ident64 threads\nrun threads32 ident32 threads\n" +
            sc.MARK % 0x41 + "\n")


def check_load_answers(d):
    for i in range(LOAD):
        poke = ["-n", "30", "-o", "55", "-d", load_data(i)]
        expect_answer(d["load_%d" % i], poke, bytes([0x00]) + bytes.fromhex(load_data(i)),
                      "process %d of %d at once" % (i, LOAD))


def check_load_log(d):
    log = d.between_marks(0x30)
    want = ["30 55 : " + bytes.fromhex(load_data(i)).hex(" ") for i in range(LOAD)]
    assert sorted(log) == sorted(want), "the BMC saw %d requests, not the %d sent: %r" % (
        len(log), LOAD, sorted(set(log) ^ set(want)))


def check_threads(d):
    for bits in ("64", "32"):
        got = sc.identity_lines(d["threads" + bits])
        # Every thread holds the answer: the one that started the refresh
        # stored it, the others found none due and took it from the record.
        assert got == {"objects": "8", "filled": "8"}, "ident%s threads: %r" % (bits, got)
    # One refresh (and its GUID request) per period and process, whichever
    # thread starts it.
    log = d.between_marks(0x40)
    assert log == ["06 01", "06 08"] * 2, "the BMC saw %r from two processes of 8 threads" % log


BOOTS["load"] = dict(bmc=dict(answers={ECHO: echoed}), script=load_script())
CHECKS["load"] = {"answers": check_load_answers, "bmclog": check_load_log,
                  "threads": check_threads}


# --- a BMC that fails. Its answers to requests whose data begin with de
# come after QEMU's 4 s and bmcpoke's 5 s; d2 ones after 2 s, in time.
LATE = 6.0
IN_TIME = 2.0
DROP = (0x30, 0x57)  # the BMC hangs up on this one
FIXED_CC = (0x32, 0x7D)  # the data byte becomes the answer to everything after
SILENT_SA = 0x76  # takes bridged requests and never answers them
ECHO_SA = 0x74
FAULT_CC = 0xD4


def fault_delay(req):
    return {0xDE: LATE, 0xD2: IN_TIME}.get(req.data[0] if req.data else None, 0)


def timed(name, command):
    """Guest uptime around a run, for the time it took in guest time."""
    return "run %s_t0 cat /proc/uptime\nrun %s %s\nrun %s_t1 cat /proc/uptime\n" % (
        name, name, command, name)


CC_CASES = [c[:2] for c in sc.COMMANDS if c[0] in ("getdeviceid", "selftest", "chassisstatus")
            ] + [("echo", ["-n", "30", "-o", "55", "-d", "01"])]
RETRY = "/sys/module/ipmi_msghandler/parameters/default_retry_ms"
FAULTS_SCRIPT = (
    "ipmi_load\n"
    # The driver would resend a bridged request after 1 s and answer it
    # C3 itself after 5 tries; here it waits longer than bmcpoke does.
    "echo 10000 >%s || echo '@@@ note cannot set %s'\n" % (RETRY, RETRY) +
    timed("silent", "bmcpoke64 -s %02x -n 06 -o 01" % SILENT_SA) +
    # QEMU answers C3 for the BMC after 4 s; the late answer comes when
    # nobody waits, and the next request must get its own.
    "run late_si bmcpoke64 -n 30 -o 55 -d de01\nsleep 3\n"
    "run after_late_si bmcpoke64 -n 30 -o 55 -d 0102\n" +
    # Bridged: bmcpoke gives up after 5 s; the late answer arrives while
    # the next request waits for its own.
    timed("late_ipmb", "bmcpoke64 -s %02x -n 30 -o 55 -d de02" % ECHO_SA) +
    "run after_late_ipmb bmcpoke64 -s %02x -n 30 -o 55 -d d203\n" % ECHO_SA +
    "echo 1000 >%s\n" % RETRY +
    "run drop bmcpoke64 -n 30 -o 57\nsleep 2\nrun after_drop bmcpoke64 -n 06 -o 01\n" +
    "bmcpoke64 -n 32 -o 7d -d %02x >/dev/null 2>&1\n" % FAULT_CC +
    "".join("run cc%s_%s bmcpoke%s %s\n" % (bits, name, bits, " ".join(poke))
            for name, poke in CC_CASES for bits in ("64", "32")))


def guest_seconds(d, name):
    t0, t1 = (float(d["%s_%s" % (name, t)].out.split()[0]) for t in ("t0", "t1"))
    return t1 - t0


def check_no_answer(d, name, poke):
    sc.expect(d[name], sc.echo(poke), "no data received.\n", 1, "bmcpoke64 %s" % " ".join(poke))
    took = guest_seconds(d, name)
    assert 4.0 <= took <= 6.0, "bmcpoke64 %s gave up after %.2f s, not 5" % (" ".join(poke), took)


def check_silent(d):
    check_no_answer(d, "silent", ["-s", "%02x" % SILENT_SA, "-n", "06", "-o", "01"])
    assert "ipmb ch=0 sa=%02x lun=0 06 01" % SILENT_SA in d.bmclog, d.bmclog


def check_late(d):
    poke = ["-n", "30", "-o", "55", "-d", "de01"]
    expect_answer(d["late_si"], poke, bytes([0xC3]), "bmcpoke64 %s, answered after 6 s" %
                  " ".join(poke))
    expect_answer(d["after_late_si"], ["-n", "30", "-o", "55", "-d", "0102"],
                  bytes([0x00, 0x01, 0x02]), "the request after the late answer")
    check_no_answer(d, "late_ipmb", ["-s", "%02x" % ECHO_SA, "-n", "30", "-o", "55", "-d", "de02"])
    expect_answer(d["after_late_ipmb"], ["-s", "%02x" % ECHO_SA, "-n", "30", "-o", "55", "-d",
                                         "d203"],
                  bytes([0x00, 0xD2, 0x03]), "the bridged request the late answer overtook")


def check_drop(d):
    poke = ["-n", "30", "-o", "57"]
    # QEMU answers D2 (BMC initialising) for a BMC that went away.
    expect_answer(d["drop"], poke, bytes([0xD2]), "bmcpoke64 %s, the BMC hanging up" %
                  " ".join(poke))
    expect_answer(d["after_drop"], ["-n", "06", "-o", "01"], sc.device_id(0x47),
                  "the request after QEMU reconnected")
    assert d.connections == 2, "QEMU connected %s times, expected 2" % d.connections


def check_fixed_cc(d):
    for name, poke in CC_CASES:
        for bits in ("64", "32"):
            expect_answer(d["cc%s_%s" % (bits, name)], poke, bytes([FAULT_CC]),
                          "bmcpoke%s %s, the BMC failing every command" % (bits, " ".join(poke)))


BOOTS["faults"] = dict(
    bmc=dict(answers={ECHO: echoed}, ipmb_answers={(ECHO_SA,) + ECHO: echoed,
                                                   (SILENT_SA, 0x06, 0x01): None},
             delay=fault_delay, drop=[DROP], fixed_cc_command=FIXED_CC, irq=True),
    script=FAULTS_SCRIPT)
CHECKS["faults"] = {"silent": check_silent, "late": check_late, "drop": check_drop,
                    "fixed_cc": check_fixed_cc}

sc.register(BOOTS, CHECKS)
