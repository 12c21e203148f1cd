#!/usr/bin/env python3
"""The libraries as another program gets them: installed (`--component dev`)
and found with find_package or pkg-config (linked shared, and with the
archives when asked), vendored with add_subdirectory or
FetchContent, or compiled by a plain compiler command. Each way builds the
example, whose output and status must be those of the example built in this
tree; that one also prints what the driver stand-in answers. Also: the
archives define no external symbol outside the libraries' namespaces and
value types, a 32-bit consumer without the libraries' definitions is
refused, and a 32-bit tree installs into the i386 multiarch folder. A case
that cannot run here skips.

usage: consumer_check.py list    the cases, one a line
       consumer_check.py CASE SOURCE BUILD EXAMPLE CXX FLAGS ABI NM FAKE_IPMI SOVERSION ARCHIVE...
SOURCE, BUILD: this tree and its build tree; EXAMPLE: the example built in
it; FLAGS: "flags:" and what a consumer of these archives compiles and
links with (-m32, the sanitizers), blank-separated; ABI: "abi:" and the
definitions the targets carry (on 32-bit); FAKE_IPMI: the driver stand-in
to preload; SOVERSION: "soversion:" and the shared libraries' major
number, empty in a tree without them; ARCHIVE: the three archives."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qeltest  # noqa: E402
from qeltest import SKIP, output  # noqa: E402

case = qeltest.Cases()


def example_run(program, env=None):
    r = subprocess.run([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=60, env=env)
    return r.stdout, r.returncode


def same_as_in_tree(program, how, env=None):
    got, want = example_run(program, env), example_run(A.example)
    if got != want:
        raise AssertionError(f"the example built {how} gave {got!r}, the tree's {want!r}")
    print(f"built {how}: the same output as the tree's ({len(got[0].splitlines())} lines, "
          f"status {got[1]})")


def stage(tmp):
    """The components lib (the shared libraries) and dev installed under tmp
    as DESTDIR; returns its prefix."""
    prefix = "/usr/local"
    for component in ("lib", "dev"):
        output("cmake", "--install", A.build, "--component", component, "--prefix", prefix,
               env=dict(os.environ, DESTDIR=tmp))
    return tmp + prefix


def staged_libdir(prefix):
    return next(top for top, _, files in os.walk(prefix) if "libqelipmi.a" in files)


def assert_links(program, libdir, env=None):
    """program loads the three shared libraries from libdir when they were
    installed (libdir given), or none of them (libdir None)."""
    loaded = output("ldd", program, env=env)
    ours = sorted(l.split()[0] + " " + os.path.dirname(l.split()[2])
                  for l in loaded.splitlines() if l.split()[:1] and l.split()[0].startswith("libqel"))
    want = [] if libdir is None else [f"lib{n}.so.{A.soversion} {libdir}"
                                      for n in ("qelip", "qelipmi", "qelsmbios")]
    if ours != want:
        raise AssertionError(f"{program} loads {ours}, not {want}:\n{loaded}")
    print(f"ldd: {', '.join(ours) if ours else 'none of the shared libraries'}")


def pkg_config_env(tmp, prefix):
    libdirs = [os.path.join(top, d) for top, dirs, _ in os.walk(prefix) for d in dirs
               if d == "pkgconfig"]
    return dict(os.environ, PKG_CONFIG_SYSROOT_DIR=tmp, PKG_CONFIG_LIBDIR=":".join(libdirs))


def cmake_flags():
    flags = " ".join(A.flags)
    # C too: the vendored tree's project enables it.
    return [f"-DCMAKE_CXX_COMPILER={A.cxx}", f"-DCMAKE_CXX_FLAGS={flags}",
            f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"]


@case
def example_bmc():
    """The example's BMC part with the driver stand-in preloaded, answering
    Get Device ID with the identity cache's worked example."""
    answer = "00 20 81 07 25 02 bf ab cd 00 34 12 01 02 03 47".replace(" ", "")
    with tempfile.NamedTemporaryFile("w", prefix="qel-example-", suffix=".script") as script:
        script.write(f"request\nresponse {answer}\n")
        script.flush()
        env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_")}
        env.update(LD_PRELOAD=A.fake_ipmi, FAKE_IPMI_SCRIPT=script.name,
                   ASAN_OPTIONS="verify_asan_link_order=0")
        r = subprocess.run([A.example], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60)
    bmc = r.stdout.split("[system]")[0]
    want = ("[bmc]\nanswered: yes\ndevice id: 20\nmanufacturer id: abcd00\nproduct id: 3412\n"
            "version: 7.25.01020347\nversion info: IPMIv2 - fw v7.25.01.02.03.47\n"
            "revision: 0725\nblade: yes\nguid: 00000000-0000-0000-0000-000000000000\n")
    if (bmc, r.stderr, r.returncode) != (want, "", 0):
        raise AssertionError(f"got {bmc!r}, {r.stderr!r}, status {r.returncode}; want {want!r}")
    print("the BMC's identity as the stand-in answered it")


