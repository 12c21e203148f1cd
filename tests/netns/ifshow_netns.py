#!/usr/bin/env python3
"""One scenario of ifshow and QelIp on the real kernel, in a network namespace
of its own, checked field by field against iproute2 (ip -j addr / ip -j link).

usage: ifshow_netns.py SCENARIO IFSHOW IPDUMP
       ifshow_netns.py list    (the scenario names, one a line)
Skips without root or without `ip netns`."""
import ipaddress
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ifshow_block  # noqa: E402
from qeltest import answer_list, skip  # noqa: E402


def sh(*args, check=True, input=None):
    return subprocess.run(args, check=check, capture_output=True, text=True, input=input)


class Namespace:
    def __init__(self, tag):
        self.name = f"qelip-{tag}-{os.getpid()}"

    def __enter__(self):
        sh("ip", "netns", "add", self.name)
        self.ip("link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        sh("ip", "netns", "del", self.name, check=False)

    def ip(self, *args):
        return sh("ip", "-n", self.name, *args).stdout

    def batch(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".ip") as f:
            f.write("\n".join(lines) + "\n")
            f.flush()
            sh("ip", "-n", self.name, "-batch", f.name)

    def run(self, *cmd):
        return sh("ip", "netns", "exec", self.name, *cmd, check=False)


def mask_text(prefix):
    return str(ipaddress.IPv4Network(f"0.0.0.0/{prefix}").netmask)


def v6_type(text):
    """The classification rule, written from its description."""
    a = ipaddress.IPv6Address(text).packed
    if a[:15] == bytes(15) and a[15] == 1:
        return 1
    if a[0] == 0xFF:
        return 2
    if a[0] == 0xFE and a[1] & 0xC0 == 0x80:
        return 5
    if a[0] == 0xFE and a[1] & 0xC0 == 0xC0:
        return 8
    if a[:10] == bytes(10) and a[10] == 0xFF and a[11] == 0xFF:
        return 10
    if a[:12] == bytes(12) and int.from_bytes(a[12:], "big") > 1:
        return 11
    return 6


def expected(ns):
    """What the snapshot should hold, from iproute2: the interfaces with an
    IPv4 address whose label the kernel resolves, keyed by index."""
    links = {l["ifindex"]: l for l in json.loads(ns.ip("-j", "link", "show"))}
    out = {}
    records = 0  # listing records of the interfaces before this one, in index order
    for dev in sorted(json.loads(ns.ip("-j", "addr", "show")), key=lambda d: d["ifindex"]):
        inet = [a for a in dev.get("addr_info", []) if a["family"] == "inet"]
        position, records = records, records + len(inet)
        # A label that does not begin with the device name is unknown to the
        # per-name requests; such a record is skipped.
        inet = [a for a in inet if a.get("label", dev["ifname"]).startswith(dev["ifname"])]
        if not inet:
            continue
        first = inet[0]
        flags = links[dev["ifindex"]]["flags"]
        out[dev["ifindex"]] = {
            "i": position,
            "name": dev["ifname"],
            "ipv4": first["local"],
            "mask": mask_text(first["prefixlen"]),
            "broadcast": first.get("broadcast", "0.0.0.0"),
            "mac": links[dev["ifindex"]].get("address", "00:00:00:00:00:00").upper(),
            "mtu": links[dev["ifindex"]]["mtu"],
            "loopback": "LOOPBACK" in flags,
            "up": "UP" in flags,
            "ipv6": sorted((str(ipaddress.IPv6Address(a["local"])), a["prefixlen"], v6_type(a["local"]))
                           for a in dev["addr_info"] if a["family"] == "inet6"),
        }
    return out


def dump(ns, ipdump):
    r = ns.run(ipdump)
    assert r.returncode == 0, f"ipdump failed: {r.stderr}"
    count, entries = None, {}
    for line in r.stdout.splitlines():
        f = line.split()
        if f[0] == "count":
            count = int(f[1])
        elif f[0] == "entry":
            entries[int(f[1])] = {
                "i": int(f[2]), "name": f[3], "ipv4": f[4], "mask": f[5], "broadcast": f[6],
                "mac": f[7], "mtu": int(f[8]), "loopback": f[9] == "1", "up": f[10] == "1",
                "supports_v6": f[11] == "1", "ipv6": []}
        elif f[0] == "ipv6":
            entries[int(f[1])]["ipv6"].append((str(ipaddress.IPv6Address(f[2])), int(f[3]), int(f[4])))
    for e in entries.values():
        e["ipv6"].sort()
    return count, entries


def parse_ifshow(text):
    lines = text.split("\n")
    assert lines[-1] == "", "every line ends with a newline"
    lines = lines[:-1]
    host, count_line, rest = lines[0], lines[1], lines[2:]
    assert count_line.startswith("interface-number: "), count_line
    size = len(ifshow_block.LINES)
    assert len(rest) % size == 0, "blocks of %d lines" % size
    labels = ifshow_block.labels()
    blocks = []
    for k in range(0, len(rest), size):
        b = rest[k:k + size]
        fields = {}
        for n, (line, label) in enumerate(zip(b, labels)):
            assert line.startswith(label), (line, label)
            if ifshow_block.field_of(n):
                fields[ifshow_block.field_of(n)] = line[len(label):]
            else:
                assert line == label, (line, label)
        fields["index"] = int(fields["index"])
        for flag in ("loopback", "up"):
            fields[flag] = {"true": True, "false": False}[fields[flag]]
        blocks.append(fields)
    return host, int(count_line[18:]), blocks


def check(ns, ifshow, ipdump, extra=None):
    want = expected(ns)
    count, got = dump(ns, ipdump)
    problems = []
    if count != len(want) or sorted(got) != sorted(want):
        problems.append(f"indexes: QelIp {sorted(got)} (count {count}), iproute2 {sorted(want)}")
    for index in sorted(set(want) & set(got)):
        w, g = want[index], got[index]
        for field in ("i", "name", "ipv4", "mask", "broadcast", "mac", "mtu", "loopback", "up", "ipv6"):
            if w[field] != g[field]:
                problems.append(f"index {index} {field}: QelIp {g[field]!r}, iproute2 {w[field]!r}")
        if g["supports_v6"] != bool(w["ipv6"]):
            problems.append(f"index {index} ipV6 flag {g['supports_v6']}")

    r = ns.run(ifshow)
    if r.returncode != 0 or r.stderr:
        problems.append(f"ifshow status {r.returncode}, stderr {r.stderr!r}")
    else:
        host, n, blocks = parse_ifshow(r.stdout)
        if host != socket.gethostname():
            problems.append(f"host name {host!r}")
        if n != len(want):
            problems.append(f"ifshow count {n}, iproute2 {len(want)}")
        if [b["index"] for b in blocks] != sorted(want):
            problems.append(f"ifshow indexes {[b['index'] for b in blocks]}")
        for b in blocks:
            w = want.get(b["index"])
            if w:
                for field in ("name", "ipv4", "mac", "mask", "loopback", "up"):
                    if b[field] != w[field]:
                        problems.append(f"ifshow index {b['index']} {field}: {b[field]!r}, "
                                        f"iproute2 {w[field]!r}")
    if extra:
        problems += extra(want, got, r)
    assert not problems, "\n".join(problems[:40])
    return want, got, r


def veth(name, peer):
    return f"link add {name} type veth peer name {peer}"


def scenario_loopback(ns, ifshow, ipdump):
    def exact(want, got, r):
        text = (f"{socket.gethostname()}\ninterface-number: 1\n" +
                ifshow_block.block(index=1, name="lo", ipv4="127.0.0.1", mac="00:00:00:00:00:00",
                                   mask="255.0.0.0", loopback=True, up=True))
        return [] if r.stdout == text else [f"ifshow output:\n{r.stdout}"]
    check(ns, ifshow, ipdump, exact)


def scenario_updown(ns, ifshow, ipdump):
    ns.batch([veth("va", "vb"), veth("vc", "vd"), "link add br0 type bridge",
              "link add mv0 link va type macvlan mode bridge",
              "tuntap add mode tap name tap0",
              "addr add 10.1.0.1/24 brd + dev va", "addr add 10.2.0.1/16 broadcast 10.2.255.254 dev vb",
              "addr add 192.168.5.5/30 brd + dev tap0", "addr add 172.16.0.1/12 dev br0",
              "addr add 10.200.0.7/32 dev vc", "addr add 10.128.0.1/9 brd + dev mv0",
              "addr add 10.50.0.1/31 dev vd"] +
             # No link-local addresses: the kernel adds them a moment after a link
             # comes up, between iproute2's snapshot and QelIp's.
             ["link set %s addrgenmode none" % dev for dev in ("va", "vb", "br0", "mv0")] +
             ["link set va up", "link set vb up", "link set br0 up", "link set mv0 up"])

    def states(want, got, r):
        ups = {w["name"]: w["up"] for w in want.values()}
        need = {"va": True, "vb": True, "br0": True, "tap0": False, "vc": False, "mv0": True}
        return [] if all(ups.get(k) == v for k, v in need.items()) else [f"up states {ups}"]
    check(ns, ifshow, ipdump, states)


def scenario_ipv6only(ns, ifshow, ipdump):
    ns.batch([veth("six", "both"), "addr add 2001:db8:6::1/64 dev six nodad",
              "addr add 2001:db8:6::2/64 dev both nodad", "addr add 10.6.0.1/24 dev both",
              "link set six up", "link set both up"])

    def absent(want, got, r):
        names = [g["name"] for g in got.values()]
        p = [] if "six" not in names else ["an interface without IPv4 is listed"]
        both = [g for g in got.values() if g["name"] == "both"]
        if not both or ("2001:db8:6::2", 64, 6) not in both[0]["ipv6"]:
            p.append(f"IPv6 of 'both' missing: {both}")
        return p
    check(ns, ifshow, ipdump, absent)


def scenario_secondary(ns, ifshow, ipdump):
    ns.batch([veth("sa", "sb"), "tuntap add mode tap name sc",
              "addr add 10.3.0.1/24 dev sa", "addr add 10.3.0.2/24 dev sa",
              "addr add 10.4.0.1/24 dev sb", "addr add 10.4.0.9/24 dev sb label sb:1",
              "addr add 10.4.1.9/16 dev sb label sb:2",
              "addr add 10.9.0.1/24 dev sc label zz", "link set sa up"])

    def firsts(want, got, r):
        by_name = {g["name"]: g for g in got.values()}
        p = []
        if by_name.get("sa", {}).get("ipv4") != "10.3.0.1":
            p.append("sa: the first record must stay the entry")
        if by_name.get("sb", {}).get("ipv4") != "10.4.0.1":
            p.append("sb: the first record must stay the entry")
        if "sc" in by_name or "zz" in by_name:
            p.append("a record labelled zz resolves to no interface")
        # Passed-over records still count: whichever end comes second sits behind
        # all records of the first.
        later = max(("sa", "sb"), key=lambda n: by_name.get(n, {}).get("i", -1))
        if by_name.get(later, {}).get("i") not in (3, 4):
            p.append(f"{later} position {by_name.get(later, {}).get('i')}")
        return p
    check(ns, ifshow, ipdump, firsts)


def scenario_gaps(ns, ifshow, ipdump):
    ns.batch([veth("g1", "g2"), "tuntap add mode tap name gone1", veth("g3", "g4"),
              "tuntap add mode tap name gone2", "tuntap add mode tap name g5",
              "addr add 10.7.1.1/24 dev g1", "addr add 10.7.3.1/24 dev g3",
              "addr add 10.7.5.1/24 dev g5", "addr add 10.7.9.1/24 dev gone1",
              "link del gone1", "link del gone2", "link del g4"])

    def gaps(want, got, r):
        idx = sorted(want)
        return [] if idx[-1] - idx[0] + 1 > len(idx) else [f"no gap in {idx}"]
    check(ns, ifshow, ipdump, gaps)


def scenario_farindex(ns, ifshow, ipdump):
    """Indexes far apart cost no walk between them."""
    ns.batch(["link add far index 2000000000 type veth peer name farp",
              "addr add 10.20.0.1/24 dev far", "addr add 10.20.1.1/24 dev farp", "link set far up"])
    start = os.times()

    def quick(want, got, r):
        spent = os.times().children_user - start.children_user
        p = [] if 2000000000 in want else [f"no interface at index 2000000000: {sorted(want)}"]
        return p + ([] if spent < 2 else [f"ifshow and ipdump took {spent:.1f} s of CPU"])
    check(ns, ifshow, ipdump, quick)


def scenario_ipv6classes(ns, ifshow, ipdump):
    ns.batch([veth("c6", "c6p"), "addr add 10.8.0.1/24 dev c6", "link set c6 up"])
    added = []
    for a in ["fe80::1/64", "febf::2/10", "fec0::5/10", "2001:db8::1/48", "2001:db8:1::9/127",
              "::ffff:10.0.0.1/96", "::10.0.0.2/100", "fd00::3/7", "2001:db8:2::1/128",
              "2001:db8:3::1/1", "2001:db8:4::1/65", "2001:db8:5::/0"]:
        if sh("ip", "-n", ns.name, "addr", "add", a, "dev", "c6", "nodad", check=False).returncode == 0:
            added.append(a)
    assert len(added) >= 10, f"the kernel took only {added}"

    def classes(want, got, r):
        c6 = [g for g in got.values() if g["name"] == "c6"][0]
        types = {t for _, _, t in c6["ipv6"]}
        return [] if {5, 6, 8, 10, 11} <= types else [f"classes seen {sorted(types)}"]
    check(ns, ifshow, ipdump, classes)


def listing_of(records):
    """lo plus records - 1 IPv4 addresses on veth ends: `records` listing records."""
    def scenario(ns, ifshow, ipdump):
        n = records - 1
        lines = [veth(f"r{k}", f"p{k}") for k in range((n + 1) // 2)]
        names = [f"{p}{k}" for k in range((n + 1) // 2) for p in ("r", "p")][:n]
        lines += [f"addr add 10.{10 + k // 250}.{k % 250}.1/24 dev {name}" for k, name in enumerate(names)]
        lines += [f"link set {name} up" for name in names[::3]]
        ns.batch(lines)

        def size(want, got, r):
            return [] if len(want) == records else [f"{len(want)} interfaces, want {records}"]
        check(ns, ifshow, ipdump, size)
    return scenario


SCENARIOS = {
    "loopback": scenario_loopback, "updown": scenario_updown, "ipv6only": scenario_ipv6only,
    "secondary": scenario_secondary, "gaps": scenario_gaps, "farindex": scenario_farindex,
    "ipv6classes": scenario_ipv6classes,
    "ten": listing_of(10), "eleven": listing_of(11), "twelve": listing_of(12),
    "thousand": listing_of(1001),
}


def main():
    answer_list(SCENARIOS)
    name, ifshow, ipdump = sys.argv[1:4]
    if os.geteuid() != 0:
        return skip("needs root: creates network namespaces")
    probe = f"qelip-probe-{os.getpid()}"
    if sh("ip", "netns", "add", probe, check=False).returncode != 0:
        return skip("needs `ip netns add` (network namespaces)")
    sh("ip", "netns", "del", probe, check=False)
    with Namespace(name) as ns:
        try:
            SCENARIOS[name](ns, ifshow, ipdump)
        except AssertionError as e:
            print(f"FAIL {name}:\n{e}")
            return 1
    print(f"ok {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
