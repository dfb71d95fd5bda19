#!/bin/sh
# Installs the build in BINARY_DIR into a temporary prefix and checks that
# the installed program runs like the built one and that the manual page is
# in place, then that `make uninstall` removes every file it installed.
# Usage: install_check.sh CMAKE BINARY_DIR BUILT_NATJOIN SOURCE_DIR
set -u
cmake=$1 binary_dir=$2 built=$3 source_dir=$4

prefix=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_install.XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "install check: $*" >&2
  exit 1
}

"$cmake" --install "$binary_dir" --prefix "$prefix" ||
  fail "cmake --install failed"
[ -x "$prefix/bin/natjoin" ] || fail "$prefix/bin/natjoin is missing"
man="$prefix/share/man/man1/natjoin.1"
[ -f "$man" ] || fail "$man is missing"
cmp "$man" "$source_dir/doc/natjoin.1" || fail "$man differs from doc/natjoin.1"

demo=$source_dir/examples/demo.txt
"$prefix/bin/natjoin" "$demo" "$prefix/installed.out" ||
  fail "the installed natjoin failed on $demo"
"$built" "$demo" "$prefix/built.out" || fail "the built natjoin failed on $demo"
[ -s "$prefix/built.out" ] || fail "the built natjoin wrote nothing"
cmp "$prefix/installed.out" "$prefix/built.out" ||
  fail "the installed natjoin's output differs from the built one's"
rm -f "$prefix/installed.out" "$prefix/built.out"
MAKEFLAGS= MAKELEVEL= make -s -C "$source_dir" uninstall PREFIX="$prefix" ||
  fail "make uninstall failed"
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "make uninstall left: $left"
echo "installed into $prefix: bin/natjoin runs, share/man/man1/natjoin.1" \
  "present; make uninstall removed both"
