"""What the Python tests (and the benchmarks) share: the status that skips a
test, running a command, a package's control field, a build tree's programs,
and the command line of a script of cases (registered by CMake's
qel_add_script_cases): `script list` names its cases, one a line, and
`script CASE ARGS...` runs one, whose AssertionError is its failure and whose
return value (SKIP: skipped) its status."""
import os
import shlex
import subprocess
import sys

SKIP = 77  # CTest's SKIP_RETURN_CODE for every test of the tree


def skip(reason):
    """Says why the test does not run here; returns the status that says so."""
    print("SKIP: " + reason)
    return SKIP


def run(*cmd, timeout=300, **kw):
    """cmd run with its output captured as text."""
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def output(*cmd, timeout=None, **kw):
    """What cmd printed, stderr included; a failure is an AssertionError that
    carries the command and that output."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{shlex.join(cmd)}: status {r.returncode}\n{r.stdout}")
    return r.stdout


def verdict(check):
    """The status of a test whose failures are check()'s AssertionErrors: 1
    with the reason said, or check()'s own status (SKIP), or 0 with "ok"."""
    try:
        status = check()
    except AssertionError as e:
        print("FAIL: %s" % e)
        return 1
    if status is not None:
        return status
    print("ok")
    return 0


def field(deb, name):
    """A control field of the package deb; empty when it has none."""
    return run("dpkg-deb", "-f", deb, name, check=True).stdout.rstrip("\n")


def tree_programs(tree):
    """The programs of a build tree, {name: path}, as the tree's file
    `programs` names them (NAME=PATH lines); none where it has no such file."""
    path = os.path.join(tree, "programs")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f)


def answer_list(names, argv=None):
    """Answers `script list` with names and exits; any other command line
    returns. argv: the arguments after the script's name."""
    if (sys.argv[1:] if argv is None else argv) == ["list"]:
        print("\n".join(names))
        sys.exit(0)


class Cases(dict):
    """A script's cases by name; `@cases` registers a function as one."""

    def __call__(self, f):
        self[f.__name__] = f
        return f

    def main(self, parse):
        """Runs the case the command line names; parse(ARGS) first reads the
        arguments after its name."""
        answer_list(self)
        parse(sys.argv[2:])
        try:
            sys.exit(self[sys.argv[1]]() or 0)
        except AssertionError as e:
            print(f"FAILED: {e}")
            sys.exit(1)
