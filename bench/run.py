#!/usr/bin/env python3
"""Times natjoin against SQLite and DuckDB on the benchmark scenarios, and
natjoin alone on hostile inputs and under a small memory limit.

Usage: run.py --natjoin BIN --gen BIN --data DIR

For every scenario it writes the data set with the generator, runs the tools
in turn (natjoin, natjoin-1cpu, sqlite, duckdb, duckdb-fast, natjoin, ...)
under GNU time, and checks that every other tool's result rows, as written in
the last round, equal natjoin's as sorted multisets. natjoin-1cpu is the same
natjoin binary pinned to CPU 0 (taskset -c 0); natjoin-256m is natjoin under
a 256 MiB data limit (prlimit --data), whose output must be natjoin's byte
for byte, and duckdb-256m DuckDB with memory_limit='256MB'. Before the
last round each output is removed as soon as its run ends. After the runs
it measures the machine's copy floor (copy_floor(): cat copying the input
file and natjoin's output to a new file each, from the page cache). Then it
prints the median wall time, CPU time (user + sys) and peak RSS of each
tool with the natjoin/peer ratios, natjoin's speed-up over natjoin-1cpu,
natjoin's wall time against the copy floor, and whether natjoin meets its
targets (see targets()). Any mismatch or failed run stops it with a
non-zero status; a target not met does not.

Environment: SCALE (default 1) sizes the data (SCALE=10: ten times the rows,
and for cross ten times the result rows; see gen.cpp); BENCH_REPS (default 3)
is the number of runs per tool; BENCH_SCENARIOS (default "pkfk chain3 m2m
cross hostile limits") picks scenarios, "hostile" being the hostile table
and "limits" the memory-limit check below; BENCH_SQLITE=0 skips SQLite.
BENCH_CPUS (default "0,1") lists the CPUs every run is pinned to, so that a
run on a larger machine is measured as on the two-CPU machine the targets
were set for; BENCH_CPUS=all pins nothing.
From SCALE=100 (HUGE) on, pkfk is the one scenario (BENCH_SCENARIOS
defaults to "pkfk", and may add hostile and limits) and only natjoin,
natjoin-1cpu and duckdb run (HUGE_TOOLS). A full run (every scenario, the
hostile table and the memory-limit check, at SCALE=1 or SCALE=10; pkfk
alone at SCALE=100) writes the tables, data file and chart to
bench/results.{md,dat,png}, bench/results-10.{md,dat,png} or
bench/results-100.{md,dat,png} and copies the .md file into README.md,
between the lines readme_markers() names; other runs write them to
DIR/results (only the .md file when no scenario ran).

The hostile table (BENCH_SCENARIOS=hostile alone runs only it) times natjoin
on small crafted inputs, gen.cpp's cases types, wide, repeated, collide,
empty, onetype, product and twice, against a benign input of the same size
each (see gen.cpp; SCALE does not apply). Each input runs BENCH_REPS times,
natjoin alone, killed after HOSTILE_LIMIT seconds; a run killed so ends the
runs of its input and counts as "> HOSTILE_LIMIT s". The table gives the
median wall times and peak RSS (from GNU time), their ratios, the lines
natjoin wrote to standard error, and whether natjoin meets its targets (see
hostile_targets()); the outputs are not compared with peers.

The memory-limit check (BENCH_SCENARIOS=limits alone runs only it) runs
natjoin once without a limit and once as natjoin-64m, under prlimit
--data=LIMITS_DATA (64 MiB), on every hostile and benign input, on those of
gen.cpp's cases empty20k and shared (LIMITS_ONLY), and on each scenario's
input.txt in DIR that was written at SCALE=1 (it does not write them).
Each run is killed after HOSTILE_LIMIT seconds. Its table gives both runs'
status, wall time and peak RSS, whether the two outputs are the same bytes
(cmp), and the verdict: "met" when natjoin-64m ends with status 0 and
writes natjoin's bytes. A run that fails here is reported, not fatal.
"""

import argparse
import datetime
import json
import math
import os
import platform
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = ["pkfk", "chain3", "m2m", "cross"]
# The relations of each scenario, in join order.
RELATIONS = {"pkfk": ["R1", "S"], "chain3": ["R1", "R2", "R3"],
             "m2m": ["R1", "S"], "cross": ["R1", "S"]}
TOOLS = ["natjoin", "natjoin-1cpu", "natjoin-256m", "sqlite", "duckdb",
         "duckdb-fast", "duckdb-256m"]
# The tools that are natjoin and write its output format.
NATJOINS = ["natjoin", "natjoin-1cpu", "natjoin-256m"]
# The bounded runs: natjoin under a 256 MiB data limit (prlimit --data),
# DuckDB with memory_limit='256MB'; each is compared with the other.
BOUNDED = {"natjoin-256m": "duckdb-256m", "duckdb-256m": "natjoin-256m"}
LIMIT = 256 * 1024 * 1024
# The DuckDB setting each scenario's targets compare with.
REFERENCE = {"pkfk": "duckdb", "chain3": "duckdb", "m2m": "duckdb",
             "cross": "duckdb-fast"}
MIB = 1024 * 1024
# The scales of a full run, and the name of the files each writes in bench/.
FULL_RUNS = {1: "results", 10: "results-10", 100: "results-100"}
# From this scale on, the SCALE=10 targets apply (see targets()).
LARGE = 10
# From this scale on, only pkfk runs, and only HUGE_TOOLS: the other
# scenarios and tools would take hours, or tens of GB more disk.
HUGE = 100
HUGE_TOOLS = ["natjoin", "natjoin-1cpu", "duckdb"]
# The most natjoin's pkfk wall time may be over the copy floor (see
# copy_floor()), checked from SCALE=LARGE on.
FLOOR_FACTOR = 5
README = os.path.join(os.path.dirname(BENCH), "README.md")
# The hostile cases of gen.cpp, each with the most its natjoin wall time may
# be over that of its benign input.
HOSTILE = {"types": 5, "wide": 5, "repeated": 5, "collide": 3, "empty": 5,
           "onetype": 5, "product": 5, "twice": 5}
