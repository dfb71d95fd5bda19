#!/bin/sh
# Installs the Debian package that `make deb` built with apt-get, checks
# that the program runs and that its manual page and copyright file are in
# place, then removes it and checks that none of its files is left.
# Needs root, as it changes the system; skipped otherwise. CI runs it.
# Usage: deb_check.sh [DEB]
# DEB defaults to natjoin_VERSION_ARCH.deb in the top folder.
set -u
top=$(cd "$(dirname "$0")/.." && pwd) || exit 1
fail() {
  echo "deb check: $*" >&2
  exit 1
}

if [ "$(id -u)" != 0 ]; then
  echo "deb check: skipped: installing a package needs root"
  exit 0
fi

version=$(sed -n 's/^project(natjoin VERSION \([^ )]*\).*/\1/p' \
  "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $top/CMakeLists.txt"
arch=$(dpkg --print-architecture) || fail "dpkg --print-architecture failed"
deb=${1:-$top/natjoin_${version}_$arch.deb}
[ -f "$deb" ] || fail "$deb is missing; run make deb"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "$deb is not version $version"

# What could hide the package's own files, or be mistaken for them.
status=$(dpkg-query -W -f='${db:Status-Status}' natjoin 2>/dev/null)
[ -z "$status" ] || [ "$status" = not-installed ] ||
  fail "natjoin is already known to dpkg ($status); purge it first"
other=$(command -v natjoin) &&
  fail "another natjoin is on PATH: $other; remove it first"
other=$(man -w natjoin 2>/dev/null) &&
  fail "another manual page for natjoin is installed: $other; remove it first"

# Images made small often keep dpkg from unpacking manual pages and
# documents; let through this package's own, and say so.
excludes=$(cat /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* 2>/dev/null |
  grep -E '^[[:space:]]*path-exclude.*/usr/share/(man|doc)')
if [ -n "$excludes" ]; then
  echo "deb check: dpkg excludes manual pages or documents here:"
  echo "$excludes"
  echo "deb check: natjoin's are let through for this install"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_deb.XXXXXX") || exit 1
# A check that fails half way does not leave the package behind.
installed=0
cleanup() {
  [ "$installed" = 0 ] || apt-get remove -y natjoin >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive

installed=1
apt-get install -y \
  -o DPkg::Options::=--path-include=/usr/share/man/man1/natjoin.1.gz \
  -o 'DPkg::Options::=--path-include=/usr/share/doc/natjoin/*' \
  "$deb" || fail "apt-get install $deb failed"

dpkg -L natjoin >"$tmp/files" || fail "dpkg -L natjoin failed"
for f in /usr/bin/natjoin /usr/share/man/man1/natjoin.1.gz \
  /usr/share/doc/natjoin/copyright; do
  grep -qx "$f" "$tmp/files" || fail "the package does not hold $f"
done
while IFS= read -r f; do
  [ -e "$f" ] || fail "$f is listed by dpkg -L natjoin but not installed"
done <"$tmp/files"

out=$(/usr/bin/natjoin --version) || fail "natjoin --version failed"
[ "$out" = "natjoin $version" ] ||
  fail "natjoin --version printed \"$out\", not \"natjoin $version\""
/usr/bin/natjoin "$top/examples/demo.txt" "$tmp/demo.out" ||
  fail "the installed natjoin failed on examples/demo.txt"
[ -s "$tmp/demo.out" ] || fail "the installed natjoin wrote nothing"
page=$(man -w natjoin) || fail "man -w natjoin found no page"
[ "$page" = /usr/share/man/man1/natjoin.1.gz ] ||
  fail "man -w natjoin printed $page"
gzip -t "$page" || fail "$page is not a whole gzip file"
head -n 1 /usr/share/doc/natjoin/copyright | grep -q '^Format: ' ||
  fail "/usr/share/doc/natjoin/copyright is not in the Debian format"

apt-get remove -y natjoin || fail "apt-get remove natjoin failed"
installed=0
status=$(dpkg-query -W -f='${db:Status-Status}' natjoin 2>/dev/null)
[ -z "$status" ] || [ "$status" = not-installed ] ||
  fail "after apt-get remove, dpkg has natjoin as $status"
# Files must be gone; a directory may stay only when another package has it.
while IFS= read -r f; do
  [ "$f" = /. ] && continue
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    dpkg -S "$f" >/dev/null 2>&1 || fail "apt-get remove left $f"
  elif [ -e "$f" ] || [ -L "$f" ]; then
    fail "apt-get remove left $f"
  fi
done <"$tmp/files"
echo "deb check: $(basename "$deb") installed; natjoin --version," \
  "man -w natjoin and the copyright file were right; apt-get remove left" \
  "none of its files"
