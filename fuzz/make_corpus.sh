#!/usr/bin/env bash
# Rebuilds the seed corpora in fuzz/corpus/ from the test fixtures and the
# example, plus a few hand-made inputs for the parser's corner cases. Each
# seed is named after the SHA-1 of its content, as libFuzzer names inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

add() {  # add TARGET: stores standard input as one seed of TARGET
  local tmp sum
  tmp=$(mktemp)
  cat >"$tmp"
  sum=$(sha1sum "$tmp" | cut -d' ' -f1)
  mv "$tmp" "fuzz/corpus/$1/$sum"
}

rm -rf fuzz/corpus
mkdir -p fuzz/corpus/fejlec_fuzz fuzz/corpus/sor_fuzz fuzz/corpus/natjoin_fuzz

for f in tests/data/*.in examples/demo.txt; do
  add natjoin_fuzz <"$f"
  # After the command line, a line after an empty one is a header and the
  # others are rows.
  awk 'BEGIN { cmd = 1; head = 0 }
       { sub(/\r$/, "") }
       $0 == "" { head = 1; next }
       cmd { cmd = 0; head = 1; next }
       head { print "H\t" $0; head = 0; next }
       { print "R\t" $0 }' "$f" |
    while IFS=$'\t' read -r kind line; do
      if [ "$kind" = H ]; then
        printf '%s' "$line" | add fejlec_fuzz
      else
        printf '%s' "$line" | add sor_fuzz
      fi
    done
done

for h in 'R(a numeric(10,2))' 'R(a char(10,' 'R(a int) b int)' \
  'R(a int,  b int)' 'R( a int)' 'R(a f(x)y)' 'R()' 'R(a)' 'R' '(a )' \
  $'R\xc3\xa9(\xff int, b\x01 char(2))'; do
  printf '%s' "$h" | add fejlec_fuzz
done
printf 'R\0(a\0 int\0)' | add fejlec_fuzz

for r in ',' ',,x' ' ' 'a, b' $'\xff,\x80'; do
  printf '%s' "$r" | add sor_fuzz
done
printf 'a\0,\0b' | add sor_fuzz

printf 'c\nR(a int, a int)\n1,1\n1,2\n\nS(a int, a int)\n1,1\n,\n' |
  add natjoin_fuzz
printf 'c\nA(b int, b char(5))\n1,x\n2,y\n\nB(b int)\n2\n1\n' | add natjoin_fuzz
printf 'c\nR(a char(1,\nx\n\nS(a int)\n1\n' | add natjoin_fuzz
printf 'c\r\r\nR(k int)\r\nx\r\r\n\nS(k int)\nx\n' | add natjoin_fuzz
printf 'p\0\xff\nR\xe1(\xe1 int, b int)\n\0,\x80\n\nS(b int)\n\x80\n' |
  add natjoin_fuzz
