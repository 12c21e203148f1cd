#!/usr/bin/env python3
"""The real ifshow with the inventory stand-in preloaded: stdout, stderr and
exit status compared exactly. Runs without privileges in any network
namespace; a case that needs lo with 127.0.0.1/8 skips where it is missing
(status 77). CTest registers each case as a test of its own.

usage: ifshow_cli.py list                              the cases, one a line
       ifshow_cli.py CASE IFSHOW LIBFAKE_IP IFREQ_SIZE  run one"""
import fcntl
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

IFSHOW = FAKE = None
IFREQ_SIZE = 0
HOST = socket.gethostname()
SKIP = 77


# Far beyond what any listing here needs: a walk that went on probing indexes
# past the last interface would take a quarter of a minute and more.
TIME_LIMIT = 10


def run(script, *args, stdout=subprocess.PIPE):
    """ifshow under the stand-in driven by `script` (its control script)."""
    with tempfile.NamedTemporaryFile("w", prefix="ifshow-cli-", suffix=".script") as f:
        f.write(script)
        f.flush()
        e = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_")}
        e.update(LD_PRELOAD=FAKE, FAKE_IP_SCRIPT=f.name, ASAN_OPTIONS="verify_asan_link_order=0")
        try:
            r = subprocess.run([IFSHOW, *args], env=e, stdout=stdout, stderr=subprocess.PIPE,
                               text=True, timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"ifshow ran longer than {TIME_LIMIT} s with {script!r}")
    return r.stdout, r.stderr, r.returncode


def loopback_missing():
    """Why lo with 127.0.0.1/8 is missing here (an `unshare -rn` namespace has lo
    down and without an address), or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        request = struct.pack("16s16x", b"lo")
        address = socket.inet_ntoa(fcntl.ioctl(s, 0x8915, request)[20:24])  # SIOCGIFADDR
        mask = socket.inet_ntoa(fcntl.ioctl(s, 0x891B, request)[20:24])  # SIOCGIFNETMASK
    except OSError as e:
        return f"needs lo with 127.0.0.1/8 in this network namespace: {e.strerror}"
    finally:
        s.close()
    if (address, mask) != ("127.0.0.1", "255.0.0.0"):
        return f"needs lo with 127.0.0.1/8 in this network namespace, lo has {address}/{mask}"
    return None


needs_loopback = unittest.skipIf(loopback_missing(), loopback_missing() or "")


def lo_block():
    index = int(open("/sys/class/net/lo/ifindex").read())
    up = int(open("/sys/class/net/lo/flags").read(), 16) & 1 == 1
    return (f"\nIndex: {index}\n{'=' * 32}\nName:           lo\nIPv4Address:    127.0.0.1\n"
            f"MacAddress:     00:00:00:00:00:00\nIPv4SubnetMask: 255.0.0.0\n"
            f"IsLoopback:     true\nIsUp:           {'true' if up else 'false'}\nIPv6Addresses:  \n")


class IfshowCli(unittest.TestCase):
    def test_inventory_errors_exit_1_after_the_host_name(self):
        cases = [
            ("fail socket EACCES\n", "Error: Could not create socket: Permission denied\n"),
            ("fail SIOCGIFCONF EINVAL\n", "Error: SIOCGIFCONF failed: Invalid argument\n"),
            (f"fail realloc ENOMEM 1 {11 * IFREQ_SIZE}\n",
             "Error: realloc failed. \n"),
            ("fail getifaddrs ENOMEM\n",
             "Error: call of getifaddrs failed: Cannot allocate memory\n"),
        ]
        for script, err in cases:
            with self.subTest(script=script):
                self.assertEqual(run(script), (HOST + "\n", err, 1))

    def test_host_name_failure_exits_255_on_stdout(self):
        self.assertEqual(run("fail gethostname ENAMETOOLONG\n"),
                         ("Could not get hostname.\n", "", 255))

    def test_lost_output_is_a_failure(self):
        with open("/dev/full", "w") as full:
            self.assertEqual(run("listing lo*1\n", stdout=full),
                             (None, "Could not write standard output.\n", 1))

    def test_empty_listing(self):
        self.assertEqual(run("listing\n"),
                         (f"{HOST}\ninterface-number: 0\n", "", 0))

    @needs_loopback
    def test_repeated_records_list_one_block_and_arguments_are_ignored(self):
        want = (f"{HOST}\ninterface-number: 1\n{lo_block()}", "", 0)
        self.assertEqual(run("listing lo*3,zz/10.0.0.1\n"), want)
        self.assertEqual(run("listing lo*3\n", "-h", "eth0"), want)

    @needs_loopback
    def test_more_records_than_the_cap(self):
        self.assertEqual(run("listing zz*700,lo/127.0.0.1\n"),
                         (f"{HOST}\ninterface-number: 1\n{lo_block()}", "", 0))

    def test_indexes_far_apart_cost_no_walk_between_them(self):
        # Interfaces that the kernel does not know: every request but the index fails.
        block = ("\nIndex: {}\n" + "=" * 32 + "\nName:           {}\nIPv4Address:    {}\n"
                 "MacAddress:     00:00:00:00:00:00\nIPv4SubnetMask: 0.0.0.0\n"
                 "IsLoopback:     false\nIsUp:           false\nIPv6Addresses:  \n")
        listing = "far/10.0.0.2#2000000000,near/10.0.0.1#3,top/10.0.0.3#2147483647"
        self.assertEqual(run("listing " + listing + "\n"),
                         (f"{HOST}\ninterface-number: 3\n" + block.format(3, "near", "10.0.0.1")
                          + block.format(2000000000, "far", "10.0.0.2")
                          + block.format(2147483647, "top", "10.0.0.3"), "", 0))

    @needs_loopback
    def test_unreadable_flags_read_as_false(self):
        out, err, status = run("listing lo*1\n")
        self.assertEqual((err, status), ("", 0))
        refresh_fails = run("listing lo*1\nfail SIOCGIFFLAGS ENODEV always lo\n")
        self.assertEqual(refresh_fails[0],
                         out.replace("IsLoopback:     true", "IsLoopback:     false")
                            .replace("IsUp:           true", "IsUp:           false"))


def main(argv):
    global IFSHOW, FAKE, IFREQ_SIZE
    cases = sorted(n[len("test_"):] for n in dir(IfshowCli) if n.startswith("test_"))
    if argv[:1] == ["list"]:
        print("\n".join(cases))
        return 0
    if len(argv) != 4 or argv[0] not in cases:
        sys.stderr.write(__doc__ + "\n")
        return 2
    IFSHOW, FAKE, IFREQ_SIZE = argv[1], argv[2], int(argv[3])
    suite = unittest.TestSuite([IfshowCli("test_" + argv[0])])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIP if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
