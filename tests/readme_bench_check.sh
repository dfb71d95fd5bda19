#!/bin/sh
# Checks that the benchmark results in README.md are exactly the files a full
# `make bench` writes and copies there (bench/run.py), one block per scale:
#   bench/results.md (SCALE=1) between the lines
#     <!-- bench/results.md begins: written by bench/run.py -->
#     <!-- bench/results.md ends -->
#   bench/results-10.md (SCALE=10) between the lines
#     <!-- bench/results-10.md begins: written by bench/run.py -->
#     <!-- bench/results-10.md ends -->
# Fails when a file or a marker is missing, when markers are repeated or out
# of order, or when a block differs from its file.
# Usage: readme_bench_check.sh SOURCE_DIR
set -u
if [ $# -ne 1 ]; then
  echo "usage: readme_bench_check.sh SOURCE_DIR" >&2
  exit 2
fi
readme=$1/README.md

fail() {
  echo "readme bench check: $*" >&2
  exit 1
}
[ -f "$readme" ] || fail "$readme is missing"

block=$(mktemp "${TMPDIR:-/tmp}/natjoin_readme_bench.XXXXXX") || exit 1
trap 'rm -f "$block"' EXIT

# check_block NAME: README.md's block of bench/NAME.md is that file.
check_block() {
  results=$1/bench/$2.md
  begin="<!-- bench/$2.md begins: written by bench/run.py -->"
  end="<!-- bench/$2.md ends -->"
  [ -f "$results" ] || fail "$results is missing"
  : > "$block"
  # Copies the lines between the markers to $block; exits with 3 unless
  # there is exactly one begin line and, after it, exactly one end line.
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
    echo "readme bench check: the block of bench/$2.md in $readme differs" \
         "from $results (< README, > $2.md):" >&2
    diff "$block" "$results" >&2 || true
    fail "copy bench/$2.md between its markers in README.md (a full" \
         "make bench at that scale does it)"
  fi
  echo "README.md's block of bench/$2.md is that file"
}

check_block "$1" results
check_block "$1" results-10
