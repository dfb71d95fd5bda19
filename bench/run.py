#!/usr/bin/env python3
"""Times natjoin against SQLite and DuckDB on the benchmark scenarios.

Usage: run.py --natjoin BIN --gen BIN --data DIR

For every scenario it writes the data set with the generator, runs the tools
in turn (natjoin, sqlite, duckdb, duckdb-fast, natjoin, ...) under GNU time,
and checks that every peer's result rows, as written in the last round, equal
natjoin's as sorted multisets. Then it prints the median wall time, CPU time
(user + sys) and peak RSS of each tool with the natjoin/peer ratios. Any
mismatch or failed run stops it with a non-zero status.

Environment: SCALE (default 1) shrinks the data; BENCH_REPS (default 3) is
the number of runs per tool; BENCH_SCENARIOS (default "pkfk chain3 m2m cross")
picks scenarios; BENCH_SQLITE=0 skips SQLite. A full run (SCALE=1, every
scenario) writes the table, data file and chart to bench/results.{md,dat,png}
and copies results.md into README.md, between the lines README_BEGIN and
README_END; other runs write them to DIR/results.
"""

import argparse
import datetime
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = ["pkfk", "chain3", "m2m", "cross"]
# The relations of each scenario, in join order.
RELATIONS = {"pkfk": ["R1", "S"], "chain3": ["R1", "R2", "R3"],
             "m2m": ["R1", "S"], "cross": ["R1", "S"]}
TOOLS = ["natjoin", "sqlite", "duckdb", "duckdb-fast"]
# The DuckDB setting each scenario's targets compare with.
REFERENCE = {"pkfk": "duckdb", "chain3": "duckdb", "m2m": "duckdb",
             "cross": "duckdb-fast"}
MIB = 1024 * 1024
# The lines in README.md between which a full run puts bench/results.md;
# tests/readme_bench_check.sh checks that the two still agree.
README = os.path.join(os.path.dirname(BENCH), "README.md")
README_BEGIN = "<!-- bench/results.md begins: written by bench/run.py -->"
README_END = "<!-- bench/results.md ends -->"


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
    return {
        "natjoin": ([natjoin, os.path.join(data, "input.txt"), out["natjoin"]],
                    out["natjoin"]),
        "sqlite": (sqlite, out["sqlite"]),
        "duckdb": (duckdb + [out["duckdb"]] + csvs, out["duckdb"]),
        "duckdb-fast": (duckdb + ["--fast", out["duckdb-fast"]] + csvs,
                        out["duckdb-fast"]),
    }


def measure(argv, time_file):
    """Runs argv under GNU time; returns (wall s, cpu s, peak RSS bytes)."""
    done = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o",
                           time_file] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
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


def check(scenario, data, outputs):
    """Compares every peer's rows with natjoin's as sorted multisets."""
    line, header = result_block(outputs["natjoin"])
    want = expected_columns(data, scenario)
    if header != want:
        fail(f"{scenario}: natjoin's result columns are {header}, "
             f"the peers' {want}")
    sort = "LC_ALL=C sort -S 512M"
    sorted_files = {}
    for tool, out in outputs.items():
        sorted_files[tool] = out + ".sorted"
        q_out, q_sorted = shlex.quote(out), shlex.quote(sorted_files[tool])
        if tool == "natjoin":
            # The rows of the last block: after the "result(" header line,
            # up to the next empty line.
            shell(f"tail -n +{line + 1} {q_out} | "
                  f"awk 'done {{ next }} $0 == \"\" {{ done = 1; next }} 1' | "
                  f"{sort} > {q_sorted}")
        else:
            shell(f"{sort} {q_out} > {q_sorted}")
    with open(sorted_files["natjoin"], "rb") as f:
        rows = sum(1 for _ in f)
    mismatched = []
    for tool in outputs:
        if tool == "natjoin":
            continue
        same = subprocess.run(["cmp", "-s", sorted_files["natjoin"],
                               sorted_files[tool]]).returncode == 0
        if not same:
            mismatched.append(tool)
            print(f"MISMATCH {scenario}: natjoin and {tool} differ "
                  f"(< natjoin, > {tool}, sorted):", file=sys.stderr)
            subprocess.run(f"diff {shlex.quote(sorted_files['natjoin'])} "
                           f"{shlex.quote(sorted_files[tool])} | head -n 10",
                           shell=True, stdout=sys.stderr)
    if mismatched:
        fail(f"{scenario}: wrong result: natjoin differs from "
             f"{', '.join(mismatched)}")
    for f in sorted_files.values():
        os.remove(f)
    print(f"  check {scenario}: {rows} rows, "
          f"{' = '.join(outputs)}", flush=True)


