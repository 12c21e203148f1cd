#!/usr/bin/env bash
# Times ifshow against `ifconfig -a` and `ip -o -4 addr show` in a network
# namespace holding 500 interfaces with IPv4 (250 veth pairs) plus lo.
# usage (root): bench/ifshow_bench.sh [path/to/ifshow] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ifshow=$(realpath "${1:-$top/build/native/src/sbin/ifshow}")
runs=${2:-20}
ns=qelip-bench-$$
batch=$(mktemp)
json=$(mktemp)
trap 'ip netns del "$ns" 2>/dev/null || true; rm -f "$batch" "$json"' EXIT

[ "$(id -u)" -eq 0 ] || { echo "needs root: creates a network namespace" >&2; exit 77; }
[ -x "$ifshow" ] || { echo "no ifshow at $ifshow; build first" >&2; exit 1; }

ip netns add "$ns"
for k in $(seq 0 249); do
  echo "link add a$k type veth peer name b$k"
  echo "addr add 10.$((k / 100)).$((k % 100)).1/24 dev a$k"
  echo "addr add 10.$((100 + k / 100)).$((k % 100)).1/24 dev b$k"
done > "$batch"
echo "link set lo up" >> "$batch"
ip -n "$ns" -batch "$batch"
echo "interfaces with IPv4: $(ip -n "$ns" -o -4 addr show | wc -l) (lo included)"

ip netns exec "$ns" hyperfine -N --warmup 3 --runs "$runs" --export-json "$json" \
  -n ifshow "$ifshow" \
  -n "ifconfig -a" "ifconfig -a" \
  -n "ip -o -4 addr show" "ip -o -4 addr show"

# Medians, and each command's ratio to `ip -o -4 addr show`.
python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = next(r["median"] for r in results if r["command"] == "ip -o -4 addr show")
for r in results:
    print(f"{r['command']:<22} median {r['median'] * 1000:7.2f} ms  ratio {r['median'] / base:5.2f}")
PY