# gen.cpp's cases that only the memory-limit check runs.
LIMITS_ONLY = ["empty20k", "shared"]
# The hostile cases whose natjoin peak RSS, too, may be at most HOSTILE[case]
# times that of the benign input.
HOSTILE_RSS = ["empty", "onetype", "product", "twice"]
# A natjoin run on a hostile case or its benign input is killed after this
# many seconds.
HOSTILE_LIMIT = 120
# The most lines natjoin may write to standard error on a hostile input.
HOSTILE_STDERR = 100
# The memory-limit check runs natjoin under this data limit (prlimit
# --data) as natjoin-64m; its output must be natjoin's without it.
LIMITS_DATA = 64 * MIB


def readme_markers(name):
    """The lines in README.md between which a full run puts bench/NAME.md;
    tests/readme_bench_check.sh checks that the two still agree."""
    return (f"<!-- bench/{name}.md begins: written by bench/run.py -->",
            f"<!-- bench/{name}.md ends -->")


def fail(message):
    """Prints a message to standard error and exits with status 1."""
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(1)


def shell(script):
    """Runs a bash script with pipefail; fails the bench if it fails."""
    done = subprocess.run(["bash", "-c", "set -euo pipefail; " + script])
    if done.returncode != 0:
        fail(f"failed ({done.returncode}): {script}")


def commands(natjoin, scenario, data):
    """Returns {tool: (argv, output file)} for one scenario's data dir."""
    csvs = [os.path.join(data, f"{r}.csv") for r in RELATIONS[scenario]]
    out = {t: os.path.join(data, f"out.{t}") for t in TOOLS}
    sqlite = ["sqlite3", ":memory:", "-cmd", ".mode csv"]
    for name, csv in zip(RELATIONS[scenario], csvs):
        sqlite += ["-cmd", f'.import "{csv}" {name}']
    sqlite += ["-cmd", ".headers off", "-cmd", f'.output "{out["sqlite"]}"',
               f"SELECT * FROM {' NATURAL JOIN '.join(RELATIONS[scenario])};"]
    duckdb = ["node", os.path.join(BENCH, "duckdb_join.mjs")]
    natjoin_argv = [natjoin, os.path.join(data, "input.txt")]
    return {
        "natjoin": (natjoin_argv + [out["natjoin"]], out["natjoin"]),
        "natjoin-1cpu": (["taskset", "-c", "0"] + natjoin_argv
                         + [out["natjoin-1cpu"]], out["natjoin-1cpu"]),
        "sqlite": (sqlite, out["sqlite"]),
        "duckdb": (duckdb + [out["duckdb"]] + csvs, out["duckdb"]),
        "duckdb-fast": (duckdb + ["--fast", out["duckdb-fast"]] + csvs,
                        out["duckdb-fast"]),
        "natjoin-256m": (["prlimit", f"--data={LIMIT}"] + natjoin_argv
                         + [out["natjoin-256m"]], out["natjoin-256m"]),
        "duckdb-256m": (duckdb + ["--memory-limit=256MB", out["duckdb-256m"]]
                        + csvs, out["duckdb-256m"]),
    }


def measure(argv, time_file, may_fail=False):
    """Runs argv under GNU time; returns (wall s, cpu s, peak RSS bytes), or
    with may_fail None when it fails."""
    done = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o",
                           time_file] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    if done.returncode != 0 and may_fail:
        reason = [line for line in done.stderr.splitlines() if "Error" in line]
        print(f"  failed: {reason[0] if reason else done.returncode}",
              flush=True)
        return None
    if done.returncode != 0:
        fail(f"{shlex.join(argv)} exited with {done.returncode}:\n"
             f"{done.stderr}")
    with open(time_file) as f:
        wall, user, system, rss_kib = f.read().split()[-4:]
    return float(wall), float(user) + float(system), int(rss_kib) * 1024


def expected_columns(data, scenario):
    """The field names of the join, merged from the CSV headers in order."""
    columns = []
    for r in RELATIONS[scenario]:
        with open(os.path.join(data, f"{r}.csv")) as f:
            for name in f.readline().strip().split(","):
                if name not in columns:
                    columns.append(name)
    return columns


def result_block(natjoin_out):
    """The line number and field names of natjoin's last "result(" header."""
    found = subprocess.run(["grep", "-n", "^result(", natjoin_out],
                           capture_output=True, text=True).stdout
    if not found:
        fail(f"{natjoin_out}: no result block")
    number, header = found.splitlines()[-1].split(":", 1)
    fields = header[len("result("):-1].split(", ")
    return int(number), [field.split(" ")[0] for field in fields]


def same_as_natjoin(scenario, outputs):
    """Removes the output of every other natjoin run that is natjoin's byte
    for byte, as natjoin-256m's must be (else the bench fails) and
    natjoin-1cpu's most likely is; returns those runs' tools."""
    same = [t for t in outputs if t != "natjoin" and t in NATJOINS and
            subprocess.run(["cmp", "-s", outputs["natjoin"],
                            outputs[t]]).returncode == 0]
    if "natjoin-256m" in outputs and "natjoin-256m" not in same:
        fail(f"{scenario}: natjoin-256m's output differs from natjoin's")
    for tool in same:
        os.remove(outputs[tool])
    return same