def find_package_build(static):
    """The example built with find_package, linked shared, or with the
    archives when static (QEL_USE_STATIC_LIBS, as the README says)."""
    if not static and not A.soversion:
        print("no shared libraries in this tree (QEL_SHARED=OFF)")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="qel-consumer-") as tmp:
        prefix = stage(tmp)
        build = os.path.join(tmp, "build")
        output("cmake", "-S", os.path.join(A.source, "examples"), "-B", build,
               f"-DCMAKE_PREFIX_PATH={prefix}", *cmake_flags(),
               *(["-DQEL_USE_STATIC_LIBS=ON"] if static else []))
        output("cmake", "--build", build)
        program = os.path.join(build, "qel-host-info")
        assert_links(program, None if static else staged_libdir(prefix))
        same_as_in_tree(program, "with find_package" + (" and the archives" if static else ""))


@case
def find_package():
    return find_package_build(static=False)


@case
def find_package_static():
    return find_package_build(static=True)


@case
def components():
    """find_package(Qel) with components: each known one alone and two
    together set Qel_<component>_FOUND and give the targets; an unknown one
    fails with a message that names it and the known ones; so does a version
    above the package's."""
    project = ("cmake_minimum_required(VERSION 3.18)\nproject(c CXX)\n"
               "find_package(Qel {request} CONFIG REQUIRED)\n"
               "foreach(c ipmi smbios ip)\n"
               "  if(NOT TARGET qel::${{c}})\n    message(FATAL_ERROR \"no qel::${{c}}\")\n"
               "  endif()\n  message(STATUS \"Qel_${{c}}_FOUND=${{Qel_${{c}}_FOUND}}\")\n"
               "endforeach()\n")
    cases = [
        ("", True, "Qel_ipmi_FOUND=TRUE"),
        ("COMPONENTS ipmi", True, "Qel_ipmi_FOUND=TRUE"),
        ("COMPONENTS smbios", True, "Qel_smbios_FOUND=TRUE"),
        ("COMPONENTS ip", True, "Qel_ip_FOUND=TRUE"),
        ("COMPONENTS ip smbios", True, "Qel_smbios_FOUND=TRUE"),
        ("COMPONENTS ipmi OPTIONAL_COMPONENTS nonsense", True, "Qel_ip_FOUND=TRUE"),
        ("COMPONENTS ip nonsense", False,
         "Qel has no component nonsense; its components are ipmi, smbios and ip"),
        ("99", False, "The following configuration files were considered but not accepted"),
    ]
    with tempfile.TemporaryDirectory(prefix="qel-components-") as tmp:
        prefix = stage(tmp)
        for request, found, want in cases:
            src = os.path.join(tmp, "src")
            os.makedirs(src, exist_ok=True)
            with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
                f.write(project.format(request=request))
            build = os.path.join(tmp, "build")
            shutil.rmtree(build, ignore_errors=True)
            r = subprocess.run(["cmake", "-S", src, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                                *cmake_flags()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
            out = " ".join(r.stdout.split())
            if (r.returncode == 0) != found or want not in out:
                raise AssertionError(f"find_package(Qel {request}): status {r.returncode}, "
                                     f"not {want!r} in:\n{r.stdout}")
            print(f"find_package(Qel {request}): {'found' if found else 'refused'}, {want}")


def pkg_config_build(static):
    """The build lines the example's own comment gives: shared, or with
    pkg-config --static and the archives."""
    if shutil.which("pkg-config") is None:
        print("no pkg-config here (scripts/install-deps installs it)")
        return SKIP
    if not static and not A.soversion:
        print("no shared libraries in this tree (QEL_SHARED=OFF)")
        return SKIP
    source = os.path.join(A.source, "examples", "qel-host-info.cpp")
    with open(source) as f:
        line = next(l for l in f if "pkg-config" in l and l.lstrip("/ ").startswith("g++")
                    and ("--static" in l) == static)
    command = line.lstrip("/ ").strip()
    command = command.replace("g++", shlex.join([A.cxx, *A.flags]), 1)
    command = command.replace("qel-host-info.cpp", shlex.quote(source), 1)
    with tempfile.TemporaryDirectory(prefix="qel-consumer-") as tmp:
        prefix = stage(tmp)
        env = pkg_config_env(tmp, prefix)
        output("sh", "-c", command, cwd=tmp, env=env)
        program = os.path.join(tmp, "qel-host-info")
        # The libraries are installed where the loader does not look.
        libdir = None if static else staged_libdir(prefix)
        loader = dict(os.environ, LD_LIBRARY_PATH=libdir) if libdir else None
        assert_links(program, libdir, loader)
        same_as_in_tree(program, "with pkg-config" + (" --static" if static else ""), loader)


@case
def pkg_config():
    return pkg_config_build(static=False)


@case
def pkg_config_static():
    return pkg_config_build(static=True)


def vendored(how, *options):
    """A project that vendors the tree builds the example and nothing of the
    tree's tests, programs or install rules."""
    with tempfile.TemporaryDirectory(prefix="qel-consumer-") as tmp:
        build = os.path.join(tmp, "build")
        output("cmake", "-S", os.path.join(A.source, "tests", "consumer", "vendor"), "-B", build,
               f"-DQEL_TREE={A.source}", *options, *cmake_flags())
        output("cmake", "--build", build, "-j", "2")
        tests = output("ctest", "-N", cwd=build)
        if "Total Tests: 0" not in tests:
            raise AssertionError(f"the vendoring project runs tests of the tree:\n{tests}")
        built = {f for _, _, files in os.walk(build) for f in files
                 if f in ("bmcpoke", "ifshow") or f.endswith("_test")}
        if built:
            raise AssertionError(f"the vendoring project built {sorted(built)}")
        staged = os.path.join(tmp, "stage")
        output("cmake", "--install", build, env=dict(os.environ, DESTDIR=staged))
        if os.path.exists(staged):
            raise AssertionError(f"the tree's install rules ran: {list(os.walk(staged))}")
        same_as_in_tree(os.path.join(build, "example", "qel-host-info"), how)


@case
def add_subdirectory():
    vendored("vendored with add_subdirectory")


@case
def fetchcontent():
    vendored("vendored with FetchContent", "-DQEL_FETCH=ON")


@case
def plain_compile():
    """Every library source compiles without the tree's definitions, and a
    message names its source; every public header compiles alone as C++11."""
    sources = sorted(os.path.join(A.source, "src", f)
                     for f in os.listdir(os.path.join(A.source, "src"))
                     if re.fullmatch(r"qel\w*\.cpp", f))
    with tempfile.TemporaryDirectory(prefix="qel-plain-") as tmp:
        objects = []
        for s in sources:
            o = os.path.join(tmp, os.path.basename(s) + ".o")
            output(A.cxx, *A.flags, *A.abi, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-c", s,
                   "-o", o)
            objects.append(o)
        headers = os.path.join(A.build, "include")
        for h in sorted(os.listdir(os.path.join(headers, "qel"))):
            output(A.cxx, *A.flags, *A.abi, "-std=c++11", "-Wall", "-Wextra", "-Werror",
                   "-fsyntax-only", "-x", "c++", "-I", headers, "-",
                   input=f"#include <qel/{h}>\n")
        print(f"compiled alone: {len(sources)} sources, the headers as C++11")
        probe = os.path.join(tmp, "probe")
        output(A.cxx, *A.flags, *A.abi, "-x", "c++", "-", "-x", "none", *objects,
               "-I", os.path.join(A.source, "src"), "-pthread", "-o", probe,
               input='#include <iostream>\n#include "qelIpmi.h"\n'
               "int main() { try { qelIpmi::QelIpmi ch(0, 0, qelIpmi::QelIpmi::ipmiSystemInterface); }"
               " catch (const std::exception& e) { std::cout << e.what(); } }\n")
        message = output(probe)
        if not message:
            print("a driver device opened here: no message to look at")
        elif "(qelIpmi.cpp," not in message:
            raise AssertionError(f"the message does not name its source: {message!r}")
        else:
            print(f"message: {message.strip()}")


STRICT = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wold-style-cast",
          "-Werror"]
STANDARDS = ("c++11", "c++14", "c++17", "c++20")
# The value types printed as the programs write them, with the version header.
PRINTING = r"""#include <qel/qelIp.h>
#include <qel/qelIpmi.h>
#include <qel/qelVersion.h>
#include <iostream>
#include <sstream>
static_assert(QEL_VERSION == QEL_VERSION_MAJOR * 10000 + QEL_VERSION_MINOR * 100 +
              QEL_VERSION_PATCH, "the number");
int main() {
    const unsigned char b[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    std::ostringstream os;
    os << Guid(b) << ' ' << IPv4Address(std::string("10.1.2.3")) << ' ' << MacAddress(mac) << ' '
       << IPv6Address(std::string("2001:db8:0:0:1:0:0:1")) << ' ' << QEL_VERSION_STRING;
    std::cout << os.str() << std::endl;
}
"""


def compilers():
    """The compiler of this tree, g++ and the release's clang++ (as
    scripts/toolchain.sh names it, or clang++), once each."""
    found = [A.cxx]
    release_clang = subprocess.run(
        ["bash", os.path.join(A.source, "scripts", "toolchain.sh"), "clang++"],
        capture_output=True, text=True).stdout.strip()
    for c in ("g++", release_clang, "clang++"):
        path = shutil.which(c) if c else None
        if path and os.path.realpath(path) not in map(os.path.realpath, found):
            if c != "clang++" or not any("clang" in f for f in found):
                found.append(path)
    return found


def installed_versions(tmp):
    """The version the installed .pc files give, and the numbers of the
    CMake package's version file."""
    prefix = stage(tmp)
    found = {}
    for top, _, files in os.walk(prefix):
        for f in files:
            if f.endswith(".pc") or f == "QelConfigVersion.cmake":
                with open(os.path.join(top, f)) as h:
                    found[f] = h.read()
    pcs = {re.search(r"^Version: (.*)$", t, re.M).group(1) for f, t in found.items()
           if f.endswith(".pc")}
    if len(pcs) != 1:
        raise AssertionError(f"the .pc files give the versions {pcs}")
    package = re.search(r'set\(PACKAGE_VERSION "([0-9.]+)"\)', found["QelConfigVersion.cmake"])
    numbers = (package.group(1) + ".0.0").split(".")[:3]
    return pcs.pop(), numbers


@case
def strict_headers():
    """Every public header, included from -I (not as a system header) and on
    its own, compiles under a consumer's strict warnings with g++ and clang
    as C++11, 14, 17 and 20; so do the value types' printing and the version
    header, whose text is the package's version."""
    headers = os.path.join(A.build, "include")
    names = sorted(os.listdir(os.path.join(headers, "qel")))
    jobs = [(cxx, std, h) for cxx in compilers() for std in STANDARDS for h in names]

    def compile_alone(job):
        cxx, std, h = job
        output(cxx, *A.flags, *A.abi, f"-std={std}", *STRICT, "-fsyntax-only", "-x", "c++",
               "-I", headers, "-", input=f"#include <qel/{h}>\n")

    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(compile_alone, jobs))
    with tempfile.TemporaryDirectory(prefix="qel-strict-") as tmp:
        version, numbers = installed_versions(tmp)
        want = ("00112233-4455-6677-8899-AABBCCDDEEFF 10.1.2.3 00:1A:2B:3C:4D:5E "
                f"2001:db8::1:0:0:1 {version}\n")
        with open(os.path.join(headers, "qel", "qelVersion.h")) as f:
            header = f.read()
        for part, n in zip(("MAJOR", "MINOR", "PATCH"), numbers):
            if f"#define QEL_VERSION_{part} {n}\n" not in header:
                raise AssertionError(f"QEL_VERSION_{part} is not {n}, the CMake package's")
        for cxx in compilers():
            for std in STANDARDS:
                out = os.path.join(tmp, "printing")
                output(cxx, *A.flags, *A.abi, f"-std={std}", *STRICT, "-x", "c++", "-", "-I",
                       headers, "-o", out, input=PRINTING)
                got = output(out)
                if got != want:
                    raise AssertionError(f"{cxx} -std={std} printed {got!r}, not {want!r}")
            output(cxx, *A.flags, *A.abi, "-std=c++11", *STRICT, "-fsyntax-only", "-I", headers,
                   os.path.join(A.source, "examples", "qel-host-info.cpp"))
    print(f"{len(names)} headers alone with {', '.join(map(os.path.basename, compilers()))} as "
          f"{', '.join(STANDARDS)}; printing gives {want.strip()!r}; the example as C++11")


