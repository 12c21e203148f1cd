#!/bin/sh
# A C++ compiler as on a build host without the 32-bit libraries: native
# programs build, but a -m32 one finds no 32-bit C library (an empty
# sysroot stands in for the missing g++-multilib).
for arg; do
  if [ "$arg" = -m32 ]; then
    exec c++ --sysroot=/nonexistent-lib32 "$@"
  fi
done
exec c++ "$@"