def check(scenario, data, outputs, same):
    """Compares every tool's rows with natjoin's as sorted multisets, but
    for the tools in `same`, whose outputs were natjoin's very bytes (see
    same_as_natjoin()). Each output is removed once sorted and each sorted
    file once it matched, so the disk holds little more than the outputs of
    one round (at SCALE=10, cross writes about 2 GB per tool; sort keeps its
    temporary files in DATA too); a mismatch keeps the sorted files."""
    want = expected_columns(data, scenario)
    sort = f"LC_ALL=C sort -S 512M -T {shlex.quote(data)}"

    def sorted_rows(tool):
        """Sorts the rows of a tool's output into a file, then removes the
        output; returns the sorted file's name."""
        out = outputs[tool]
        dest = out + ".sorted"
        q_out, q_sorted = shlex.quote(out), shlex.quote(dest)
        if tool in NATJOINS:
            line, header = result_block(out)
            if header != want:
                fail(f"{scenario}: {tool}'s result columns are {header}, "
                     f"the peers' {want}")
            # The rows of the last block: after the "result(" header line,
            # up to the next empty line.
            shell(f"tail -n +{line + 1} {q_out} | "
                  f"awk 'done {{ next }} $0 == \"\" {{ done = 1; next }} 1' | "
                  f"{sort} > {q_sorted}")
        else:
            shell(f"{sort} {q_out} > {q_sorted}")
        os.remove(out)
        return dest

    reference = sorted_rows("natjoin")
    with open(reference, "rb") as f:
        rows = sum(1 for _ in f)
    mismatched = []
    for tool in outputs:
        if tool == "natjoin" or tool in same:
            continue
        mine = sorted_rows(tool)
        if subprocess.run(["cmp", "-s", reference, mine]).returncode == 0:
            os.remove(mine)
            continue
        mismatched.append(tool)
        print(f"MISMATCH {scenario}: natjoin and {tool} differ "
              f"(< natjoin, > {tool}, sorted; files kept: {reference}, "
              f"{mine}):", file=sys.stderr)
        subprocess.run(f"diff {shlex.quote(reference)} {shlex.quote(mine)} "
                       f"| head -n 10", shell=True, stdout=sys.stderr)
    if mismatched:
        fail(f"{scenario}: wrong result: natjoin differs from "
             f"{', '.join(mismatched)}")
    os.remove(reference)
    print(f"  check {scenario}: {rows} rows, "
          f"{' = '.join(outputs)}", flush=True)


def copy_floor(data, natjoin_out, reps):
    """The machine's copy floor for one scenario: the median wall times of
    `cat input.txt > NEW` and of `cat NATJOIN_OUT > NEW` over reps runs
    each, both files read once before so that both come from the page
    cache, NEW a new file in DATA each time, removed after; returns (input
    copy s, output copy s)."""
    sources = [os.path.join(data, "input.txt"), natjoin_out]
    for source in sources:
        shell(f"cat {shlex.quote(source)} > /dev/null")
    copy = os.path.join(data, "floor.copy")
    times = [[], []]
    for _ in range(reps):
        for i, source in enumerate(sources):
            start = time.perf_counter()
            with open(copy, "wb") as f:
                done = subprocess.run(["cat", source], stdout=f)
            times[i].append(time.perf_counter() - start)
            os.remove(copy)
            if done.returncode != 0:
                fail(f"cat {source} exited with {done.returncode}")
    return tuple(statistics.median(t) for t in times)


def run_scenario(args, scenario, tools, reps):
    """Generates, runs and checks one scenario and measures its copy floor;
    returns ({tool: [runs]}, copy_floor())."""
    data = os.path.join(args.data, scenario)
    os.makedirs(data, exist_ok=True)
    shell(f"{shlex.quote(args.gen)} {scenario} {shlex.quote(data)}")
    cmds = commands(os.path.abspath(args.natjoin), scenario, data)
    runs = {tool: [] for tool in tools}
    time_file = os.path.join(data, "time.txt")
    for rep in range(reps):
        last = rep == reps - 1
        for tool in tools:
            # Every tool writes a new file: natjoin syncs one it replaces.
            if os.path.exists(cmds[tool][1]):
                os.unlink(cmds[tool][1])
            # DuckDB within its memory limit may run out of it.
            run = measure(cmds[tool][0], time_file, tool == "duckdb-256m")
            runs[tool].append(run)
            # Only the last round's outputs are checked: the disk holds
            # one output at a time before it.
            if not last and os.path.exists(cmds[tool][1]):
                os.unlink(cmds[tool][1])
            if run is not None:
                wall, cpu, rss = run
                print(f"  {scenario} run {rep + 1}/{reps} {tool:<12} "
                      f"{wall:7.2f} s wall {cpu:7.2f} s cpu "
                      f"{rss / MIB:8.1f} MiB", flush=True)
    outputs = {tool: cmds[tool][1] for tool in tools
               if None not in runs[tool]}
    # Before the copy floor, which writes one more output the size of
    # natjoin's, so that the disk need not hold it beside them.
    same = same_as_natjoin(scenario, outputs)
    floor = copy_floor(data, cmds["natjoin"][1], reps)
    print(f"  {scenario} copy floor (median of {reps}): input "
          f"{floor[0]:.3f} s + natjoin's output {floor[1]:.3f} s = "
          f"{sum(floor):.3f} s", flush=True)
    check(scenario, data, outputs, same)
    return runs, floor


FAILED = (math.nan, math.nan, math.nan)


def medians(runs):
    """{(scenario, tool): (wall, cpu, rss)} medians of each measure, or
    FAILED for a tool that failed a run."""
    return {key: FAILED if None in rs else
            tuple(statistics.median(r[i] for r in rs) for i in range(3))
            for key, rs in runs.items()}


def ratio(a, b):
    """a / b with two decimals, or "-" when b is 0 or either failed."""
    return f"{a / b:.2f}" if b > 0 and not math.isnan(a) else "-"


def table_rows(med, scenarios, tools):
    """Rows of the result table as lists of strings."""
    rows = []
    for s in scenarios:
        nj = med[(s, "natjoin")]
        for t in tools:
            wall, cpu, rss = med[(s, t)]
            # natjoin-1cpu is natjoin itself: its row has speed_up_rows().
            # The bounded DuckDB run compares with the bounded natjoin run.
            own = t in NATJOINS
            mine = med[(s, BOUNDED[t])] if t in BOUNDED else nj
            ratio_wall = "" if own else ratio(mine[0], wall)
            ratio_rss = "" if own else ratio(mine[2], rss)
            if math.isnan(wall):
                rows.append([s, t, "failed", "", "", "", ""])
                continue
            rows.append([s, t, f"{wall:.2f}", f"{cpu:.2f}",
                         f"{rss / MIB:.1f}", ratio_wall, ratio_rss])
    return rows


HEADER = ["scenario", "tool", "wall s", "cpu s", "peak RSS MiB",
          "natjoin/peer wall", "natjoin/peer RSS"]


SPEED_UP_HEADER = ["scenario", "natjoin wall s", "natjoin-1cpu wall s",
                   "speed-up"]


def cpus():
    """The number of CPUs natjoin may run on."""
    return len(os.sched_getaffinity(0))