@case
def abi_guard():
    """A 32-bit consumer compiled without -D_TIME_BITS=64
    -D_FILE_OFFSET_BITS=64 is refused, with them it agrees on time_t."""
    program = ('#include <qel/qelIpmi.h>\n#include <cstdio>\n'
               'int main() { std::printf("%zu", sizeof(time_t)); }\n')
    include = ["-I", os.path.join(A.build, "include")]
    with tempfile.TemporaryDirectory(prefix="qel-abi-") as tmp:
        out = os.path.join(tmp, "abi")
        trivial = subprocess.run([A.cxx, "-m32", "-x", "c++", "-", "-o", out],
                                 input="int main() {}\n", capture_output=True, text=True)
        if trivial.returncode != 0:
            print("no 32-bit C++ compiler here (g++-multilib)")
            return SKIP
        refused = subprocess.run([A.cxx, "-m32", "-std=c++17", "-x", "c++", "-", *include,
                                  "-fsyntax-only"], input=program, capture_output=True, text=True)
        wanted = "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
        if refused.returncode == 0 or wanted not in refused.stderr:
            raise AssertionError(f"not refused with the definitions named: {refused.stderr}")
        print("refused without the definitions: " +
              next(l for l in refused.stderr.splitlines() if wanted in l).strip())
        output(A.cxx, "-m32", "-std=c++17", "-D_TIME_BITS=64", "-D_FILE_OFFSET_BITS=64", "-x",
               "c++", "-", *include, "-o", out, input=program)
        size = output(out)
        glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
        want = "8" if tuple(map(int, glibc.split(".")[:2])) >= (2, 34) else "4"
        if size != want:
            raise AssertionError(f"sizeof(time_t) is {size} with the definitions, not {want}")
        print(f"with them: sizeof(time_t) = {size} (glibc {glibc})")


