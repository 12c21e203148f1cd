#!/usr/bin/env python3
"""Times bmcpoke's start-up on this host (no BMC here) against static C floors
that make the same system calls and print the same bytes.

    bench/host/run.py [--rounds R] [--runs N] [--callgrind] [--short] [NAME=PROGRAM...]

PROGRAMs are bmcpoke binaries; by default build/static64 and build/static32,
which scripts/test-all builds. A NAME ending in 32 is a 32-bit program and is
held against the 32-bit floor. Every program first has to give the same
stdout, stderr and exit status as the first one for `-h`, the no-BMC path and
refused options; then each round runs every command in a new order (fixed
seed) through hyperfine, so drift in the machine hits all of them alike, and
the medians are taken over all rounds. --callgrind adds each command's
instruction count, which repeats exactly from run to run. --short makes the
same checks and then times only two rounds of two runs, so that a test run
can see that the script still works; its figures mean nothing.

The floor's error names the line of bmcpoke's throw, which the script takes
from the sources with the build's own throw-site list (tests/support/throw_sites.py),
so the check stays true as the code moves.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOBMC = ["-n", "06", "-o", "01"]
# Output cases that must not change: help, no BMC, an unknown option (getopt's
# message, then the device is tried) and refused values.
CASES = [["-h"], NOBMC, ["-z"], ["-n", "zz"], ["-l", "300"], ["-n", "06", "-o", "01", "-d", "01 02"]]

ap = argparse.ArgumentParser()
ap.add_argument("--rounds", type=int, default=100)
ap.add_argument("--runs", type=int, default=10, help="runs of each command per round")
ap.add_argument("--callgrind", action="store_true")
ap.add_argument("--short", action="store_true", help="the checks and two rounds of two runs")
ap.add_argument("programs", nargs="*", metavar="NAME=PROGRAM")
args = ap.parse_args()
if args.short:
    args.rounds, args.runs = 2, 2

sys.path.insert(0, os.path.join(top, "tests/support"))
import throw_sites  # noqa: E402
from qeltest import tree_programs  # noqa: E402


def open_failed_site():
    """"qelIpmi.cpp,<line>" of the throw that passes the open's errno on."""
    with open(os.path.join(top, "src/qelIpmi.cpp"), encoding="utf-8") as f:
        lines = [line for line, literals, code in throw_sites.sites(f.read())
                 if "Open failed: " in literals and "strerror(errno)" in code]
    if len(lines) != 1:
        sys.exit("src/qelIpmi.cpp has %d sites throwing \"Open failed: \" with the open's errno"
                 % len(lines))
    return "qelIpmi.cpp,%d" % lines[0]


def tree_bmcpoke(tree):
    """The bmcpoke of a build tree, as its file `programs` names it."""
    folder = os.path.join(top, "build", tree)
    programs = tree_programs(folder)
    if "bmcpoke" not in programs:
        sys.exit("missing %s/programs: run scripts/test-all (or build the static configurations)"
                 % folder)
    return programs["bmcpoke"]


programs = {}
for program in args.programs or [
        "bmcpoke64=" + tree_bmcpoke("static64"), "bmcpoke32=" + tree_bmcpoke("static32")]:
    name, path = program.split("=", 1)
    if not os.path.exists(path):
        sys.exit("missing %s: run scripts/test-all (or build the static configurations)" % path)
    programs[name] = os.path.abspath(path)


def run_as_bmcpoke(path, argv):
    # argv[0] is the same for every program: getopt's messages print it.
    p = subprocess.run(["bmcpoke"] + argv, executable=path, capture_output=True)
    return p.returncode, p.stdout, p.stderr


first = next(iter(programs))
for argv in CASES:
    want = run_as_bmcpoke(programs[first], argv)
    for name, path in programs.items():
        if run_as_bmcpoke(path, argv) != want:
            sys.exit("%s and %s differ for bmcpoke %s" % (first, name, " ".join(argv)))
print("output identical for %d cases: %s" % (len(CASES), ", ".join(programs)))

with tempfile.TemporaryDirectory() as d:
    # The floors proper are plain static programs; the same as static PIEs
    # show what loading a PIE costs by itself.
    commands = {}
    for bits in ("64", "32"):
        for link in ("static", "static-pie"):
            name = "floor" + bits + ("" if link == "static" else " (static-pie)")
            path = os.path.join(d, name.split()[0] + link)
            subprocess.run(["cc", "-m" + bits, "-O2", "-Wall", "-Wextra", "-Werror", "-" + link,
                            '-DOPEN_FAILED_SITE="%s"' % open_failed_site(),
                            "-o", path, os.path.join(top, "bench/host/nobmc_floor.c")],
                           check=True)
            # The floors print the no-BMC bytes whatever they are given.
            if run_as_bmcpoke(path, NOBMC) != run_as_bmcpoke(programs[first], NOBMC):
                sys.exit("the floor's output differs from bmcpoke's no-BMC path")
            commands[name] = [path]
    for name, path in programs.items():
        commands[name + " " + " ".join(NOBMC)] = [path] + NOBMC
        commands[name + " -h"] = [path, "-h"]
    times = {label: [] for label in commands}
    rng = random.Random(1)
    labels = list(commands)
    for r in range(args.rounds):
        rng.shuffle(labels)
        out = os.path.join(d, "round.json")
        cmd = ["hyperfine", "-N", "-i", "--style", "none", "--warmup", "0" if args.short else "2",
               "--runs", str(args.runs), "--export-json", out]
        cmd += [" ".join(commands[label]) for label in labels]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            for label, result in zip(labels, json.load(f)["results"]):
                times[label] += result["times"]

    counts = {}
    if args.callgrind:
        for label, argv in commands.items():
            p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
                               + argv, capture_output=True, text=True)
            counts[label] = int(p.stderr.split("Collected : ")[1].split()[0])

median = {label: statistics.median(t) * 1e3 for label, t in times.items()}
print("%d rounds of %d runs each (hyperfine -N), medians in ms" % (args.rounds, args.runs))
print()
print("| command | median (ms) | vs. floor |" + (" instructions |" if counts else ""))
print("|---|---:|---:|" + ("---:|" if counts else ""))
for label in commands:
    floor = "floor32" if label.split()[0].endswith("32") else "floor64"
    print("| `%s` | %.3f | %.2f |" % (label, median[label], median[label] / median[floor])
          + (" %d |" % counts[label] if counts else ""))
