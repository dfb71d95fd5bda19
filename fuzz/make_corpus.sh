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

# Large inputs, a few to some tens of kilobytes, of the shapes crafted to
# make natjoin slow: a wide header, one field repeated, one name of many
# types, many keys, and more relations than one pipeline of joins takes.
# The fuzzers grow them from here, and one that takes seconds fails
# run.sh's time limit.
# seq_join SEP FORMAT N [STEP]: FORMAT (of %d) of 0, STEP, ... below N,
# with SEP between.
seq_join() {
  awk -v sep="$1" -v f="$2" -v n="$3" -v s="${4:-1}" \
    'BEGIN { for (i = 0; i < n; i += s) printf "%s" f, (i ? sep : ""), i }'
}

printf 'R(%s)' "$(seq_join ', ' 'f%d i' 3000)" | add fejlec_fuzz
printf 'R(%s)' "$(seq_join ', ' 'a int' 2000)" | add fejlec_fuzz
printf 'R(%s)' "$(seq_join ', ' 'a t%d' 500)" | add fejlec_fuzz

# R of 2,000 fields, S of every second one; two result rows.
{
  printf 'c\nR(%s)\n' "$(seq_join ', ' 'f%d i' 2000)"
  printf '%s\n%s\n\n' "$(seq_join , %d 2000)" "$(seq_join , 7 2000)"
  printf 'S(%s)\n' "$(seq_join ', ' 'f%d i' 2000 2)"
  printf '%s\n%s\n' "$(seq_join , %d 2000 2)" "$(seq_join , 7 2000 2)"
} | add natjoin_fuzz
# `a int` 1,000 times on each side; a row whose last value differs.
{
  printf 'c\nR(%s)\n' "$(seq_join ', ' 'a int' 1000)"
  printf '%s\n%s\n%s,3\n\n' "$(seq_join , 1 1000)" "$(seq_join , 2 1000)" \
    "$(seq_join , 2 999)"
  printf 'S(%s)\n%s\n' "$(seq_join ', ' 'a int' 1000)" "$(seq_join , 2 1000)"
} | add natjoin_fuzz
# `a` of 300 types on each side, 50 of them shared: more warnings than
# the engines are asked for.
{
  printf 'c\nR(%s, k int)\n%s\n\n' "$(seq_join ', ' 'a t%d' 300)" \
    "$(seq_join , 5 301)"
  printf 'S(k int, %s, %s)\n%s\n' "$(seq_join ', ' 'a u%d' 300)" \
    "$(seq_join ', ' 'a t%d' 50)" "$(seq_join , 5 351)"
} | add natjoin_fuzz
# `a` of 100 types on each side, 20 of them shared: few enough warnings
# for the fuzz target to list them all.
{
  printf 'c\nR(%s, b int)\n%s\n\n' "$(seq_join ', ' 'a t%d' 100)" \
    "$(seq_join , 5 101)"
  printf 'S(%s, %s, b int)\n%s\n' "$(seq_join ', ' 'a u%d' 80)" \
    "$(seq_join ', ' 'a t%d' 20)" "$(seq_join , 5 101)"
} | add natjoin_fuzz
# 2,000 keys on each side, some of the right's twice.
{
  printf 'c\nR(k int, v int)\n'
  awk 'BEGIN { for (i = 0; i < 2000; i++) print i "," i % 7 }'
  printf '\nS(w int, k int)\n'
  awk 'BEGIN { for (i = 0; i < 2000; i++) print i % 5 "," i % 1500 }'
} | add natjoin_fuzz
# 70 relations, one row each, joined on k: two pipelines of joins, with a
# few type warnings in each.
awk 'BEGIN {
  printf "c\n"
  for (i = 0; i < 70; i++) {
    extra = i == 10 ? ", a t1" : i == 40 ? ", a t2" : i == 66 ? ", a t3" : \
            i == 67 ? ", k char(1)" : ""
    printf "\nR%d(k int, c%d int%s)\n1,%d%s\n", i, i, extra, i,
      extra == "" ? "" : ",x"
  }
}' | add natjoin_fuzz
