#!/bin/sh
# Checks that the benchmark results in README.md, between the lines
#   <!-- bench/results.md begins: written by bench/run.py -->
#   <!-- bench/results.md ends -->
# are exactly bench/results.md, which a full `make bench` writes and copies
# there (bench/run.py). Fails when the markers are missing or out of order,
# or when the two differ.
# Usage: readme_bench_check.sh SOURCE_DIR
set -u
if [ $# -ne 1 ]; then
  echo "usage: readme_bench_check.sh SOURCE_DIR" >&2
  exit 2
fi
readme=$1/README.md results=$1/bench/results.md
begin='<!-- bench/results.md begins: written by bench/run.py -->'
end='<!-- bench/results.md ends -->'

fail() {
  echo "readme bench check: $*" >&2
  exit 1
}
[ -f "$readme" ] || fail "$readme is missing"
[ -f "$results" ] || fail "$results is missing"

block=$(mktemp /tmp/natjoin_readme_bench.XXXXXX) || exit 1
trap 'rm -f "$block"' EXIT
# Copies the lines between the markers to $block; exits with 3 unless there
# is exactly one begin line and, after it, exactly one end line.
awk -v begin="$begin" -v end="$end" -v out="$block" '
  { sub(/\r$/, "") }
  $0 == begin { begins++; if (begins == 1 && ends == 0) { inside = 1 }; next }
  $0 == end { ends++; if (begins == 0) { bad = 1 }; inside = 0; next }
  inside { print > out }
  END { if (begins != 1 || ends != 1 || bad) exit 3 }
' "$readme"
case $? in
  0) ;;
  3) fail "$readme needs one line '$begin' and after it one line '$end'" ;;
  *) fail "awk failed on $readme" ;;
esac

if ! cmp -s "$block" "$results"; then
  echo "readme bench check: the block in $readme differs from $results" \
       "(< README, > results.md):" >&2
  diff "$block" "$results" >&2 || true
  fail "copy bench/results.md between the markers in README.md (a full" \
       "make bench does it)"
fi
echo "README.md's benchmark block is bench/results.md"
