#!/bin/sh
# The stripped programs hold no path of the tree they were built from: a
# message names its source by its bare name, and nothing else needs a path.
#   build_paths.sh STRIP SOURCE_DIR BINARY_DIR PROGRAM...
set -eu
strip=$1 src=$2 bin=$3; shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for program; do
  name=$(basename "$program")
  "$strip" -o "$work/$name" "$program"
  for dir in "$src" "$bin"; do
    if grep -a -o -F "$dir" "$work/$name" >/dev/null; then
      echo "$name holds $dir:"
      tr -c '[:print:]' '\n' <"$work/$name" | grep -F "$dir" | sort -u
      status=1
    fi
  done
done
exit $status
