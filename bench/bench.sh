#!/usr/bin/env bash
# Builds natjoin (Release) and the data generator, installs the peers, then
# runs bench/run.py, which generates the data, times and checks every tool
# and measures the copy floor, then times natjoin on the hostile inputs and
# checks it under a 64 MiB data limit.
# Environment: BENCH_BUILD (build dir, default build-bench), BENCH_DATA (data
# dir, default $BENCH_BUILD/data), and run.py's SCALE, BENCH_REPS,
# BENCH_SCENARIOS (default "pkfk chain3 m2m cross hostile limits", from
# SCALE=100 on "pkfk"; "hostile" alone gives only the hostile-input table,
# "limits" alone only the memory-limit check), BENCH_SQLITE.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD:-build-bench}
data=${BENCH_DATA:-$build/data}

missing=()
[ -x /usr/bin/time ] || missing+=(time)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v python3 >/dev/null || missing+=(python3)
# natjoin-1cpu runs natjoin under taskset.
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench: missing tools; install the packages: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm ci writes node_modules/.package-lock.json; redo it when the lock moves.
if [ ! bench/node_modules/.package-lock.json -nt bench/package-lock.json ]; then
  (cd bench && npm ci --no-audit --no-fund)
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNATJOIN_TESTS=OFF
cmake --build "$build" -j 2 --target natjoin
c++ -std=c++17 -O2 -Wall -Wextra -o "$build/bench-gen" bench/gen.cpp

mkdir -p "$data"
python3 bench/run.py --natjoin "$build/natjoin" --gen "$build/bench-gen" \
  --data "$data"
