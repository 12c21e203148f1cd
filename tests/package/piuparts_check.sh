#!/usr/bin/env bash
# piuparts on a copy of a clean root: install, remove and purge of the
# package, with piuparts' own checks of what is left behind.
# The packages after LOG go in together with DEB (a development package's
# runtime packages).
#   piuparts_check.sh NAME SUITE ARCH DEB LOG [DEB...]     exits 77 without DEB
set -euo pipefail
name=$1 suite=$2 arch=$3 deb=$4 log=$5
shift 5
[ -f "$deb" ] || { echo "SKIP: no package $deb; scripts/test-all builds it"; exit 77; }
roots=$(dirname "$0")/../../scripts/debian-root
mirror=$(bash "$roots" --mirror)
root=$(bash "$roots" "$name" "$suite" "$arch")
# --existing-chroot copies the root first; the cached one stays clean.
if ! piuparts --existing-chroot="$root" -d "$suite" -m "$mirror" \
    -l "$log" "$deb" "$@" >/dev/null 2>&1; then
  tail -40 "$log"
  exit 1
fi
grep -E 'PASS|FAIL' "$log" | tail -3
