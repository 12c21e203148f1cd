#!/usr/bin/env python3
"""The shared libraries' ABI against the description kept in the tree
(tests/abi/<multiarch>/<library>.abi, written by scripts/abi-update).

abidiff compares the kept description with the built library. No change
passes; added functions and variables pass and are listed; any other change,
incompatible or to be judged by hand, fails, unless the SONAME's major
number changed with it (the description is then to be taken anew). The
scratch cases make such changes to a copy of the sources, build it, and
expect the verdict.

usage: abi_check.py list
       abi_check.py CASE SOURCE KEPT_DIR ABIDIFF LIBRARY...
LIBRARY: the built shared libraries (their SONAME links); the scratch cases
build their own from SOURCE. Skips when abidiff is absent."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qeltest  # noqa: E402
from qeltest import SKIP  # noqa: E402

# abidiff's status bits.
ERROR, USAGE, CHANGE, INCOMPATIBLE = 1, 2, 4, 8
case = qeltest.Cases()


def kept_soname(kept):
    with open(kept) as f:
        return re.search(r"soname='([^']+)'", f.readline()).group(1)


def built_soname(library):
    out = subprocess.run(["readelf", "-d", library], capture_output=True, text=True,
                         check=True).stdout
    return re.search(r"\(SONAME\).*\[([^]]+)\]", out).group(1)


def major(soname):
    return soname.rsplit(".so.", 1)[1]


# The C++ runtime's template instances: the kept description lists those of
# the compiler that took it, and another compiler's differ.
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runtime.suppr")


def abidiff(kept, library, *options):
    r = subprocess.run([A.abidiff, "--no-show-locs", "--suppressions", SUPPRESSIONS, *options,
                        kept, library],
                       capture_output=True, text=True)
    if r.returncode & (ERROR | USAGE):
        raise AssertionError(f"abidiff {kept} {library}: status {r.returncode}\n"
                             f"{r.stdout}{r.stderr}")
    return r.returncode, r.stdout


def verdict(kept, library):
    """(passes, what to report) for library against its kept description."""
    status, report = abidiff(kept, library)
    if status == 0:
        return True, "no change"
    old, new = kept_soname(kept), built_soname(library)
    if major(old) != major(new):
        return True, (f"{old} became {new}: a new ABI, take its description anew "
                      f"(scripts/abi-update)\n{report}")
    # Beyond additions, a change abidiff cannot call harmless fails too.
    if not status & INCOMPATIBLE and abidiff(kept, library, "--no-added-syms")[0] == 0:
        return True, f"additions only (scripts/abi-update takes them in):\n{report}"
    return False, f"an ABI change that keeps the SONAME {new}:\n{report}"


def kept_for(library):
    name = os.path.basename(built_soname(library)).split(".so.")[0]
    return os.path.join(A.kept, name + ".abi")


@case
def kept():
    """Each library of this build against its kept description."""
    failed = []
    for library in A.libraries:
        description = kept_for(library)
        if not os.path.exists(description):
            raise AssertionError(f"no kept description {description} (scripts/abi-update)")
        ok, report = verdict(description, library)
        print(f"{os.path.basename(library)}: {report}")
        if not ok:
            failed.append(os.path.basename(library))
    if failed:
        raise AssertionError(f"the ABI of {', '.join(failed)} changed")


def scratch_build(tmp, edits):
    """libqelip built from a copy of the sources with edits (file, old, new)
    applied; returns the library."""
    source = os.path.join(tmp, "src")
    os.makedirs(source)
    for part in ("CMakeLists.txt", "VERSION", "cmake", "src"):
        copy = shutil.copytree if os.path.isdir(os.path.join(A.source, part)) else shutil.copy
        copy(os.path.join(A.source, part), os.path.join(source, part))
    for name, old, new in edits:
        path = os.path.join(source, name)
        with open(path) as f:
            text = f.read()
        if old not in text:
            raise AssertionError(f"{name} holds no {old!r} to change")
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1))
    build = os.path.join(tmp, "build")
    for step in (["cmake", "-S", source, "-B", build, "-DQEL_TESTS=OFF", "-DQEL_INSTALL=OFF",
                  "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                 ["cmake", "--build", build, "--target", "qelip_shared", "-j", "2"]):
        r = subprocess.run(step, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(step)}: status {r.returncode}\n{r.stdout}{r.stderr}")
    return os.path.join(build, "src", "libqelip.so")


# A public class's layout: QelIpError gains a first member, which moves the
# others.
LAYOUT = ("src/qelIp.h", "  private:\n    std::string fi;", "  private:\n    int origin;\n    std::string fi;")
SONAME = ("src/CMakeLists.txt", "set(QEL_SOVERSION 1)", "set(QEL_SOVERSION 2)")
ADDITION = [("src/qelIp.h", "class QEL_API QelIp {",
             "QEL_API int abiProbe();\n\nclass QEL_API QelIp {"),
            ("src/qelIp.cpp", "\nnamespace qelIp {\n", "\nnamespace qelIp {\nint abiProbe() { return 1; }\n")]


def scratch(edits, want_pass, want_report):
    if shutil.which("readelf") is None:
        return SKIP
    with tempfile.TemporaryDirectory(prefix="qel-abi-") as tmp:
        library = scratch_build(tmp, edits)
        ok, report = verdict(kept_for(library), library)
    print(report)
    if ok != want_pass or want_report not in report:
        raise AssertionError(f"{'passed' if ok else 'failed'}, not "
                             f"{'passed' if want_pass else 'failed'} with {want_report!r}")


@case
def scratch_layout_change_fails():
    return scratch([LAYOUT], False, "an ABI change that keeps the SONAME libqelip.so.1")


@case
def scratch_layout_change_with_a_new_major_passes():
    return scratch([LAYOUT, SONAME], True, "libqelip.so.1 became libqelip.so.2")


@case
def scratch_addition_passes_and_is_reported():
    return scratch(ADDITION, True, "additions only")


class Args:
    pass


def parse(args):
    global A
    A = Args()
    (A.source, A.kept, A.abidiff), A.libraries = args[:3], args[3:]
    if shutil.which(A.abidiff) is None:
        print("no abidiff here (scripts/install-deps installs abigail-tools)")
        sys.exit(SKIP)


if __name__ == "__main__":
    case.main(parse)
