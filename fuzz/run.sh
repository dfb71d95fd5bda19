#!/usr/bin/env bash
# Runs libFuzzer targets one after another, each for SECONDS seconds, on a
# scratch copy of its seed and regression corpora, so that no generated
# input lands in the repository. Prints each target's execution count and
# fails when a target finds a crash or an input slower than the time limit,
# keeping the reproducer.
# Usage: fuzz/run.sh BUILD_DIR SECONDS TARGET...
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR SECONDS TARGET..." >&2
  exit 2
fi
build=$1 seconds=$2
shift 2

# Every target: an input that runs for more than this many seconds is a
# fault, as a crash is (libFuzzer writes it as timeout-*, exits with 70).
# natjoin reads untrusted files, and a few kilobytes once kept it busy for
# minutes.
time_limit=2

# The flags of each target beyond the common ones.
declare -A target_flags=(
  # Whole inputs long enough for wide headers, many relations and many keys,
  # at full length from the start: by default libFuzzer starts near the
  # seeds' sizes and raises its length limit slowly.
  [natjoin_fuzz]="-max_len=65536 -len_control=0"
  # Header lines of thousands of fields.
  [fejlec_fuzz]="-max_len=65536"
)

failed=0 passed=0
for target in "$@"; do
  binary=$build/$target
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is not built" >&2
    failed=$((failed + 1))
    continue
  fi
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_fuzz.$target.XXXXXX")
  mkdir "$scratch/corpus" "$scratch/artifacts"
  cp fuzz/corpus/"$target"/* "$scratch/corpus/"
  find "fuzz/regression/$target" -type f ! -name '.*' \
    -exec cp {} "$scratch/corpus/" \;
  log=$scratch/fuzz.log
  read -ra flags <<<"-timeout=$time_limit ${target_flags[$target]:-}"

  echo "fuzz: $target for $seconds s, ${flags[*]} (log: $log)"
  "$binary" -max_total_time="$seconds" -dict=fuzz/natjoin.dict \
    -artifact_prefix="$scratch/artifacts/" -print_final_stats=1 \
    "${flags[@]}" "$scratch/corpus" >"$log" 2>&1
  status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  grep -E '^(Done [0-9]+ runs|stat::)' "$log" | sed "s/^/  $target: /"
  echo "  $target: ${runs:-unknown} executions, exit status $status," \
    "$(find "$scratch/corpus" -type f | wc -l) inputs in the scratch corpus"

  artifacts=$(find "$scratch/artifacts" -type f)
  if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
    failed=$((failed + 1))
    echo "fuzz: $target FAILED; the end of its log:" >&2
    tail -n 60 "$log" >&2
    if grep -q '^==[0-9]*== ERROR: libFuzzer: timeout' "$log"; then
      echo "fuzz: $target: an input ran for more than $time_limit s" >&2
    fi
    for a in $artifacts; do
      echo "fuzz: reproducer $a ($(basename "$a" | sed 's/-[^-]*$//'))" \
        "belongs in fuzz/regression/$target/" >&2
    done
    [ -n "$artifacts" ] || echo "fuzz: no reproducer was written" >&2
    echo "fuzz: the scratch directory $scratch is kept" >&2
  else
    passed=$((passed + 1))
    rm -rf "$scratch"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
