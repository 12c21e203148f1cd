#!/usr/bin/env python3
"""Times one Get Device ID as a whole process inside the test VM, against
QEMU's built-in BMC: bmcpoke (64- and 32-bit static), ipmitool raw,
FreeIPMI's ipmi-raw and the floor program, interleaved.

    bench/vm/run.py [--icount] [RUNS [STATIC64 STATIC32 ["NAME=PROGRAM [ARGS]"...]]]
The static build trees default to build/static64 and build/static32, which
scripts/test-all builds. Each extra PROGRAM runs as /qel/bin/NAME with ARGS
(say, an older bmcpoke with "-n 06 -o 01").
"""
import os
import re
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(top, "tests", "vm"))
import vmkit  # noqa: E402
from qeltest import tree_programs  # noqa: E402 (on the path vmkit puts it on)

QEMU_EXTRA = []
if len(sys.argv) > 1 and sys.argv[1] == "--icount":
    # Guest time from the instruction count (1 ns each), idle time skipped:
    # the figures then no longer depend on how busy the host is.
    QEMU_EXTRA = ["-icount", "shift=0,sleep=off"]
    del sys.argv[1]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
s64 = sys.argv[2] if len(sys.argv) > 3 else os.path.join(top, "build", "static64")
s32 = sys.argv[3] if len(sys.argv) > 3 else os.path.join(top, "build", "static32")


def program(tree, name):
    """A build tree's program, as its file `programs` names it; that file where
    the tree has none, which the check below then reports."""
    return tree_programs(tree).get(name, os.path.join(tree, "programs"))


bins = {
    "bmcpoke64": program(s64, "bmcpoke"),
    "bmcpoke32": program(s32, "bmcpoke"),
    "floor": os.path.join(s64, "bench/ipmi_floor"),
    "interleave": os.path.join(s64, "bench/interleave"),
}
# Extra programs to time beside the others, as "NAME=PATH [ARGS]" after the
# build trees.
extras = [(extra.split("=", 1)[0], extra.split("=", 1)[1].split()) for extra in sys.argv[4:]]
for name, (path, *_) in extras:
    bins[name] = path
for p in bins.values():
    if not os.path.exists(p):
        sys.exit("missing %s: run scripts/test-all (or build the static configurations)" % p)

commands = [
    "/qel/bin/bmcpoke64 -n 06 -o 01",
    "/qel/bin/bmcpoke32 -n 06 -o 01",
    "/usr/bin/ipmitool raw 0x06 0x01",
    "/usr/sbin/ipmi-raw 0 06 01",
    "/qel/bin/floor",
] + [" ".join(["/qel/bin/" + name] + args) for name, (_, *args) in extras]
script = ("ipmi_load\nrun bench interleave %d 3 %s\n" % (runs, " -- ".join(commands)) +
          "run cpu sh -c 'grep -m1 \"model name\" /proc/cpuinfo'\n")
with tempfile.TemporaryDirectory() as d:
    initramfs = os.path.join(d, "base.cpio")
    vmkit.build_initramfs(initramfs, bins)
    b = vmkit.boot(initramfs, script, ["-device", "ipmi-bmc-sim,id=bmc0",
                                       "-device", "isa-ipmi-kcs,bmc=bmc0"] + QEMU_EXTRA,
                   timeout=900)
r = b.results.get("bench")
if r is None or r.rc != 0:
    sys.exit("benchmark did not run: %r\n%s" % (r, b.console[-2000:]))
medians = {}
for line in r.out.splitlines():
    m = re.match(r"(.*?)\s+median\s+([\d.]+) ms", line)
    if m:
        medians[m.group(1)] = float(m.group(2))
floor = medians["/qel/bin/floor"]
print("| command | median (ms) | vs. floor |")
print("|---|---:|---:|")
for c in commands:
    print("| `%s` | %.1f | %.2f× |" % (c, medians[c], medians[c] / floor))
print()
print(r.out, end="")