def speed_up_rows(med, scenarios):
    """Rows of the speed-up table: natjoin-1cpu wall / natjoin wall."""
    rows = []
    for s in scenarios:
        nj, one = med[(s, "natjoin")][0], med[(s, "natjoin-1cpu")][0]
        rows.append([s, f"{nj:.2f}", f"{one:.2f}", ratio(one, nj)])
    return rows


def full_run_wall(scale, scenario):
    """natjoin's median wall time in the data file of the last full run at
    `scale` (FULL_RUNS: bench/results.dat for SCALE=1), or None when there
    is none."""
    try:
        with open(os.path.join(BENCH, f"{FULL_RUNS[scale]}.dat")) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    # "# scenario, then the median wall s and ... of: natjoin sqlite ..."
    tools = lines[0].split(":", 1)[1].split() if lines else []
    if "natjoin" not in tools:
        return None
    for line in lines[1:]:
        fields = line.split()
        if fields and fields[0] == scenario:
            return float(fields[1 + tools.index("natjoin")])
    return None


def floor_rows(med, floors, scenarios):
    """Rows of the copy-floor table: natjoin's wall time, the times of the
    copy floor's two copies and their sum, and natjoin's wall time over
    that sum."""
    rows = []
    for s in scenarios:
        nj = med[(s, "natjoin")][0]
        copy_in, copy_out = floors[s]
        floor = copy_in + copy_out
        rows.append([s, f"{nj:.2f}", f"{copy_in:.3f}", f"{copy_out:.3f}",
                     f"{floor:.3f}", ratio(nj, floor)])
    return rows


FLOOR_HEADER = ["scenario", "natjoin wall s", "copy input s",
                "copy output s", "copy floor s", "natjoin/floor"]


def floor_intro(reps):
    """The sentence before the copy-floor table."""
    return ("Copy floor: the wall time of `cat` copying natjoin's input "
            "file, and then its output file, to a new file, each read from "
            f"the page cache (median of {reps} runs each); natjoin/floor is "
            "natjoin's median wall time over their sum:")


def base_scale(scale):
    """The scale of the full run whose natjoin pkfk time the scale targets
    compare with: the largest of FULL_RUNS at most a tenth of scale (1 at
    SCALE=10, 10 at SCALE=100)."""
    below = [b for b in FULL_RUNS if b * 10 <= scale]
    return max(below) if below else None


def targets(med, scenarios, scale, floors):
    """natjoin's targets as [(text, verdict)], the verdict "met", "not met"
    or "not checked ..." (DuckDB with default settings unless named):

    - pkfk, chain3, m2m: natjoin's wall time and peak RSS at most half of
      duckdb's; from SCALE=100 on, for pkfk, its wall time at most 0.33
      and its peak RSS at most 0.25 of duckdb's;
    - cross: natjoin's wall time at most a quarter of duckdb-fast's, and
      below SCALE=10 its peak RSS at most 32 MiB;
    - pkfk, chain3: natjoin-1cpu's wall time at least 1.5 times natjoin's;
      checked from SCALE=10 on, shown at every scale;
    - from SCALE=10 on, pkfk: natjoin's wall time at most 1.1 x SCALE / B
      times its time in the last full run at SCALE=B, B = base_scale()
      (11 x its SCALE=1 time in bench/results.dat at SCALE=10, 11 x its
      SCALE=10 time in bench/results-10.dat at SCALE=100); not checked
      without that file;
    - pkfk: natjoin's wall time at most FLOOR_FACTOR times the copy floor
      (copy_floor()); checked from SCALE=10 on, shown at every scale;
    - pkfk, chain3: natjoin-256m's peak RSS at most 320 MiB and its wall
      time at most duckdb-256m's; checked from SCALE=10 on (below it the
      fold in memory fits the limit), shown at every scale (when run)."""
    large = scale >= LARGE
    found = []

    def add(scenario, text, ok):
        found.append((f"{scenario}: {text}", "met" if ok else "not met"))

    def add_large(scenario, text, ok):
        """A target checked from SCALE=LARGE on, shown below it."""
        if large:
            add(scenario, text, ok)
        else:
            found.append((f"{scenario}: {text}",
                          f"not checked below SCALE={LARGE}"))

    for s in scenarios:
        nj_wall, _, nj_rss = med[(s, "natjoin")]
        ref = REFERENCE[s]
        ref_wall, _, ref_rss = med[(s, ref)]
        if s == "cross":
            add(s, f"natjoin wall {nj_wall:.2f} s <= 0.25 x {ref} "
                f"{ref_wall:.2f} s", nj_wall <= 0.25 * ref_wall)
            if not large:
                add(s, f"natjoin peak RSS {nj_rss / MIB:.1f} MiB <= 32 MiB",
                    nj_rss <= 32 * MIB)
        else:
            huge = s == "pkfk" and scale >= HUGE
            wall_factor, rss_factor = (0.33, 0.25) if huge else (0.5, 0.5)
            add(s, f"natjoin wall {nj_wall:.2f} s <= {wall_factor:g} x {ref} "
                f"{ref_wall:.2f} s", nj_wall <= wall_factor * ref_wall)
            add(s, f"natjoin peak RSS {nj_rss / MIB:.1f} MiB <= "
                f"{rss_factor:g} x {ref} {ref_rss / MIB:.1f} MiB",
                nj_rss <= rss_factor * ref_rss)
        if s in ("pkfk", "chain3"):
            one = med[(s, "natjoin-1cpu")][0]
            add_large(s, f"natjoin-1cpu wall {one:.2f} s >= 1.5 x natjoin "
                      f"{nj_wall:.2f} s (speed-up {ratio(one, nj_wall)})",
                      one >= 1.5 * nj_wall)
        if s in ("pkfk", "chain3") and (s, "natjoin-256m") in med:
            b_wall, _, b_rss = med[(s, "natjoin-256m")]
            d_wall = med[(s, "duckdb-256m")][0]
            # A DuckDB run out of memory is slower than any that finished.
            d_text = "failed" if math.isnan(d_wall) else f"{d_wall:.2f} s"
            add_large(s, f"natjoin-256m peak RSS {b_rss / MIB:.1f} MiB <= "
                      "320 MiB", b_rss <= 320 * MIB)
            add_large(s, f"natjoin-256m wall {b_wall:.2f} s <= duckdb-256m "
                      f"{d_text}", math.isnan(d_wall) or b_wall <= d_wall)
        if s == "pkfk" and large and base_scale(scale) is not None:
            base_at = base_scale(scale)
            factor = 1.1 * scale / base_at
            dat = f"bench/{FULL_RUNS[base_at]}.dat"
            base = full_run_wall(base_at, s)
            if base is None:
                found.append((f"{s}: natjoin wall {nj_wall:.2f} s <= "
                              f"{factor:g} x natjoin's at SCALE={base_at}",
                              f"not checked (no SCALE={base_at} result in "
                              f"{dat})"))
            else:
                add(s, f"natjoin wall {nj_wall:.2f} s <= {factor:g} x "
                    f"{base:.2f} s, natjoin's at SCALE={base_at} ({dat})",
                    nj_wall <= factor * base)
        if s == "pkfk":
            floor = sum(floors[s])
            add_large(s, f"natjoin wall {nj_wall:.2f} s <= {FLOOR_FACTOR} x "
                      f"the copy floor {floor:.3f} s",
                      nj_wall <= FLOOR_FACTOR * floor)
    return found