def run_scenario(args, scenario, tools, reps):
    """Generates, runs and checks one scenario; returns {tool: [runs]}."""
    data = os.path.join(args.data, scenario)
    os.makedirs(data, exist_ok=True)
    shell(f"{shlex.quote(args.gen)} {scenario} {shlex.quote(data)}")
    cmds = commands(os.path.abspath(args.natjoin), scenario, data)
    runs = {tool: [] for tool in tools}
    time_file = os.path.join(data, "time.txt")
    for rep in range(reps):
        for tool in tools:
            wall, cpu, rss = measure(cmds[tool][0], time_file)
            runs[tool].append((wall, cpu, rss))
            print(f"  {scenario} run {rep + 1}/{reps} {tool:<12} "
                  f"{wall:7.2f} s wall {cpu:7.2f} s cpu "
                  f"{rss / MIB:8.1f} MiB", flush=True)
    check(scenario, data, {tool: cmds[tool][1] for tool in tools})
    for tool in tools:
        os.remove(cmds[tool][1])
    return runs


def medians(runs):
    """{(scenario, tool): (wall, cpu, rss)} medians of each measure."""
    return {key: tuple(statistics.median(r[i] for r in rs) for i in range(3))
            for key, rs in runs.items()}


def ratio(a, b):
    """a / b with two decimals, or "-" when b is 0."""
    return f"{a / b:.2f}" if b > 0 else "-"


def table_rows(med, scenarios, tools):
    """Rows of the result table as lists of strings."""
    rows = []
    for s in scenarios:
        nj = med[(s, "natjoin")]
        for t in tools:
            wall, cpu, rss = med[(s, t)]
            ratio_wall = "" if t == "natjoin" else ratio(nj[0], wall)
            ratio_rss = "" if t == "natjoin" else ratio(nj[2], rss)
            rows.append([s, t, f"{wall:.2f}", f"{cpu:.2f}",
                         f"{rss / MIB:.1f}", ratio_wall, ratio_rss])
    return rows


HEADER = ["scenario", "tool", "wall s", "cpu s", "peak RSS MiB",
          "natjoin/peer wall", "natjoin/peer RSS"]


def targets(med, scenarios):
    """Lines saying whether natjoin meets its targets, and all met."""
    lines, all_met = [], True
    for s in scenarios:
        nj = med[(s, "natjoin")]
        ref = REFERENCE[s]
        wall, rss = med[(s, ref)][0], med[(s, ref)][2]
        if s == "cross":
            checks = [(f"wall {nj[0]:.2f} s <= 0.5 x {ref} {wall:.2f} s",
                       nj[0] <= 0.5 * wall),
                      (f"peak RSS {nj[2] / MIB:.1f} MiB <= 32 MiB",
                       nj[2] <= 32 * MIB)]
        else:
            checks = [(f"wall {nj[0]:.2f} s <= 1.0 x {ref} {wall:.2f} s",
                       nj[0] <= wall),
                      (f"peak RSS {nj[2] / MIB:.1f} MiB <= {ref} "
                       f"{rss / MIB:.1f} MiB", nj[2] <= rss)]
        for text, ok in checks:
            all_met = all_met and ok
            lines.append(f"{s}: natjoin {text}: {'met' if ok else 'MISSED'}")
    return lines, all_met


