#!/usr/bin/env python3
"""Why the shared libraries exist: a daemon that loads two plugins (each
with RTLD_LOCAL), both asking for the BMC's identity. Linked against the
shared IPMI library they share one process-wide record, and the BMC (the
driver stand-in) sees one Get Device ID; each linked against the archive
keeps a copy of its own and asks again. Also: each shared library exports
only the libraries' names, and a plugin built from the archives none.

usage: plugins_check.py list    the cases, one a line
       plugins_check.py CASE NM FAKE_IPMI DAEMON ARCHIVE_PLUGINS SHARED_PLUGINS LIBRARY...
ARCHIVE_PLUGINS, SHARED_PLUGINS: two plugin files each, comma-separated (the
second may be empty: a tree without the shared libraries); LIBRARY: the
shared libraries. A case that cannot run here skips."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import consumer_check  # noqa: E402
from consumer_check import COMPILER, OURS, STANDARD  # noqa: E402
import qeltest  # noqa: E402
from qeltest import SKIP  # noqa: E402

# What a refresh asks: Get Device ID (the identity cache's worked example),
# then Get Device GUID; offered once per plugin.
ANSWERS = ["00 20 81 07 25 02 bf ab cd 00 34 12 01 02 03 47".replace(" ", ""),
           "00" + "00112233445566778899aabbccddeeff"]
case = qeltest.Cases()


def get_device_ids(plugins):
    """The daemon run with plugins under the stand-in: its output and the
    Get Device ID requests the stand-in logged."""
    with tempfile.TemporaryDirectory(prefix="qel-plugins-") as tmp:
        script, log = os.path.join(tmp, "script"), os.path.join(tmp, "log")
        with open(script, "w") as f:
            f.write("".join(f"request\nresponse {a}\n" for a in ANSWERS) * len(plugins))
        env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_")}
        env.update(LD_PRELOAD=A.fake_ipmi, FAKE_IPMI_SCRIPT=script, FAKE_IPMI_LOG=log,
                   ASAN_OPTIONS="verify_asan_link_order=0")
        r = subprocess.run([A.daemon, *plugins], env=env, capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0 or r.stderr:
            raise AssertionError(f"the daemon: status {r.returncode}\n{r.stdout}{r.stderr}")
        with open(log) as f:
            asked = [line for line in f if "netfn=06 cmd=01 " in line]
    print(r.stdout, end="")
    for line in r.stdout.splitlines():
        if ": answered " not in line:
            raise AssertionError(f"a plugin found no BMC: {line}")
    return asked


@case
def shared_one_record():
    if not A.shared_plugins:
        print("no shared libraries in this tree (QEL_SHARED=OFF)")
        return SKIP
    asked = get_device_ids(A.shared_plugins)
    if len(asked) != 1:
        raise AssertionError(f"{len(asked)} Get Device ID requests, not one:\n{''.join(asked)}")
    print("two plugins on the shared library: one Get Device ID")


@case
def archives_one_record_each():
    asked = get_device_ids(A.archive_plugins)
    if len(asked) != 2:
        raise AssertionError(f"{len(asked)} Get Device ID requests, not two:\n{''.join(asked)}")
    print("two plugins, each with the archive: two Get Device ID requests")


def dynamic_symbols(path):
    """(kind, name) of what path defines in its dynamic symbol table."""
    out = subprocess.run([A.nm, "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    # AddressSanitizer's indicator of a global counts as that global.
    return [(line.split()[1], line.split()[2].removeprefix("__odr_asan."))
            for line in out.splitlines() if len(line.split()) == 3]


@case
def exports():
    """Each shared library exports the libraries' namespaces and value types
    (and the standard library's template instances, weak or unique); a
    plugin built from the archives exports none of their symbols."""
    for library in A.libraries:
        defined = dynamic_symbols(library)
        stray = [f"{k} {n}" for k, n in defined
                 if not OURS.match(n) and not COMPILER.match(n)
                 and not (k in "WVu" and STANDARD.match(n))]
        if stray:
            raise AssertionError(f"{library} exports more than its API:\n" + "\n".join(stray))
        if not any(OURS.match(n) for _, n in defined):
            raise AssertionError(f"{library} exports nothing of its API")
        print(f"{os.path.basename(library)}: {len(defined)} exported symbols, all its API")
    leaked = [n for _, n in dynamic_symbols(A.archive_plugins[0]) if OURS.match(n)]
    if leaked:
        raise AssertionError(f"the plugin built from the archive exports {len(leaked)} of its "
                             "symbols:\n" + "\n".join(leaked))
    print("the plugin built from the archive exports none of its symbols")


def parse(args):
    global A
    A = consumer_check.Args()
    (A.nm, A.fake_ipmi, A.daemon, archive, shared), A.libraries = args[:5], args[5:]
    A.archive_plugins = archive.split(",")
    A.shared_plugins = list(filter(None, shared.split(",")))


if __name__ == "__main__":
    case.main(parse)