def text_table(header, rows, names):
    """The table as aligned plain text: the first `names` columns left, the
    numbers after them right."""
    widths = [max(len(r[i]) for r in [header] + rows)
              for i in range(len(header))]
    fmt = lambda r: "  ".join(c.ljust(w) if i < names else c.rjust(w)
                              for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([fmt(header)] + [fmt(r) for r in rows])


def markdown_table(header, rows, names):
    """The table as Markdown lines, aligned as text_table() does."""
    return (["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i < names else "---:"
                            for i in range(len(header))) + "|"]
            + ["| " + " | ".join(r) + " |" for r in rows])


def hostile_inputs(gen, data, case):
    """Writes a hostile case's input.txt and benign.txt to DATA/hostile/CASE
    unless both are there and newer than the generator; returns the dir."""
    out = os.path.join(data, "hostile", case)
    files = [os.path.join(out, f) for f in ("input.txt", "benign.txt")]
    if not all(os.path.exists(f) and os.path.getmtime(f)
               >= os.path.getmtime(gen) for f in files):
        os.makedirs(out, exist_ok=True)
        shell(f"{shlex.quote(gen)} {case} {shlex.quote(out)}")
    return out


def limited_run(argv, limit, may_fail=False):
    """Runs argv under GNU time, killed after `limit` seconds; returns (wall
    s, or math.inf when killed, the lines it wrote to standard error, its
    peak RSS in bytes, math.nan when unknown, its exit status, -N for signal
    N). A failed run fails the bench unless may_fail."""
    killed = threading.Event()

    def kill_group():
        """Kills what is left of the run."""
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it ended just now

    group_kill = threading.Timer(5, kill_group)

    def kill():
        """Kills the run at the limit: first the command, so that time still
        writes its peak RSS, then a little later anything left."""
        killed.set()
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                for pid in f.read().split():
                    os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
        group_kill.start()

    # GNU time gives the command's own peak RSS; wait4 here would give at
    # least this process's, which a child shares until it execs.
    fd, time_file = tempfile.mkstemp(prefix="bench-time-")
    os.close(fd)
    lines, tail = 0, b""
    start = time.perf_counter()
    # In a process group of its own, so that no child outlives the kill
    # holding standard error open.
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", time_file]
                            + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    timer = threading.Timer(limit, kill)
    timer.start()
    # Millions of warnings would not fit in memory: count them as they come,
    # keeping the end for a failure's message.
    while chunk := proc.stderr.read1(1 << 16):
        lines += chunk.count(b"\n")
        tail = (tail + chunk)[-2000:]
    proc.wait()
    wall = time.perf_counter() - start
    timer.cancel()
    group_kill.cancel()
    proc.stderr.close()
    # Before the peak RSS, time may write "Command terminated by signal N"
    # (else its status is the command's); killed in turn, nothing.
    with open(time_file) as f:
        report = f.read().split("\n")
    os.remove(time_file)
    report = [line for line in report if line]
    rss = (int(report[-1]) * 1024 if report and report[-1].isdigit()
           else math.nan)
    status = proc.returncode
    for line in report:
        if line.startswith("Command terminated by signal "):
            status = -int(line.split()[-1])
    # A run that ended by itself just as the limit came counts as ended.
    if killed.is_set() and status != 0:
        return math.inf, lines, rss, status
    if status != 0 and not may_fail:
        fail(f"{shlex.join(argv)} exited with {status}:\n"
             f"{tail.decode(errors='replace')}")
    return wall, lines, rss, status


def run_hostile(args, reps):
    """Times natjoin on every hostile case and its benign input; returns
    {case: (input bytes, hostile (wall, stderr lines, peak RSS), benign
    (wall, stderr lines, peak RSS))}, each wall and RSS the median of the
    runs, each count the largest."""
    natjoin = os.path.abspath(args.natjoin)
    found = {}
    for case in HOSTILE:
        data = hostile_inputs(os.path.abspath(args.gen), args.data, case)
        # A killed natjoin leaves its temporary file beside its output: each
        # run gets an empty directory of its own.
        out_dir = os.path.join(data, "out")
        out = os.path.join(out_dir, "out.txt")
        results = []
        for kind in ("input", "benign"):
            walls, rsses, lines = [], [], 0
            for rep in range(reps):
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                wall, n, rss, _ = limited_run(
                    [natjoin, os.path.join(data, f"{kind}.txt"), out],
                    HOSTILE_LIMIT)
                walls.append(wall)
                rsses.append(rss)
                lines = max(lines, n)
                print(f"  hostile {case} {kind:<6} run {rep + 1}/{reps} "
                      f"{wall_text(wall):>8} s wall {mib_text(rss):>8} MiB "
                      f"{n:9d} stderr lines", flush=True)
                # natjoin is deterministic: one run past the limit will do.
                if wall == math.inf:
                    break
            known = [r for r in rsses if not math.isnan(r)]
            results.append((statistics.median(walls), lines,
                            statistics.median(known) if known else math.nan))
        shutil.rmtree(out_dir, ignore_errors=True)
        size = os.path.getsize(os.path.join(data, "input.txt"))
        found[case] = (size, results[0], results[1])
    return found


