# Draws the benchmark chart: wall time and peak RSS per scenario and tool,
# each bar labelled with its value, on log scales.
# Usage: gnuplot -e "datafile='results.dat'; outfile='results.png';
#   tools='natjoin natjoin-1cpu natjoin-256m sqlite duckdb duckdb-fast \
#   duckdb-256m'; reps=3; scale=1" plot.gp
# The data file has one line per scenario: its name, the wall time of each
# tool in `tools`, then the peak RSS of each, in that order.

if (!exists("scale")) scale = 1
# natjoin-1cpu, natjoin pinned to one CPU, in a lighter shade of natjoin's
# red; the runs under a 256 MiB limit in darker shades of each tool's.
color(t) = t eq "natjoin" ? "#d62728" : t eq "natjoin-1cpu" ? "#ff9896" : \
           t eq "natjoin-256m" ? "#8c1a1b" : t eq "sqlite" ? "#7f7f7f" : \
           t eq "duckdb" ? "#1f77b4" : t eq "duckdb-256m" ? "#0b3c61" : \
           "#17becf"
n = words(tools)
gap = 1  # as in "set style histogram clustered gap 1" below
# The centre of bar i (1 to n) in the cluster of data line row (0, 1, ...).
barx(row, i) = row + (i - (n + 1) / 2.0) / (n + gap)

# Each y range runs from the decade at or below the smallest value (but not
# below `floor`: a time of 0.00 s has no place on a log scale, so its bar
# stays at the floor) to 4 times the largest, which leaves room for labels.
wall_floor = 0.01
rss_floor = 1
wmin = 1e30; wmax = 0; rmin = 1e30; rmax = 0
do for [c = 2 : 1 + 2 * n] {
  stats datafile using c nooutput
  if (c <= 1 + n) {
    wmin = STATS_min < wmin ? STATS_min : wmin
    wmax = STATS_max > wmax ? STATS_max : wmax
  } else {
    rmin = STATS_min < rmin ? STATS_min : rmin
    rmax = STATS_max > rmax ? STATS_max : rmax
  }
}
# A failed run's value is NaN, which stats leaves out: count the lines by
# natjoin's wall time, which every line has.
stats datafile using 2 nooutput
rows = STATS_records
low(v, f) = v > f ? 10 ** floor(log10(v)) : f
high(v, f) = 4 * (v > f ? v : f)
lift(v, f) = v > f ? v : f

set terminal pngcairo size 1600,600 font "sans,10"
set output outfile
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key below horizontal samplen 2
set xtics nomirror
set xrange [-0.6 : rows - 0.4]
peers = ""
do for [i=2:n] { peers = peers . (i > 2 ? ", " : "") . word(tools, i) }
set multiplot layout 1,2 title sprintf("%s vs %s, SCALE=%g, median of %d \
run%s: lower is better", word(tools, 1), peers, scale, reps, \
    reps == 1 ? "" : "s") font "sans,12"

# The labels stand upright above their bars, so neighbours do not overlap.
set title "wall time"
set ylabel "wall time, seconds (log scale)"
set yrange [low(wmin, wall_floor) : high(wmax, wall_floor)]
plot for [i=1:n] datafile using (lift(column(1 + i), wall_floor)):xtic(1) \
       title word(tools, i) lc rgb color(word(tools, i)), \
     for [i=1:n] datafile using (barx($0, i)): \
       (lift(column(1 + i), wall_floor)):(stringcolumn(1 + i)) \
       with labels rotate left offset 0, 0.4 font "sans,9" notitle

set title "peak RSS"
set ylabel "peak RSS, MiB (log scale)"
set yrange [low(rmin, rss_floor) : high(rmax, rss_floor)]
plot for [i=1:n] datafile using (lift(column(1 + n + i), rss_floor)):xtic(1) \
       title word(tools, i) lc rgb color(word(tools, i)), \
     for [i=1:n] datafile using (barx($0, i)): \
       (lift(column(1 + n + i), rss_floor)):(stringcolumn(1 + n + i)) \
       with labels rotate left offset 0, 0.4 font "sans,9" notitle

unset multiplot
