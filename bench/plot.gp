# Bar charts of the benchmark's medians.
# gnuplot -e "data='results.tsv'; out='results.png'" bench/plot.gp
set terminal pngcairo size 1900,850 font ",10"
set output out
set datafile separator "\t"
set datafile missing "?"
set key autotitle columnheader
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set key top right
set multiplot layout 2,4 title "twik and others, driven from an 80x24 pseudo-terminal (medians)"

set title "echo latency p50, µs (lower is better)"
plot data using 2:xtic(1) title "1 session", '' using 4 title "10 sessions"
set title "echo latency p99, µs (lower is better)"
plot data using 3:xtic(1) title "1 session", '' using 5 title "10 sessions"
set title "output throughput, MiB/s (higher is better)"
plot data using 6:xtic(1) notitle
set title "paste, ms (lower is better; log scale)"
set logscale y
set yrange [*:*]
plot data using 7:xtic(1) notitle
unset logscale y
set yrange [0:*]
set title "peak RSS of the system's processes, KiB"
plot data using 8:xtic(1) title "1 session", '' using 9 title "10 sessions"
set title "idle CPU, % of one core"
plot data using 10:xtic(1) title "1 session", '' using 11 title "10 sessions"
set title "router paste: lines intact of 400 (higher is better)"
plot data using 13:xtic(1) notitle
set title "router paste: time ÷ the console's intake time"
plot data using 14:xtic(1) notitle
unset multiplot