def wall_text(wall):
    """A wall time with three decimals, or "> HOSTILE_LIMIT" for a run
    killed at the limit."""
    return f"> {HOSTILE_LIMIT}" if wall == math.inf else f"{wall:.3f}"


def mib_text(rss):
    """A byte count in MiB with one decimal, or "-" when unknown."""
    return "-" if math.isnan(rss) else f"{rss / MIB:.1f}"


def size_text(size):
    """A byte count in KB or MB."""
    return f"{size / 1e3:.1f} KB" if size < 1e6 else f"{size / 1e6:.1f} MB"


def hostile_targets(found):
    """natjoin's targets on the hostile cases as {case: [(text, verdict)]}:
    its wall time at most HOSTILE[case] times that on the benign input, for
    the cases of HOSTILE_RSS its peak RSS too, and at most HOSTILE_STDERR
    lines on standard error. A killed run's lines and RSS are only those
    reached before the kill: below their targets they are "not checked"."""
    targets = {}
    for case, (_, (wall, lines, rss), (benign, _, benign_rss)) in \
            found.items():
        factor = HOSTILE[case]
        killed = wall == math.inf
        at_least = ">= " if killed else ""

        def verdict(ok):
            """The verdict of a count that a kill may have cut short."""
            return ("not met" if not ok else
                    "not checked (run killed)" if killed else "met")

        unknown = math.isnan(rss) or math.isnan(benign_rss)

        targets[case] = [
            (f"{case}: natjoin wall {wall_text(wall)} s <= {factor} x benign "
             f"{wall_text(benign)} s",
             "met" if wall <= factor * benign else "not met")]
        if case in HOSTILE_RSS:
            targets[case].append(
                (f"{case}: natjoin peak RSS {at_least}{mib_text(rss)} MiB <= "
                 f"{factor} x benign {mib_text(benign_rss)} MiB",
                 "not checked (RSS unknown)" if unknown else
                 verdict(rss <= factor * benign_rss)))
        targets[case].append(
            (f"{case}: natjoin stderr lines {at_least}{lines} "
             f"<= {HOSTILE_STDERR}", verdict(lines <= HOSTILE_STDERR)))
    return targets


HOSTILE_HEADER = ["case", "input size", "natjoin wall s", "benign wall s",
                  "wall ratio", "natjoin RSS MiB", "benign RSS MiB",
                  "RSS ratio", "stderr lines", "target"]


def hostile_rows(found, targets):
    """Rows of the hostile table as lists of strings."""
    rows = []
    for case, (size, (wall, lines, rss), (benign, _, benign_rss)) in \
            found.items():
        if wall == math.inf:
            times = (f"> {HOSTILE_LIMIT / benign:.0f}"
                     if 0 < benign < math.inf else "-")
            at_least = ">= "
        else:
            times, at_least = ratio(wall, benign), ""
        met = all(v == "met" for _, v in targets[case])
        rows.append([case, size_text(size), wall_text(wall),
                     wall_text(benign), times,
                     ("" if math.isnan(rss) else at_least) + mib_text(rss),
                     mib_text(benign_rss),
                     ("" if math.isnan(rss) else at_least)
                     + ratio(rss, benign_rss), f"{at_least}{lines}",
                     "met" if met else "not met"])
    return rows


def hostile_markdown(found, reps):
    """The hostile table and its targets as Markdown lines."""
    targets = hostile_targets(found)
    md = [f"Hostile inputs: natjoin on small crafted inputs and on a benign "
          f"input of the same size each (median of {reps} runs; a run is "
          f"killed after {HOSTILE_LIMIT} s, and one so killed ends the runs "
          "of its input; RSS is the peak RSS):", ""]
    md += markdown_table(HOSTILE_HEADER, hostile_rows(found, targets), 1)
    md += ["", "Hostile targets:", ""]
    md += [f"- {t}: {v}" for ts in targets.values() for t, v in ts]
    return md


def limits_inputs(args):
    """The inputs of the memory-limit check as [(name, path)]: every hostile
    case's input and benign input and those of LIMITS_ONLY, written if need
    be, then each scenario's input in DATA that gen.cpp wrote at SCALE=1
    (its first line says so)."""
    gen = os.path.abspath(args.gen)
    inputs = []
    for case in list(HOSTILE) + LIMITS_ONLY:
        data = hostile_inputs(gen, args.data, case)
        inputs += [(case, os.path.join(data, "input.txt")),
                   (f"{case} benign", os.path.join(data, "benign.txt"))]
    for s in SCENARIOS:
        path = os.path.join(args.data, s, "input.txt")
        try:
            with open(path, "rb") as f:
                title = f.readline().rstrip(b"\r\n")
        except OSError:
            title = None
        if title == f"bench {s} SCALE=1".encode():
            inputs.append((f"{s} SCALE=1", path))
        else:
            print(f"  limits: no SCALE=1 input of {s} in {args.data}; "
                  "left out", flush=True)
    return inputs


def status_text(wall, status):
    """An exit status as text: "killed" at the time limit, a signal's
    name, or the number."""
    if wall == math.inf:
        return "killed"
    if status < 0:
        try:
            return signal.Signals(-status).name
        except ValueError:
            return f"signal {-status}"
    return str(status)


def run_limits(args):
    """Runs natjoin once on every input of limits_inputs() without a limit
    and once as natjoin-64m, under a data limit of LIMITS_DATA, each killed
    after HOSTILE_LIMIT seconds; returns {name: (input bytes, natjoin (wall,
    peak RSS, status), natjoin-64m (wall, peak RSS, status), same bytes)},
    same bytes None unless both ended with status 0."""
    natjoin = os.path.abspath(args.natjoin)
    bounded = ["prlimit", f"--data={LIMITS_DATA}"]
    found = {}
    for name, path in limits_inputs(args):
        # Each run writes into an empty directory of its own (see
        # run_hostile()); the outputs are compared by cmp, not read here.
        out_dir = os.path.join(os.path.dirname(path), "limits")
        shutil.rmtree(out_dir, ignore_errors=True)
        runs, outs = [], []
        for tool, prefix in (("natjoin", []), ("natjoin-64m", bounded)):
            os.makedirs(os.path.join(out_dir, tool))
            out = os.path.join(out_dir, tool, "out.txt")
            wall, _, rss, status = limited_run(prefix + [natjoin, path, out],
                                               HOSTILE_LIMIT, may_fail=True)
            runs.append((wall, rss, status))
            outs.append(out)
            print(f"  limits {name:<18} {tool:<11} {wall_text(wall):>8} s "
                  f"wall {mib_text(rss):>8} MiB status "
                  f"{status_text(wall, status)}", flush=True)
        same = None
        if all(wall < math.inf and status == 0 for wall, _, status in runs):
            same = subprocess.run(["cmp", "-s"] + outs).returncode == 0
        shutil.rmtree(out_dir, ignore_errors=True)
        found[name] = (os.path.getsize(path), runs[0], runs[1], same)
    return found


