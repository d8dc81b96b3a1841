# gnuplot -e "one='FILE'; chain='FILE'; outfile='rate.png'" plot-rate.gp
# FILEs: bench.py rate --series: hours, then without -R and with -R each the
# largest and median |offset| over all hosts and the largest at levels 1 to 5
# (ms from the top master), one line per minute.
set terminal pngcairo size 1000,620 font ",11"
set output outfile
set title "kairon in the simulator: 250 hosts, drifts spread over +-100 ppm, 24 h, with and without -R"
set xlabel "hours"
set ylabel "largest |offset| from the top master, each minute (ms)"
set grid
set logscale y
set yrange [0.3:100]
set xrange [0:24]
set xtics 2
set key below maxcols 2
set arrow from graph 0, first 3 to graph 1, first 3 nohead dt 2 lc rgb "gray30"
set label "3 ms" at graph 0.01, first 3.4 tc rgb "gray30"
plot one u 1:2 w l lw 1 lc rgb "#e6a19a" t "one network, without -R", \
     chain u 1:2 w l lw 1 lc rgb "#9db8d0" t "chain of five, without -R", \
     one u 1:9 w l lw 1.5 lc rgb "#c0392b" t "one network, -R", \
     chain u 1:9 w l lw 1.5 lc rgb "#2c3e50" t "chain of five, -R"
