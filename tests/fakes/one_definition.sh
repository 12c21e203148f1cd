#!/bin/sh
# No C library call is defined by two layers of the test kit, so that the
# order in which a program links its stand-ins decides nothing.
#   one_definition.sh NM calls=FILE LAYER[+calls]=FILE...
# The kit's own layer (calls=) comes first. A preloaded stand-in holds it
# beside its own definitions (LAYER+calls=): what the two define counts once,
# for the kit's layer.
set -eu
nm=$1; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for arg; do
  layer=${arg%%=*} file=${arg#*=}
  # The C names only: no C++ symbol, nothing the toolchain adds itself (the
  # linker's bounds, clang's terminate helper, and the names with a dot:
  # DW.ref.*, the i386 PIC thunks).
  "$nm" -g -P --defined-only "$file" |
    awk '$1 !~ /:$/ && $1 !~ /\./ && $1 !~ /^(_Z|_init$|_fini$|_edata$|_end$|__bss_start$|__clang_call_terminate$)/ {print $1}' |
    sort -u >"$work/symbols"
  case $layer in
    calls) cp "$work/symbols" "$work/calls" ;;
    *+calls)
      layer=${layer%+calls}
      comm -23 "$work/symbols" "$work/calls" >"$work/own"
      mv "$work/own" "$work/symbols"
      ;;
  esac
  sed "s/\$/ $layer/" "$work/symbols" >>"$work/all"
done
sort -u "$work/all" | awk '
  { layers[$1] = layers[$1] " " $2; n[$1]++ }
  END {
    bad = 0
    for (s in n) if (n[s] > 1) { print s ":" layers[s]; bad = 1 }
    if (!bad) print length(n) " calls, each defined by one layer"
    exit bad
  }'