def limits_verdict(free, bounded, same):
    """The memory-limit verdict of one input: "met" when natjoin-64m ended
    with status 0 and wrote natjoin's bytes, "not checked" when only
    natjoin without a limit failed."""
    if bounded[0] == math.inf or bounded[2] != 0 or same is False:
        return "not met"
    if same is None:
        return f"not checked (natjoin: {status_text(free[0], free[2])})"
    return "met"


LIMITS_HEADER = ["input", "input size", "natjoin status", "natjoin wall s",
                 "natjoin RSS MiB", "natjoin-64m status",
                 "natjoin-64m wall s", "natjoin-64m RSS MiB", "same bytes",
                 "verdict"]


def limits_rows(found):
    """Rows of the memory-limit table as lists of strings."""
    rows = []
    for name, (size, free, bounded, same) in found.items():
        runs = []
        for wall, rss, status in (free, bounded):
            runs += [status_text(wall, status), wall_text(wall),
                     mib_text(rss)]
        rows.append([name, size_text(size)] + runs +
                    ["-" if same is None else "yes" if same else "no",
                     limits_verdict(free, bounded, same)])
    return rows


def limits_intro():
    """The sentence before the memory-limit table."""
    return (f"Memory limit: natjoin on every hostile and benign input, on "
            f"those of {' and '.join(LIMITS_ONLY)}, and on the SCALE=1 "
            f"scenario inputs when present, without a limit and "
            f"as natjoin-64m, under prlimit --data={LIMITS_DATA} "
            f"({LIMITS_DATA // MIB} MiB), one run each, killed after "
            f"{HOSTILE_LIMIT} s; the target is status 0 and the same output "
            "bytes under the limit:")


def limits_markdown(found):
    """The memory-limit table as Markdown lines."""
    return ([limits_intro(), ""] +
            markdown_table(LIMITS_HEADER, limits_rows(found), 1))


