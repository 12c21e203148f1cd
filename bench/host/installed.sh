#!/usr/bin/env bash
# bench/host/run.py against the programs as the packages install them: each
# package goes with `apt install` into an overlay of a clean Debian 12 root
# of its architecture (scripts/debian-root; the cached roots stay clean), and
# run.py times the installed /usr/sbin/bmcpoke of both. Static programs run
# the same from the host as inside their root.
#   bench/host/installed.sh DEB64 DEB32 [run.py options...]      (root)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
deb64=$(realpath "$1") deb32=$(realpath "$2"); shift 2
root64=$(bash "$top/scripts/debian-root" bookworm-amd64 bookworm amd64)
root32=$(bash "$top/scripts/debian-root" bookworm-i386 bookworm i386)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2016 # the script is the inner shell's, which expands it
unshare --mount --propagation private bash -c '
  set -euo pipefail
  top=$1 work=$2; shift 2
  for arch in 64 32; do
    root=$1 deb=$2; shift 2
    mkdir -p "$work/$arch/upper/tmp" "$work/$arch/work" "$work/$arch/merged"
    cp "$deb" "$work/$arch/upper/tmp/"
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/$arch/upper,workdir=$work/$arch/work" \
      "$work/$arch/merged"
    bash "$top/scripts/in-root" "$work/$arch/merged" -- sh -c \
      "DEBIAN_FRONTEND=noninteractive apt install -y /tmp/$(basename "$deb") >/dev/null 2>&1"
    echo "installed: $(bash "$top/scripts/in-root" "$work/$arch/merged" -- dpkg-query -W qel-host-tools)"
  done
  exec python3 "$top/bench/host/run.py" "$@" bmcpoke64="$work/64/merged/usr/sbin/bmcpoke" \
    bmcpoke32="$work/32/merged/usr/sbin/bmcpoke"' \
  sh "$top" "$work" "$root64" "$deb64" "$root32" "$deb32" "$@"