@case
def multiarch():
    """A 32-bit tree configured for /usr installs into the i386 multiarch
    folder, though its compiler was probed without -m32."""
    if not os.path.exists("/etc/debian_version"):
        print("not a Debian system: no multiarch folders")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="qel-multiarch-") as tmp:
        r = subprocess.run(["cmake", "-S", A.source, "-B", tmp, "-DQEL_M32=ON", "-DQEL_TESTS=OFF",
                            "-DCMAKE_INSTALL_PREFIX=/usr", f"-DCMAKE_CXX_COMPILER={A.cxx}"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 and "g++-multilib" in r.stdout:
            print("no 32-bit C and C++ libraries here (g++-multilib)")
            return SKIP
        if r.returncode != 0:
            raise AssertionError(f"configure: status {r.returncode}\n{r.stdout}")
        with open(os.path.join(tmp, "CMakeCache.txt")) as f:
            libdir = next(l.split("=", 1)[1].strip() for l in f
                          if l.startswith("CMAKE_INSTALL_LIBDIR:"))
    if libdir != "lib/i386-linux-gnu":
        raise AssertionError(f"the 32-bit libraries would go to {libdir}")
    print(f"32-bit libraries in {libdir}")


# Compiler-made names: the personality routine's and typeinfo references, the
# 32-bit PIC thunks, clang's terminate helper.
COMPILER = re.compile(r"DW\.ref\.|__x86\.get_pc_thunk\.|__clang_call_terminate$")
# Ours: namespace members, the value types, their vtables, typeinfo, guards
# and function-local statics.
OURS = re.compile(r"_Z(?:T[VIST]|GV|TT|Z)?N?[KVr]*"
                  r"(?:7qelIpmi|9qelSmbios|5qelIp|11qelInternal"
                  r"|4Guid|11IPv4Address|11IPv6Address|10MacAddress)")
# The standard library's templates, instantiated where they are used.
STANDARD = re.compile(r"_Z(?:T[VIST]|GV|TT|Z)?N?K?(?:St|9__gnu_cxx)|_ZSt")


@case
def symbols():
    """Every external symbol the archives define is in qelIpmi, qelSmbios or
    qelIp or one of Guid, IPv4Address, IPv6Address, MacAddress; the standard
    library's template instances may only be weak."""
    listing = output(A.nm, "-g", "--defined-only", *A.archives)
    stray, count = [], 0
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) != 3:
            continue  # member names and blank lines
        _, kind, name = fields
        count += 1
        # AddressSanitizer's indicator of a global counts as that global.
        name = name.removeprefix("__odr_asan.")
        if COMPILER.match(name) or OURS.match(name):
            continue
        if kind in "WVu" and STANDARD.match(name):
            continue
        stray.append(f"{kind} {name} ({output('c++filt', name).strip()})")
    if stray:
        raise AssertionError("symbols outside the libraries' names:\n" + "\n".join(stray))
    print(f"{count} external symbols, all in the libraries' names")


class Args:
    pass


def parse(args):
    global A
    A = Args()
    (A.source, A.build, A.example, A.cxx, flags, abi, A.nm, A.fake_ipmi, soversion), \
        A.archives = args[:9], args[9:]
    A.soversion = soversion[len("soversion:"):]
    A.flags = flags[len("flags:"):].split()
    A.abi = abi[len("abi:"):].split()


if __name__ == "__main__":
    case.main(parse)
