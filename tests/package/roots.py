"""Clean Debian roots for the package tests: made once by scripts/debian-root
(cached outside the tree) and never written to. Each test gets an overlay of
one: its changes land in an upper folder of the test's own, which also shows
what an install left behind."""
import os
import shutil
import subprocess
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(TOP, "scripts")

# Where dpkg and apt keep their own records and logs; everything else an
# install leaves behind after a purge is the package's fault.
# The loader's cache is ldconfig's, rewritten whenever a library package
# comes or goes.
BOOKKEEPING = ("var/lib/dpkg/", "var/lib/apt/", "var/cache/", "var/log/", "tmp/", "run/",
               "etc/ld.so.cache/")



def deb_files(deb):
    """{path: md5} of the regular files a package holds."""
    md5 = subprocess.run(["dpkg-deb", "-I", deb, "md5sums"], capture_output=True, text=True,
                         check=True).stdout
    return {"/" + line.split(None, 1)[1]: line.split()[0] for line in md5.splitlines()}

def clean_root(name, suite, arch, packages=()):
    """The cached root, with packages installed in it when it was made."""
    r = subprocess.run(["bash", os.path.join(SCRIPTS, "debian-root"), name, suite, arch]
                       + list(packages), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("debian-root %s: %s" % (name, r.stderr))
    return r.stdout.strip().splitlines()[-1]


class Overlay:
    """A writable view of a cached root; `files` are copied to /tmp/qel in it."""

    def __init__(self, root, files=()):
        self.root = root
        self.dir = tempfile.mkdtemp(prefix="qel-root-")
        self.upper = os.path.join(self.dir, "upper")
        for sub in ("upper/tmp/qel", "work", "merged"):
            os.makedirs(os.path.join(self.dir, sub))
        os.chmod(os.path.join(self.upper, "tmp"), 0o1777)
        for f in files:
            shutil.copy(f, os.path.join(self.upper, "tmp/qel"))

    def run(self, *cmd, timeout=300):
        """Runs cmd in the root as root, in a mount namespace of its own."""
        script = ('mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4" && '
                  'shift 4 && exec bash "$0" "$merged" -- "$@"')
        merged = os.path.join(self.dir, "merged")
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c",
             script.replace("$merged", merged), os.path.join(SCRIPTS, "in-root"),
             self.root, self.upper, os.path.join(self.dir, "work"), merged] + list(cmd),
            capture_output=True, text=True, timeout=timeout)

    def leftovers(self):
        """Files the root gained or lost, outside dpkg's and apt's records."""
        found = []
        for top, dirs, files in os.walk(self.upper):
            rel_top = os.path.relpath(top, self.upper)
            for name in dirs + files:
                rel = os.path.normpath(os.path.join(rel_top, name))
                if (rel + "/").startswith(BOOKKEEPING) or rel in ("tmp", "run"):
                    continue
                path = os.path.join(top, name)
                # A directory whose time stamp changed is copied up; one
                # that the clean root lacks is new.
                if os.path.isdir(path) and not os.path.islink(path) and \
                        os.path.isdir(os.path.join(self.root, rel)):
                    continue
                found.append(rel)
        return sorted(found)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
