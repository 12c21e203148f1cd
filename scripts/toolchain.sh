# The clang versions the scripts use, picked here and nowhere else. Sourced
# (scripts/install-deps, lint, test-all, matrix) or run: `bash
# scripts/toolchain.sh clang++` prints one of the names below.
#   qel_clang, qel_clangxx   this release's own clang (the fuzz targets, the
#                            matrix's clang entries): Debian 12's 14, 13's 19,
#                            14's 21, or else the newest one installed, or
#                            plain clang
#   qel_clang_format, qel_clang_tidy, qel_run_clang_tidy
#                            the static checks, one version on every release:
#                            clang-format 14 and 19 disagree on the tree (19
#                            drops the space in `struct tms t {};`, and joins
#                            a macro's braced list and a short block onto one
#                            line), so that findings never depend on the host,
#                            the checks run with 19, the one version both
#                            Debian 12 and 13 carry
#   qel_clang_packages, qel_lint_packages   their Debian packages

qel_lint_version=19

qel_release_clang_version() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  case $codename in
    bookworm) echo 14 ;;
    trixie) echo 19 ;;
    forky) echo 21 ;;
    # A release this list does not know yet: the newest clang it has, if any.
    *) compgen -c clang- | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -n | tail -n1 || true ;;
  esac
}

qel_clang_version=$(qel_release_clang_version)
if [ -n "$qel_clang_version" ]; then
  qel_clang=clang-$qel_clang_version
  qel_clangxx=clang++-$qel_clang_version
  qel_clang_packages="clang-$qel_clang_version libclang-rt-$qel_clang_version-dev"
else
  qel_clang=clang
  qel_clangxx=clang++
  qel_clang_packages=clang
fi
qel_clang_format=clang-format-$qel_lint_version
qel_clang_tidy=clang-tidy-$qel_lint_version
qel_run_clang_tidy=run-clang-tidy-$qel_lint_version
qel_lint_packages="clang-format-$qel_lint_version clang-tidy-$qel_lint_version"

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    clang) echo "$qel_clang" ;;
    clang++) echo "$qel_clangxx" ;;
    clang-format) echo "$qel_clang_format" ;;
    clang-tidy) echo "$qel_clang_tidy" ;;
    *) echo "usage: toolchain.sh clang|clang++|clang-format|clang-tidy" >&2; exit 2 ;;
  esac
fi
