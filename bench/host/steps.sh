#!/usr/bin/env bash
# Builds bmcpoke once per step of the static link (64- and 32-bit) under
# build/steps/ and times them all in one run of bench/host/run.py:
#   static     -static, as before
#   pie        -static-pie
#   pie-gc     -static-pie, -ffunction-sections -fdata-sections, --gc-sections
#   pie-gc-relr  the QEL_STATIC build: the above and -z pack-relative-relocs
#   static-gc  -static with the sections dropped, the nearest link without PIE
# Arguments go to run.py (say, --callgrind).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
sections="-ffunction-sections -fdata-sections"
programs=()
step() { # name, bits, cmake options...
  local name=$1 bits=$2 dir=$top/build/steps/$1$2; shift 2
  local m32=OFF; [ "$bits" = 32 ] && m32=ON
  cmake -S "$top" -B "$dir" -DQEL_TESTS=OFF -DQEL_M32=$m32 "$@" >/dev/null
  cmake --build "$dir" -j6 --target bmcpoke >/dev/null
  programs+=("$name$bits=$(sed -n 's/^bmcpoke=//p' "$dir/programs")")
}
for bits in 64 32; do
  step static "$bits" -DCMAKE_EXE_LINKER_FLAGS=-static
  step static-gc "$bits" "-DCMAKE_CXX_FLAGS=$sections" "-DCMAKE_EXE_LINKER_FLAGS=-static -Wl,--gc-sections"
  step pie "$bits" -DCMAKE_EXE_LINKER_FLAGS=-static-pie
  step pie-gc "$bits" "-DCMAKE_CXX_FLAGS=$sections" "-DCMAKE_EXE_LINKER_FLAGS=-static-pie -Wl,--gc-sections"
  step pie-gc-relr "$bits" -DQEL_STATIC=ON
done
for p in "${programs[@]}"; do
  strip -o "$top/build/steps/stripped" "${p#*=}"
  echo "${p%%=*}: $(stat -c %s "${p#*=}") bytes, $(stat -c %s "$top/build/steps/stripped") stripped"
done
rm "$top/build/steps/stripped"
exec python3 "$top/bench/host/run.py" "$@" "${programs[@]}"
