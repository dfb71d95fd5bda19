# Draws the benchmark chart: wall time and peak RSS per scenario and tool.
# Usage: gnuplot -e "datafile='results.dat'; outfile='results.png';
#                    tools='natjoin sqlite duckdb duckdb-fast'; reps=3" plot.gp
# The data file has one line per scenario: its name, the wall time of each
# tool in `tools`, then the peak RSS of each, in that order.

color(t) = t eq "natjoin" ? "#d62728" : t eq "sqlite" ? "#7f7f7f" : \
           t eq "duckdb" ? "#1f77b4" : "#17becf"
n = words(tools)

set terminal pngcairo size 1200,480 font "sans,10"
set output outfile
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key top left
set xtics nomirror
set multiplot layout 1,2 \
    title sprintf("natjoin vs SQLite and DuckDB (median of %d runs, log scale)", reps)

set title "wall time"
set ylabel "seconds"
set yrange [0.01:*]
plot for [i=1:n] datafile using (column(1 + i)):xtic(1) \
     title word(tools, i) lc rgb color(word(tools, i))

set title "peak RSS"
set ylabel "MiB"
set yrange [1:*]
plot for [i=1:n] datafile using (column(1 + n + i)):xtic(1) \
     title word(tools, i) lc rgb color(word(tools, i))

unset multiplot