def output_text(argv):
    """The first line a command prints, or "?" if it cannot run."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True)
        return done.stdout.strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def machine():
    """A one-paragraph description of the machine and the tool versions."""
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    # A run of the hostile table alone needs no DuckDB.
    try:
        with open(os.path.join(BENCH, "node_modules", "@duckdb", "node-api",
                               "package.json")) as f:
            duckdb = json.load(f)["version"]
    except OSError:
        duckdb = "?"
    commit = output_text(["git", "-C", BENCH, "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", os.path.dirname(BENCH), "diff",
                            "--quiet", "HEAD", "--", "src", "CMakeLists.txt"])
    if dirty.returncode != 0:
        commit += " with local changes"
    sqlite = output_text(["sqlite3", "--version"]).split(" ")[0]
    node = output_text(["node", "--version"])
    cpus = (f"{os.cpu_count()} cores"
            if len(os.sched_getaffinity(0)) == os.cpu_count() else
            f"{len(os.sched_getaffinity(0))} of its {os.cpu_count()} CPUs")
    return (f"{cpu}, {cpus}, {mem_kib / MIB:.0f} GiB RAM, "
            f"Linux {platform.release()}; natjoin {commit} (Release), "
            f"SQLite {sqlite}, DuckDB @duckdb/node-api {duckdb} on Node.js "
            f"{node}; {datetime.date.today().isoformat()}")


def splice_readme(readme, name, text):
    """Replaces the lines between the README markers of bench/NAME.md in
    readme with text, which ends with a newline."""
    begin, end = readme_markers(name)
    if not text.endswith("\n"):
        fail(f"{readme}: the text to put between the markers must end with "
             "a newline")
    with open(readme, encoding="utf-8", newline="") as f:
        lines = f.readlines()
    marks = [line.rstrip("\r\n") for line in lines]
    begins = [i for i, m in enumerate(marks) if m == begin]
    ends = [i for i, m in enumerate(marks) if m == end]
    if len(begins) != 1 or len(ends) != 1 or begins[0] > ends[0]:
        fail(f"{readme}: needs one line {begin!r} and after it one "
             f"line {end!r}")
    lines[begins[0] + 1:ends[0]] = [text]
    with open(readme, "w", encoding="utf-8", newline="") as f:
        f.write("".join(lines))


def write_results(out_dir, name, med, floors, scenarios, tools, found, reps,
                  scale, extra_md, readme=None):
    """Writes NAME.md, with the Markdown lines extra_md (the hostile and
    memory-limit tables) after the tables of the scenarios, and when some
    scenario ran NAME.dat and the chart NAME.png, to out_dir; with a
    readme, then also puts NAME.md between its markers there."""
    os.makedirs(out_dir, exist_ok=True)
    md = [f"Median of {reps} runs, SCALE={scale:g}. Machine: {machine()}.",
          ""]
    if scenarios:
        md += ["Ratios are natjoin/peer; below 1, natjoin is faster or "
               "smaller. natjoin-1cpu is natjoin pinned to one CPU "
               "(`taskset -c 0`).", ""]
        md += markdown_table(HEADER, table_rows(med, scenarios, tools), 2)
        md += ["", f"Speed-up of natjoin on {cpus()} CPUs over "
               "natjoin-1cpu (natjoin-1cpu wall / natjoin wall):", ""]
        md += markdown_table(SPEED_UP_HEADER, speed_up_rows(med, scenarios),
                             1)
        md += ["", floor_intro(reps), ""]
        md += markdown_table(FLOOR_HEADER, floor_rows(med, floors, scenarios),
                             1)
        md += ["", "Targets:", ""] + [f"- {t}: {v}" for t, v in found]
        if extra_md:
            md += [""]
    md += extra_md
    md_text = "\n".join(md) + "\n"
    with open(os.path.join(out_dir, f"{name}.md"), "w", encoding="utf-8",
              newline="") as f:
        f.write(md_text)
    if not scenarios:
        if readme:
            splice_readme(readme, name, md_text)
        print(f"\nwrote {out_dir}/{name}.md")
        return
    dat = os.path.join(out_dir, f"{name}.dat")
    with open(dat, "w") as f:
        f.write(f"# scenario, then the median wall s and the median peak RSS "
                f"MiB of: {' '.join(tools)}\n")
        for s in scenarios:
            # gnuplot leaves out a failed run's NaN.
            walls = [f"{med[(s, t)][0]:.2f}" for t in tools]
            rsses = [f"{med[(s, t)][2] / MIB:.1f}" for t in tools]
            f.write(" ".join([s] + walls + rsses) + "\n")
    png = os.path.join(out_dir, f"{name}.png")
    settings = (f"datafile={dat!r}; outfile={png!r}; "
                f"tools={' '.join(tools)!r}; reps={reps}; scale={scale:g}")
    shell(f"gnuplot -e {shlex.quote(settings)} "
          f"{shlex.quote(os.path.join(BENCH, 'plot.gp'))}")
    # Last, so that README.md without the markers loses no file of a run.
    if readme:
        splice_readme(readme, name, md_text)
    print(f"\nwrote {out_dir}/{name}.md, {name}.dat, {name}.png"
          + (f"; copied {name}.md into {readme}" if readme else ""))


def pin_cpus():
    """Pins this process, and so every run it starts, to BENCH_CPUS."""
    chosen = os.environ.get("BENCH_CPUS", "0,1")
    if chosen == "all":
        return
    cpus = {int(c) for c in chosen.split(",")}
    if not cpus <= os.sched_getaffinity(0):
        fail(f"BENCH_CPUS={chosen}: not all of them are this process's CPUs")
    os.sched_setaffinity(0, cpus)


def main():
    pin_cpus()
    parser = argparse.ArgumentParser()
    parser.add_argument("--natjoin", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--data", required=True)
    args = parser.parse_args()
    scale = float(os.environ.get("SCALE", "1"))
    reps = int(os.environ.get("BENCH_REPS", "3"))
    if not scale > 0:
        fail("SCALE must be above 0")
    everything = SCENARIOS + ["hostile", "limits"]
    # A full run: every scenario, the hostile table and the memory-limit
    # check; from SCALE=HUGE on, pkfk alone.
    default = ["pkfk"] if scale >= HUGE else everything
    chosen = os.environ.get("BENCH_SCENARIOS", " ".join(default)).split()
    unknown = [s for s in chosen if s not in everything]
    if unknown or not chosen or reps < 1:
        fail(f"BENCH_SCENARIOS must name some of {' '.join(everything)} "
             f"and BENCH_REPS be at least 1")
    scenarios = [s for s in chosen if s in SCENARIOS]
    if scale >= HUGE and scenarios not in ([], ["pkfk"]):
        fail(f"from SCALE={HUGE} on, pkfk is the one scenario that runs")
    if scale >= HUGE:
        tools = HUGE_TOOLS
    else:
        tools = [t for t in TOOLS if t != "sqlite"
                 or os.environ.get("BENCH_SQLITE", "1") != "0"]

    runs, floors = {}, {}
    for s in scenarios:
        print(f"{s}:", flush=True)
        scenario_runs, floors[s] = run_scenario(args, s, tools, reps)
        for tool, rs in scenario_runs.items():
            runs[(s, tool)] = rs
    med = medians(runs)
    found = targets(med, scenarios, scale, floors)
    if scenarios:
        print(f"\nMedian of {reps} runs, SCALE={scale:g}; ratios are "
              "natjoin/peer (below 1: natjoin is faster or smaller).\n")
        print(text_table(HEADER, table_rows(med, scenarios, tools), 2))
        print(f"\nSpeed-up of natjoin on {cpus()} CPUs over natjoin-1cpu "
              "(natjoin-1cpu wall / natjoin wall):\n")
        print(text_table(SPEED_UP_HEADER, speed_up_rows(med, scenarios), 1))
        print(f"\n{floor_intro(reps)}\n")
        print(text_table(FLOOR_HEADER, floor_rows(med, floors, scenarios), 1))
        print("\nTargets:")
        print("\n".join(f"  {t}: {v}" for t, v in found))
        met = sum(v == "met" for _, v in found)
        missed = sum(v == "not met" for _, v in found)
        print(f"  {met} met, {missed} not met, {len(found) - met - missed} "
              "not checked")
    hostile_md = []
    if "hostile" in chosen:
        print("\nhostile:" if scenarios else "hostile:", flush=True)
        hostile = run_hostile(args, reps)
        hostile_md = hostile_markdown(hostile, reps)
        verdicts = hostile_targets(hostile)
        print(f"\nHostile inputs, median of {reps} runs (a run is killed "
              f"after {HOSTILE_LIMIT} s):\n")
        print(text_table(HOSTILE_HEADER, hostile_rows(hostile, verdicts), 1))
        print("\nHostile targets:")
        print("\n".join(f"  {t}: {v}" for ts in verdicts.values()
                        for t, v in ts))
    limits_md = []
    if "limits" in chosen:
        print("\nlimits:" if scenarios or "hostile" in chosen else "limits:",
              flush=True)
        limits = run_limits(args)
        limits_md = limits_markdown(limits)
        rows = limits_rows(limits)
        print(f"\n{limits_intro()}\n")
        print(text_table(LIMITS_HEADER, rows, 1))
        met = sum(r[-1] == "met" for r in rows)
        missed = sum(r[-1] == "not met" for r in rows)
        print(f"  {met} met, {missed} not met, {len(rows) - met - missed} "
              "not checked")
    full = scale in FULL_RUNS and chosen == default
    name = FULL_RUNS[scale] if full else "results"
    out_dir = BENCH if full else os.path.join(args.data, "results")
    extra_md = hostile_md + ([""] if hostile_md and limits_md else [])
    write_results(out_dir, name, med, floors, scenarios, tools, found, reps,
                  scale, extra_md + limits_md, README if full else None)


if __name__ == "__main__":
    main()