def text_table(rows):
    """The table as aligned plain text."""
    widths = [max(len(r[i]) for r in [HEADER] + rows)
              for i in range(len(HEADER))]
    fmt = lambda r: "  ".join(c.ljust(w) if i < 2 else c.rjust(w)
                              for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([fmt(HEADER)] + [fmt(r) for r in rows])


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
    with open(os.path.join(BENCH, "node_modules", "@duckdb", "node-api",
                           "package.json")) as f:
        duckdb = json.load(f)["version"]
    commit = output_text(["git", "-C", BENCH, "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", os.path.dirname(BENCH), "diff",
                            "--quiet", "HEAD", "--", "src", "CMakeLists.txt"])
    if dirty.returncode != 0:
        commit += " with local changes"
    sqlite = output_text(["sqlite3", "--version"]).split(" ")[0]
    node = output_text(["node", "--version"])
    return (f"{cpu}, {os.cpu_count()} cores, {mem_kib / MIB:.0f} GiB RAM, "
            f"Linux {platform.release()}; natjoin {commit} (Release), "
            f"SQLite {sqlite}, DuckDB @duckdb/node-api {duckdb} on Node.js "
            f"{node}; {datetime.date.today().isoformat()}")


def splice_readme(readme, text):
    """Replaces the lines between README_BEGIN and README_END in readme with
    text, which ends with a newline."""
    if not text.endswith("\n"):
        fail(f"{readme}: the text to put between the markers must end with "
             "a newline")
    with open(readme, encoding="utf-8", newline="") as f:
        lines = f.readlines()
    marks = [line.rstrip("\r\n") for line in lines]
    begins = [i for i, m in enumerate(marks) if m == README_BEGIN]
    ends = [i for i, m in enumerate(marks) if m == README_END]
    if len(begins) != 1 or len(ends) != 1 or begins[0] > ends[0]:
        fail(f"{readme}: needs one line {README_BEGIN!r} and after it one "
             f"line {README_END!r}")
    lines[begins[0] + 1:ends[0]] = [text]
    with open(readme, "w", encoding="utf-8", newline="") as f:
        f.write("".join(lines))


def write_results(out_dir, med, scenarios, tools, rows, target_lines, reps,
                  scale, readme=None):
    """Writes results.md, results.dat and the chart results.png; with a
    readme, also puts results.md between its markers."""
    os.makedirs(out_dir, exist_ok=True)
    md = [f"Median of {reps} runs, SCALE={scale:g}. Machine: {machine()}.",
          "",
          "Ratios are natjoin/peer; below 1, natjoin is faster or smaller.",
          "",
          "| " + " | ".join(HEADER) + " |",
          "|" + "|".join("---" if i < 2 else "---:"
                         for i in range(len(HEADER))) + "|"]
    md += ["| " + " | ".join(r) + " |" for r in rows]
    md += ["", "Targets:", ""] + [f"- {t}" for t in target_lines]
    md_text = "\n".join(md) + "\n"
    with open(os.path.join(out_dir, "results.md"), "w", encoding="utf-8",
              newline="") as f:
        f.write(md_text)
    if readme:
        splice_readme(readme, md_text)
    dat = os.path.join(out_dir, "results.dat")
    with open(dat, "w") as f:
        f.write(f"# scenario, then the median wall s and the median peak RSS "
                f"MiB of: {' '.join(tools)}\n")
        for s in scenarios:
            walls = [f"{med[(s, t)][0]:.2f}" for t in tools]
            rsses = [f"{med[(s, t)][2] / MIB:.1f}" for t in tools]
            f.write(" ".join([s] + walls + rsses) + "\n")
    png = os.path.join(out_dir, "results.png")
    settings = (f"datafile={dat!r}; outfile={png!r}; "
                f"tools={' '.join(tools)!r}; reps={reps}")
    shell(f"gnuplot -e {shlex.quote(settings)} "
          f"{shlex.quote(os.path.join(BENCH, 'plot.gp'))}")
    print(f"\nwrote {out_dir}/results.md, results.dat, results.png"
          + (f"; copied results.md into {readme}" if readme else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--natjoin", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--data", required=True)
    args = parser.parse_args()
    scale = float(os.environ.get("SCALE", "1"))
    reps = int(os.environ.get("BENCH_REPS", "3"))
    scenarios = os.environ.get("BENCH_SCENARIOS", " ".join(SCENARIOS)).split()
    unknown = [s for s in scenarios if s not in SCENARIOS]
    if unknown or not scenarios or reps < 1:
        fail(f"BENCH_SCENARIOS must name some of {' '.join(SCENARIOS)} "
             f"and BENCH_REPS be at least 1")
    tools = [t for t in TOOLS
             if t != "sqlite" or os.environ.get("BENCH_SQLITE", "1") != "0"]

    runs = {}
    for s in scenarios:
        print(f"{s}:", flush=True)
        for tool, rs in run_scenario(args, s, tools, reps).items():
            runs[(s, tool)] = rs
    med = medians(runs)
    rows = table_rows(med, scenarios, tools)
    target_lines, all_met = targets(med, scenarios)
    print(f"\nMedian of {reps} runs, SCALE={scale:g}; ratios are "
          "natjoin/peer (below 1: natjoin is faster or smaller).\n")
    print(text_table(rows))
    print("\nTargets:")
    print("\n".join("  " + t for t in target_lines))
    print(f"  all targets {'met' if all_met else 'NOT met'}")
    full = scale == 1 and scenarios == SCENARIOS
    out_dir = BENCH if full else os.path.join(args.data, "results")
    write_results(out_dir, med, scenarios, tools, rows, target_lines, reps,
                  scale, README if full else None)


if __name__ == "__main__":
    main()
