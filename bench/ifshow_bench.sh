#!/usr/bin/env bash
# Times ifshow against its floor (bench/ifshow_floor.c), `ip -o -4 addr show`
# and `ifconfig -a` in network namespaces holding 500, 1000 and 4000
# interfaces with IPv4 (veth pairs, up, so each also has an IPv6 link-local
# address) plus lo. Per size one interleaved run (bench/vm/interleave.cpp:
# each round runs every command once, in a shuffled order) times the whole
# process from fork to reaped exit, at a real-time priority.
# The floor and the timer come from ifshow's build tree, which builds them.
# usage (root): bench/ifshow_bench.sh [path/to/ifshow] [runs] [sizes...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ifshow=$(realpath "${1:-$(sed -n 's/^ifshow=//p' "$top/build/native/programs")}")
runs=${2:-30}
shift $(($# > 2 ? 2 : $#))
sizes=${*:-500 1000 4000}
work=$(mktemp -d)
ns=
trap '[ -z "$ns" ] || ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT

[ "$(id -u)" -eq 0 ] || { echo "needs root: creates network namespaces" >&2; exit 77; }
[ -x "$ifshow" ] || { echo "no ifshow at $ifshow; build first" >&2; exit 1; }

tree=$(dirname "$(dirname "$(dirname "$ifshow")")")
cmake --build "$tree" --target ifshow_floor interleave >/dev/null
floor=$tree/bench/ifshow_floor
interleave=$tree/bench/interleave

for n in $sizes; do
  ns=qelip-bench-$n-$$
  ip netns add "$ns"
  pairs=$((n / 2))
  for k in $(seq 0 $((pairs - 1))); do
    echo "link add a$k type veth peer name b$k"
    echo "addr add 10.$((k / 100)).$((k % 100)).1/24 dev a$k"
    echo "addr add 10.$((100 + k / 100)).$((k % 100)).1/24 dev b$k"
    echo "link set a$k up"
    echo "link set b$k up"
  done > "$work/batch"
  echo "link set lo up" >> "$work/batch"
  ip -n "$ns" -batch "$work/batch"
  v4=$(ip -n "$ns" -o -4 addr show | wc -l)
  v6=$(ip -n "$ns" -o -6 addr show | wc -l)
  echo "== $n: interfaces with IPv4 $v4, IPv6 addresses $v6 (lo included)"

  # The floor does the same job: its listing is ifshow's, byte for byte.
  ip netns exec "$ns" "$ifshow" > "$work/ifshow.out"
  ip netns exec "$ns" "$floor" > "$work/floor.out"
  cmp "$work/ifshow.out" "$work/floor.out" || { echo "floor and ifshow differ" >&2; exit 1; }

  # At a real-time priority, so that the other work of a busy machine preempts none of the
  # timed processes (they inherit it); the kernel still keeps a share of each second for it.
  ip netns exec "$ns" chrt -f 10 "$interleave" "$runs" 3 "$floor" -- "$ifshow" \
    -- /usr/sbin/ip -o -4 addr show -- /usr/sbin/ifconfig -a | tee "$work/times"
  # Each command's median and its ratios to the floor, to ip and to ifconfig.
  python3 - "$work/times" "$n" <<'PY'
import re, sys
rows = []
for line in open(sys.argv[1]):
    m = re.match(r"(.*?)\s+median\s+([\d.]+) ms", line)
    rows.append((m.group(1).split("/")[-1], float(m.group(2))))
floor = next(v for k, v in rows if k == "ifshow_floor")
ip = next(v for k, v in rows if k.startswith("ip "))
ifc = next(v for k, v in rows if k.startswith("ifconfig"))
for name, m in rows:
    print(f"| {sys.argv[2]} | `{name}` | {m:.2f} ms | {m / floor:.2f} | {m / ip:.2f} | {m / ifc:.2f} |")
PY
  ip netns del "$ns"
  ns=
done
